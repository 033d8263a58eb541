#include "tarnwick/daemon/settings.hpp"

#include "tarnwick/daemon/log.hpp"
#include "tarnwick/daemon/status.hpp"
#include "logger/logger.hpp"
#include "tarnwick/util/file.hpp"
#include "tarnwick_identity/utf8.hpp"
#include "tarnwick_records/readers.hpp"

#include <nlohmann/json.hpp>

namespace tarnwick::daemon {
namespace {

namespace json = tarnwick_records::json;
namespace readers = tarnwick_records::read;
using json::Field;
using json::Presence;
using json::Reader;
using json::Result;

// The file is checked whole before its fields are; arrays and objects nest at
// most 128 deep.
constexpr json::Options kSettingsReading{.max_depth = 129, .style = json::Style::Document};

Result<void> read_mode(Reader& r, SuperLayerMode& out) {
    auto n = r.read_unsigned(2, "0, 1 or 2", "u8");
    if (!n)
        return std::unexpected(n.error());
    out = static_cast<SuperLayerMode>(*n);
    return {};
}

Result<void> read_networks(Reader& r, std::vector<tarnwick_protocol::NetId>& out) {
    return r.read_array("a sequence", [&](std::size_t) -> Result<void> {
        auto text = r.read_string("a hex encoded string");
        if (!text)
            return std::unexpected(text.error());
        auto id = tarnwick_protocol::NetId::parse(*text);
        if (!id)
            return std::unexpected(r.error(id.error()));
        out.push_back(*id);
        return {};
    });
}

// A value that names no account (null, a string, -1, a fraction, a number
// past 32 bits) is no owner, as in a file written before owners existed: the
// file's other keys are still the user's networks and choices.
Result<void> read_settings_owner(Reader& r, std::optional<std::uint32_t>& out) {
    out.reset();
    if (r.peek() != json::Kind::Number)
        return r.skip();
    // A number that does not fit is consumed all the same.
    auto v = r.read_unsigned(UINT32_MAX, "u32");
    if (!v)
        return v.error().syntax ? Result<void>(std::unexpected(v.error())) : Result<void>{};
    out = static_cast<std::uint32_t>(*v);
    return {};
}

Result<void> read_settings(Reader& r, Settings& out) {
    // The positional form holds the first five; the owner comes only as a key.
    return json::record(
        r, out, "struct Settings",
        [](Settings& s) {
            return std::vector<Field>{
                {"exit_node", Presence::Defaulted, [&s](Reader& r) { return readers::value(r, s.exit_node); }},
                {"super_layer", Presence::Defaulted, [&s](Reader& r) { return read_mode(r, s.super_layer); }},
                {"adv_routes", Presence::Defaulted, [&s](Reader& r) { return readers::value(r, s.adv_routes); }},
                {"auto_connect", Presence::Defaulted,
                 [&s](Reader& r) { return readers::value(r, s.auto_connect); }},
                {"networks", Presence::Defaulted, [&s](Reader& r) { return read_networks(r, s.networks); }},
                {"owner_uid", Presence::Defaulted, [&s](Reader& r) { return read_settings_owner(r, s.owner_uid); }},
            };
        },
        5);
}

}  // namespace

std::expected<Settings, std::string> Settings::parse(std::string_view text) {
    auto s = json::read_body<Settings>(text, read_settings, kSettingsReading);
    if (!s)
        return std::unexpected(s.error().to_string());
    return std::move(*s);
}

std::expected<std::string, DaemonError> Settings::to_file_text() const {
    try {
        auto value = to_value(*this);
        if (owner_uid)
            value["owner_uid"] = *owner_uid;
        return value.dump(2);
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
