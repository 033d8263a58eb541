#pragma once
// The claims of a user's session token (a JSON Web Token), read without
// verifying it: the control server decides whether the token is valid when the
// registration presents it. The daemon names the user's storage directory after
// tenant_user_id.

#include <cstdint>
#include <expected>
#include <string>

#include "tarnwick_config/error.hpp"

namespace tarnwick_config::auth::session {

struct JWTClaims {
    std::string session_id;
    std::string sub;
    std::uint64_t tenant_id = 0;
    std::uint64_t tenant_user_id = 0;

    friend bool operator==(const JWTClaims&, const JWTClaims&) = default;
};

class SessionAuth {
public:
    // Reads the claims from the token's second dot-separated segment: strict base64url
    // without padding, then one JSON object holding each claim exactly once (other
    // keys ignored) or an array of the four claims in order; ids are integers from 0
    // to 2^64-1. Any failure is InvalidCredential.
    [[nodiscard]] static std::expected<SessionAuth, Error> create(std::string token);

    // tenant_user_id in decimal.
    std::string generate_storage_path() const;

    const std::string& token() const { return token_; }
    const JWTClaims& claims() const { return claims_; }

private:
    SessionAuth(std::string token, JWTClaims claims) : token_(std::move(token)), claims_(std::move(claims)) {}
    std::string token_;
    JWTClaims claims_;
};

// Strict base64url without padding (RFC 4648 section 5): nullopt for '=', a
// character outside the alphabet, a lone last character or non-zero unused bits.
[[nodiscard]] std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace tarnwick_config::auth::session
