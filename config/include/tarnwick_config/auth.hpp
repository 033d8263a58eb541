#pragma once
// What a login authenticates with, and what the device says about itself when it
// registers with the control server.

#include <string>
#include <string_view>
#include <utility>

namespace tarnwick_config {

// A user token or configuration key is presented at registration; a device token
// from an earlier registration is used as it is, without contacting the server.
// The text is a secret: it never appears in logs, errors or debug output.
class Credential {
public:
    enum class Kind : unsigned char { UserToken, ConfigKey, DeviceToken };

    static Credential UserToken(std::string text) { return Credential(Kind::UserToken, std::move(text)); }
    static Credential ConfigKey(std::string text) { return Credential(Kind::ConfigKey, std::move(text)); }
    static Credential DeviceToken(std::string text) { return Credential(Kind::DeviceToken, std::move(text)); }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // The metadata key under which registration sends it: "x-user-token",
    // "x-config-key"; empty for a device token.
    std::string_view metadata_key() const;
    // "UserToken(..)": the variant only.
    std::string debug() const;

private:
    Credential(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

namespace auth {

// The device's description of itself, sent with the registration.
struct ClientMetadata {
    std::string os;
    std::string version;
    std::string hostname;

    // os "linux", the program's version, the machine's host name.
    static ClientMetadata collect();

    friend bool operator==(const ClientMetadata&, const ClientMetadata&) = default;
};

}  // namespace auth

using auth::ClientMetadata;

}  // namespace tarnwick_config
