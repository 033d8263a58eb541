#include "providers.hpp"

#include <utility>

#include "runtime/channel.hpp"
#include "tarnwick_config/utils.hpp"

namespace tarnwick_config::detail {

namespace config = tarnwick_core::config;

namespace {

// The network, client-state and relay-directory services are not served yet: each
// operation fails with this error and each stream ends at once.
config::ConfigError not_served() {
    return config::ConfigError::Other(Error::Other("not supported by this client yet"));
}

template <class T>
runtime::Receiver<T> ended_stream() {
    auto [tx, rx] = runtime::channel<T>(1);
    return std::move(rx);  // the sender goes here: the stream has ended
}

class NetworkApi final : public config::NetworkConfigProvider {
public:
    NetworkApi(Channel channel, std::string token, std::chrono::seconds poll_period)
        : channel_(std::move(channel)), auth_(std::move(token)), poll_period_(poll_period) {}

    runtime::Task<runtime::Receiver<config::NetworksItem>> networks() override {
        co_return ended_stream<config::NetworksItem>();
    }
    runtime::Task<runtime::Receiver<config::NetworkConfigItem>> config(tarnwick_protocol::NetId) override {
        co_return ended_stream<config::NetworkConfigItem>();
    }
    runtime::Task<config::Result<config::network::NetworkConfig>> get_network(tarnwick_protocol::NetId) override {
        co_return std::unexpected(not_served());
    }
    runtime::Task<config::Result<std::vector<config::network::PeerInfo>>> get_peers(tarnwick_protocol::NetId) override {
        co_return std::unexpected(not_served());
    }

private:
    Channel channel_;
    utils::AuthInterceptor auth_;
    std::chrono::seconds poll_period_;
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

std::unique_ptr<config::NetworkConfigProvider> make_network_api(Channel channel, std::string token,
                                                                std::chrono::seconds poll_period) {
    return std::make_unique<NetworkApi>(std::move(channel), std::move(token), poll_period);
}

std::unique_ptr<config::OrbConfigProvider> make_orb_api(Channel channel, std::string token) {
    return std::make_unique<OrbApi>(std::move(channel), std::move(token));
}

}  // namespace tarnwick_config::detail
