#pragma once
// The providers that Config hands the core. Each holds its own copy of the
// channel and adds the device token to every call through an AuthInterceptor.

#include <chrono>
#include <memory>
#include <string>

#include "channel.hpp"
#include "tarnwick_core/config/provider.hpp"

namespace tarnwick_config::network {
class Shared;
}

namespace tarnwick_config::detail {

std::unique_ptr<tarnwick_core::config::NetworkConfigProvider> make_network_api(
    Channel channel, std::string token, std::chrono::seconds poll_period, std::shared_ptr<network::Shared> sync);
std::unique_ptr<tarnwick_core::config::ClientConfigProvider> make_client_api(Channel channel, std::string token);
std::unique_ptr<tarnwick_core::config::OrbConfigProvider> make_orb_api(Channel channel, std::string token);

}  // namespace tarnwick_config::detail
