#include "tarnwick/daemon/token.hpp"

#include "record_reader.hpp"
#include "tarnwick/util/file.hpp"
#include "tarnwick_identity/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace tarnwick::daemon {
namespace {

namespace json = tarnwick::util::json;
using json::Value;

constexpr std::string_view kAuthFields[] = {"url", "user_id", "device_token", "owner_uid"};

}  // namespace

std::string Token::debug() const {
    struct Visit {
        std::string operator()(const Device& d) const {
            return fmt::format("Device {{ user_id: {}, device_token: <redacted> }}", d.user_id);
        }
        std::string operator()(const User&) const { return "User { session_token: <redacted> }"; }
        std::string operator()(const ConfigKey& k) const {
            return fmt::format("ConfigKey {{ user_id: {}, config_key: <redacted> }}", k.user_id);
        }
    };
    return std::visit(Visit{}, value);
}

std::string Auth::to_json() const {
    nlohmann::ordered_json j;
    j["url"] = url ? nlohmann::ordered_json(*url) : nlohmann::ordered_json(nullptr);
    j["user_id"] = user_id;
    j["device_token"] = device_token;
    if (owner_uid)
        j["owner_uid"] = *owner_uid;
    // Bytes that are not UTF-8 are replaced rather than refused: the record is
    // made from values the control plane and the caller gave.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Auth::debug() const {
    return fmt::format("Auth {{ url: {}, user_id: {}, device_token: <redacted> }}",
                       url ? "Some(" + json::quote(*url) + ")" : std::string("None"), json::quote(user_id));
}

std::expected<Auth, std::string> Auth::parse(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc)
        return std::unexpected(doc.error());
    Auth a;
    bool have_user = false;
    bool have_token = false;
    // The array form keeps its three values; the owner comes only as a key.
    const json::RecordShape shape{"Auth", kAuthFields, 3, true, 3};
    auto r = json::read_record(*doc, shape, [&](std::size_t i, const Value& v) -> std::expected<void, std::string> {
        if (i == 0) {
            if (v.kind == Value::Kind::Null) {
                a.url.reset();
                return {};
            }
            if (v.kind != Value::Kind::String)
                return json::type_error(v, "a string", true);
            a.url = v.text;
            return {};
        }
        if (i == 3) {
            if (v.kind != Value::Kind::Unsigned || v.unsigned_ > UINT32_MAX)
                return json::type_error(v, "u32", true);
            a.owner_uid = static_cast<std::uint32_t>(v.unsigned_);
            return {};
        }
        if (v.kind != Value::Kind::String)
            return json::type_error(v, "a string", true);
        if (i == 1) {
            a.user_id = v.text;
            have_user = true;
        } else {
            a.device_token = v.text;
            have_token = true;
        }
        return {};
    });
    if (!r)
        return std::unexpected(r.error());
    if (!have_user)
        return std::unexpected(json::at("missing field `user_id`", doc->end));
    if (!have_token)
        return std::unexpected(json::at("missing field `device_token`", doc->end));
    return a;
}

std::expected<void, std::error_code> write_auth(const std::filesystem::path& data_dir, const Auth& auth,
                                                os::Syscalls& sys) {
    return util::replace_file(data_dir / kAuthFile, auth.to_json(), 0600, sys);
}

std::expected<Auth, DaemonError> read_auth(const std::filesystem::path& data_dir, os::Syscalls& sys) {
    auto text = util::read_file(data_dir / kAuthFile, sys);
    if (!text)
        return std::unexpected(DaemonError::read_settings(text.error()));
    if (!tarnwick_identity::utf8::valid(*text))
        return std::unexpected(DaemonError::read_settings(std::make_error_code(std::errc::illegal_byte_sequence)));
    auto auth = Auth::parse(*text);
    if (!auth)
        return std::unexpected(DaemonError::json(auth.error()));
    return std::move(*auth);
}

}  // namespace tarnwick::daemon
