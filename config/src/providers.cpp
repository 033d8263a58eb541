/*
 * Builds the relay directory provider with the connector taken from the channel before that
 * channel is moved into it.
 */
#include "providers.hpp"

#include <utility>

#include "orb_api.hpp"

namespace tarnwick_config::detail {

std::unique_ptr<tarnwick_core::config::OrbConfigProvider> make_orb_api(Channel channel, std::string token) {
    auto resolver = channel.connector();
    return orb::make_orb_api(std::move(channel), std::move(token), std::move(resolver));
}

}  // namespace tarnwick_config::detail
