#include "tarnwick/daemon/token.hpp"

#include "tarnwick/util/file.hpp"
#include "tarnwick_identity/utf8.hpp"
#include "tarnwick_records/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace tarnwick::daemon {
namespace {

namespace json = tarnwick_records::json;
using json::Field;
using json::Presence;
using json::Reader;
using json::Result;

// The file is checked whole before its fields are; arrays and objects nest at
// most 128 deep. Its failures never show a value: it holds the device token.
constexpr json::Options kAuthReading{.max_depth = 129, .style = json::Style::Document, .redact = true};

Result<void> read_text(Reader& r, std::string& out) {
    auto v = r.read_string("a string");
    if (!v)
        return std::unexpected(v.error());
    out = std::move(*v);
    return {};
}

// Any value that is no account number is a type error, so that not even a
// number is shown.
Result<void> read_owner(Reader& r, std::optional<std::uint32_t>& out) {
    Reader probe = r;
    auto v = probe.read_unsigned(UINT32_MAX, "u32");
    if (!v)
        return std::unexpected(r.invalid_type("u32"));
    r = std::move(probe);
    out = static_cast<std::uint32_t>(*v);
    return {};
}

Result<void> read_auth_record(Reader& r, Auth& out) {
    // The positional form holds the first three; the owner comes only as a key.
    return json::record(
        r, out, "struct Auth",
        [](Auth& a) {
            return std::vector<Field>{
                {"url", Presence::Optional,
                 [&a](Reader& r) {
                     a.url.emplace();
                     return read_text(r, *a.url);
                 }},
                {"user_id", Presence::Required, [&a](Reader& r) { return read_text(r, a.user_id); }},
                {"device_token", Presence::Required, [&a](Reader& r) { return read_text(r, a.device_token); }},
                {"owner_uid", Presence::Defaulted, [&a](Reader& r) { return read_owner(r, a.owner_uid); }},
            };
        },
        3);
}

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
    auto a = json::read_body<Auth>(text, read_auth_record, kAuthReading);
    if (!a)
        return std::unexpected(a.error().to_string());
    return std::move(*a);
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
