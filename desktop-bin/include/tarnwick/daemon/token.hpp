// The login credential (Token) and the login record (Auth, the file
// "auth.token" in the data directory).
//
// Tokens, keys and credentials are secrets: their debug forms and every error
// text show neither the token nor a value read from the record (reader errors
// give the kind of value and its position only).
#pragma once

#include "os/syscalls.hpp"
#include "tarnwick/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::daemon {

struct Token {
    struct Device {
        std::uint64_t user_id = 0;
        std::string device_token;
    };
    struct User {
        std::string session_token;
    };
    struct ConfigKey {
        std::uint64_t user_id = 0;
        std::string config_key;
    };
    std::variant<Device, User, ConfigKey> value;

    // "Device { user_id: 7, device_token: <redacted> }" and alike.
    std::string debug() const;
};

struct Auth {
    std::optional<std::string> url;
    std::string user_id;
    std::string device_token;
    // The local account that made the login ("owner_uid", after the three;
    // object form only). A record without it is root's: it was written before
    // owners were recorded, and only root could be sure to have made it.
    std::optional<std::uint32_t> owner_uid = std::nullopt;

    friend bool operator==(const Auth&, const Auth&) = default;

    // Compact JSON, keys url, user_id, device_token and, when known,
    // owner_uid; no newline.
    std::string to_json() const;
    // Reads the record by its rules; errors name the key or the kind of value
    // and the position, never a value.
    [[nodiscard]] static std::expected<Auth, std::string> parse(std::string_view text);

    // "Auth { url: Some(\"...\"), user_id: \"7\", device_token: <redacted> }".
    std::string debug() const;
};

inline constexpr std::string_view kAuthFile = "auth.token";

// Writes the record to `data_dir`/auth.token atomically with mode 0600.
[[nodiscard]] std::expected<void, std::error_code> write_auth(const std::filesystem::path& data_dir, const Auth& auth,
                                                              os::Syscalls& sys = os::syscalls());
// Reads `data_dir`/auth.token: a read failure (a missing file too) is
// DaemonError::ReadSettings with the system error, a reader error
// DaemonError::JSON with the reader's message and position.
[[nodiscard]] std::expected<Auth, DaemonError> read_auth(const std::filesystem::path& data_dir,
                                                         os::Syscalls& sys = os::syscalls());

}  // namespace tarnwick::daemon
