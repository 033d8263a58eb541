#pragma once
// Call authentication: every call after registration carries the device token
// as the metadata "x-client-token".

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick_config/error.hpp"

namespace tarnwick_config::utils {

// Request metadata: (key, value) pairs in the order they are sent.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// Whether `value` may travel as a metadata value. The gRPC platform accepts only
// printable ASCII (0x20 to 0x7E) and aborts the process on anything else, so
// every other byte (tab, line feed, non-ASCII) is refused before a call is made.
// An empty value is acceptable.
bool metadata_value_ok(std::string_view value);

// Adds the device token to a call's metadata.
class AuthInterceptor {
public:
    explicit AuthInterceptor(std::string token) : token_(std::move(token)) {}

    // Sets "x-client-token" to the token, replacing a value already there. A
    // token that may not travel fails the call before it is sent: status
    // Unauthenticated, message "invalid credential".
    [[nodiscard]] std::expected<void, error::RpcStatus> intercept(Metadata& metadata) const;

private:
    std::string token_;
};

}  // namespace tarnwick_config::utils
