#include "tarnwick_config/utils.hpp"

#include <algorithm>

#include "tarnwick_config/auth.hpp"
#include "tarnwick_config/consts.hpp"

namespace tarnwick_config {

namespace utils {

bool metadata_value_ok(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b <= 0x7E;
    });
}

std::expected<void, error::RpcStatus> AuthInterceptor::intercept(Metadata& metadata) const {
    if (!metadata_value_ok(token_))
        return std::unexpected(error::RpcStatus{16 /* Unauthenticated */, "invalid credential", {}});
    std::erase_if(metadata, [](const auto& kv) { return kv.first == "x-client-token"; });
    metadata.emplace_back("x-client-token", token_);
    return {};
}

}  // namespace utils

std::string_view Credential::metadata_key() const {
    switch (kind_) {
        case Kind::UserToken:
            return "x-user-token";
        case Kind::ConfigKey:
            return "x-config-key";
        case Kind::DeviceToken:
            break;
    }
    return {};
}

std::string Credential::debug() const {
    switch (kind_) {
        case Kind::UserToken:
            return "UserToken(..)";
        case Kind::ConfigKey:
            return "ConfigKey(..)";
        case Kind::DeviceToken:
            break;
    }
    return "DeviceToken(..)";
}

namespace auth {

ClientMetadata ClientMetadata::collect() {
    return ClientMetadata{"linux", std::string(consts::VERSION), consts::hostname()};
}

}  // namespace auth

}  // namespace tarnwick_config
