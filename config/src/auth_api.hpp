#pragma once
// Registration: Prepare, then Register with an Ed25519 signature over the device
// id, the public key and the server's challenge. The credential travels as
// metadata on both calls; nothing else does.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "channel.hpp"
#include "runtime/task.hpp"
#include "tarnwick_config/auth.hpp"
#include "tarnwick_config/error.hpp"
#include "tarnwick_identity/identity.hpp"

namespace tarnwick_config::auth {

struct Registration {
    std::string token;
    std::chrono::steady_clock::time_point expire;
};

class AuthApi {
public:
    AuthApi(detail::Channel channel, std::shared_ptr<const tarnwick_identity::Identity> identity,
            ClientMetadata metadata)
        : channel_(std::move(channel)), identity_(std::move(identity)), metadata_(std::move(metadata)) {}

    // The device token and its expiry on the monotonic clock. A device token as
    // credential, or a credential that may not travel as metadata, is
    // InvalidCredential before anything is sent; a failed call is Rpc; an identity
    // failure is Other; a reply token that is empty or not UTF-8 is InvalidCredential.
    [[nodiscard]] runtime::Task<std::expected<Registration, Error>> register_device(Credential credential) const;

private:
    detail::Channel channel_;
    std::shared_ptr<const tarnwick_identity::Identity> identity_;
    ClientMetadata metadata_;
};

// now + seconds, the latest representable time point when that overflows.
std::chrono::steady_clock::time_point expiry_after(std::chrono::steady_clock::time_point now, std::uint64_t seconds);

}  // namespace tarnwick_config::auth
