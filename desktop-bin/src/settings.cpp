#include "tarnwick/daemon/settings.hpp"

#include "tarnwick/daemon/log.hpp"
#include "tarnwick/daemon/status.hpp"
#include "logger/logger.hpp"
#include "record_reader.hpp"
#include "tarnwick/util/file.hpp"
#include "tarnwick_identity/utf8.hpp"

#include <nlohmann/json.hpp>

namespace tarnwick::daemon {
namespace {

namespace json = tarnwick::util::json;
using json::Value;

constexpr std::string_view kSettingsFields[] = {"exit_node", "super_layer", "adv_routes", "auto_connect", "networks"};

std::expected<bool, std::string> read_bool(const Value& v) {
    if (v.kind != Value::Kind::Bool)
        return json::type_error(v, "a boolean");
    return v.boolean;
}

std::expected<SuperLayerMode, std::string> read_mode(const Value& v) {
    if (v.kind == Value::Kind::Unsigned && v.unsigned_ <= 2)
        return static_cast<SuperLayerMode>(v.unsigned_);
    if (v.kind == Value::Kind::Unsigned || v.kind == Value::Kind::Integer)
        return std::unexpected(json::at(fmt::format("invalid value: integer `{}`, expected 0, 1 or 2", v.text), v.end));
    return json::type_error(v, "u8");
}

std::expected<void, std::string> read_field(Settings& s, std::size_t index, const Value& v) {
    switch (index) {
        case 0: {
            auto b = read_bool(v);
            if (!b)
                return std::unexpected(b.error());
            s.exit_node = *b;
            return {};
        }
        case 1: {
            auto m = read_mode(v);
            if (!m)
                return std::unexpected(m.error());
            s.super_layer = *m;
            return {};
        }
        case 2:
            if (v.kind != Value::Kind::Array)
                return json::type_error(v, "a sequence");
            s.adv_routes.clear();
            for (const Value& item : v.items) {
                if (item.kind != Value::Kind::String)
                    return json::type_error(item, "a string");
                s.adv_routes.push_back(item.text);
            }
            return {};
        case 3: {
            auto b = read_bool(v);
            if (!b)
                return std::unexpected(b.error());
            s.auto_connect = *b;
            return {};
        }
        default:
            if (v.kind != Value::Kind::Array)
                return json::type_error(v, "a sequence");
            s.networks.clear();
            for (const Value& item : v.items) {
                if (item.kind != Value::Kind::String)
                    return json::type_error(item, "a hex encoded string");
                auto id = tarnwick_protocol::NetId::parse(item.text);
                if (!id)
                    return std::unexpected(json::at(id.error(), item.end));
                s.networks.push_back(*id);
            }
            return {};
    }
}

}  // namespace

std::expected<Settings, std::string> Settings::parse(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc)
        return std::unexpected(doc.error());
    Settings s;
    const json::RecordShape shape{"Settings", kSettingsFields, 0, false};
    auto r = json::read_record(*doc, shape, [&s](std::size_t i, const Value& v) { return read_field(s, i, v); });
    if (!r)
        return std::unexpected(r.error());
    return s;
}

std::expected<std::string, DaemonError> Settings::to_file_text() const {
    try {
        return to_value(*this).dump(2);
    } catch (const nlohmann::json::exception& e) {
        // A route that is not UTF-8 cannot be written as JSON.
        return std::unexpected(DaemonError::json(e.what()));
    }
}

Settings Settings::load(const dir::Dir& dirs, os::Syscalls& sys) {
    const std::filesystem::path path = dirs.data_dir() / kSettingsFile;
    auto text = util::read_file(path, sys);
    if (!text) {
        if (text.error() != std::errc::no_such_file_or_directory)
            kLog.warn("settings unreadable, using defaults", logger::field("path", path.string()),
                         logger::field("error", error::io_error_text(text.error())));
        return Settings{};
    }
    std::string problem;
    if (!tarnwick_identity::utf8::valid(*text)) {
        problem = "stream did not contain valid UTF-8";
    } else if (auto s = parse(*text)) {
        return *s;
    } else {
        problem = s.error();
    }
    // Keep what the user had, so that the next save does not erase it.
    const std::filesystem::path bad = dirs.data_dir() / kSettingsBadFile;
    auto kept = util::replace_file(bad, *text, 0600, sys);
    kLog.warn("settings file damaged, kept a copy and using defaults", logger::field("path", path.string()),
                 logger::field("copy", kept ? bad.string() : std::string("none")),
                 logger::field("error", problem));
    return Settings{};
}

std::expected<void, DaemonError> Settings::save(const dir::Dir& dirs, os::Syscalls& sys) const {
    auto text = to_file_text();
    if (!text)
        return std::unexpected(text.error());
    if (auto w = util::replace_file(dirs.data_dir() / kSettingsFile, *text, 0600, sys); !w)
        return std::unexpected(DaemonError::save_settings(w.error()));
    return {};
}

}  // namespace tarnwick::daemon
