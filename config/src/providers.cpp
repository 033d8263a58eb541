#include "providers.hpp"

#include <utility>

#include "runtime/channel.hpp"
#include "tarnwick_config/utils.hpp"

namespace tarnwick_config::detail {

namespace config = tarnwick_core::config;

namespace {

// The relay directory is not served yet: its stream gives this error and ends.
config::ConfigError not_served() {
    return config::ConfigError::Other(Error::Other("not supported by this client yet"));
}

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

std::unique_ptr<config::OrbConfigProvider> make_orb_api(Channel channel, std::string token) {
    return std::make_unique<OrbApi>(std::move(channel), std::move(token));
}

}  // namespace tarnwick_config::detail
