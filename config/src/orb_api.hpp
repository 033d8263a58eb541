#pragma once
// The relay directory (the core's OrbConfigProvider): GetOrbGroups once per
// period, the first call at once, each answer turned into the core's relay
// groups with every endpoint's host resolved, and the inter-relay latencies.
//
// Hosts are resolved through the login's Connector (the daemon's resolver), all
// of one poll at the same time (at most kResolveConcurrency at once, each host
// once) under one deadline for the whole poll, so an unresolvable host holds the
// directory for at most that long; the lookups still running then are cancelled.
// An IP literal resolves to itself. Loopback, unspecified and multicast addresses,
// given or resolved, are left out with a WARN: a relay is another host.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channel.hpp"
#include "runtime/clock.hpp"
#include "tarnwick_config/config.hpp"
#include "tarnwick_core/config/provider.hpp"

namespace tarnwick_config::orb {

inline constexpr std::string_view kGetOrbGroups = "/api.client.orb.OrbApi/GetOrbGroups";
inline constexpr std::size_t kResolveConcurrency = 16;

struct OrbApiSettings {
    runtime::Duration period = std::chrono::seconds(900);
    runtime::Duration resolve_deadline = std::chrono::seconds(30);  // per poll, all endpoints together
};

// A decimal port 0..65535 with at most one leading '+'; nullopt otherwise.
std::optional<std::uint16_t> parse_port(std::string_view text);

// `resolver` may be null: then only IP literals resolve. `clock` paces the polls
// and the resolution deadline and must outlive every stream.
std::unique_ptr<tarnwick_core::config::OrbConfigProvider> make_orb_api(
    detail::Channel channel, std::string token, std::shared_ptr<Connector> resolver, OrbApiSettings settings = {},
    const runtime::Clock& clock = runtime::SteadyClock::instance());

}  // namespace tarnwick_config::orb
