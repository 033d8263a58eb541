#include "providers.hpp"

#include <utility>

#include "runtime/channel.hpp"
#include "tarnwick_config/utils.hpp"

namespace tarnwick_config::detail {

namespace config = tarnwick_core::config;

namespace {

// The client-state and relay-directory services are not served yet: each
// operation fails with this error and each stream ends at once.
config::ConfigError not_served() {
    return config::ConfigError::Other(Error::Other("not supported by this client yet"));
}

class ClientApi final : public config::ClientConfigProvider {
public:
    ClientApi(Channel channel, std::string token) : channel_(std::move(channel)), auth_(std::move(token)) {}

    runtime::Task<config::Result<std::vector<config::client::EndpointStatus>>> update_endpoints(
        std::vector<config::client::Candidate>) override {
        co_return std::unexpected(not_served());
    }
    runtime::Task<config::Result<void>> rotate_encryption_key(std::vector<std::uint8_t>, std::uint32_t) override {
        co_return std::unexpected(not_served());
    }
    runtime::Task<config::Result<void>> update_capabilities(config::client::ClientCapabilities) override {
        co_return std::unexpected(not_served());
    }
    runtime::Task<runtime::Receiver<config::ClientOrbStatusItem>> orb_status(
        runtime::Receiver<config::OwnOrbStatus>) override {
        auto [tx, rx] = runtime::channel<config::ClientOrbStatusItem>(1);
        (void)tx.try_send(std::unexpected(not_served()));
        co_return std::move(rx);
    }

private:
    Channel channel_;
    utils::AuthInterceptor auth_;
};

class OrbApi final : public config::OrbConfigProvider {
public:
    OrbApi(Channel channel, std::string token) : channel_(std::move(channel)), auth_(std::move(token)) {}

    runtime::Task<runtime::Receiver<config::OrbDirectoryItem>> orbs() override {
        auto [tx, rx] = runtime::channel<config::OrbDirectoryItem>(1);
        (void)tx.try_send(std::unexpected(not_served()));
        co_return std::move(rx);
    }

private:
    Channel channel_;
    utils::AuthInterceptor auth_;
};

}  // namespace

std::unique_ptr<config::ClientConfigProvider> make_client_api(Channel channel, std::string token) {
    return std::make_unique<ClientApi>(std::move(channel), std::move(token));
}

std::unique_ptr<config::OrbConfigProvider> make_orb_api(Channel channel, std::string token) {
    return std::make_unique<OrbApi>(std::move(channel), std::move(token));
}

}  // namespace tarnwick_config::detail
