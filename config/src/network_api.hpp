#pragma once
// The core's NetworkConfigProvider over the network service: the polled list of
// networks, a network's base configuration and its peers. Every failure reaches
// the core as ConfigError::Other carrying the underlying error.

#include <chrono>
#include <memory>
#include <string>

#include "channel.hpp"
#include "runtime/clock.hpp"
#include "tarnwick_core/config/provider.hpp"

namespace tarnwick_config::network {

inline constexpr std::string_view kGetNetworks = "/api.client.network.NetworkApi/GetNetworks";
inline constexpr std::string_view kGetNetwork = "/api.client.network.NetworkApi/GetNetwork";
inline constexpr std::string_view kGetPeers = "/api.client.network.NetworkApi/GetPeers";
inline constexpr std::string_view kSync = "/api.client.network.NetworkApi/Sync";

class Shared;

// `clock` paces the `networks` stream (first call at once, then one per period,
// missed periods caught up one call each) and must outlive every stream.
// `config` subscribes through `sync`, the login's long poll; without one its
// streams end at once.
std::unique_ptr<tarnwick_core::config::NetworkConfigProvider> make_network_api(
    detail::Channel channel, std::string token, runtime::Duration poll_period, const runtime::Clock& clock,
    std::shared_ptr<Shared> sync = nullptr);

}  // namespace tarnwick_config::network
