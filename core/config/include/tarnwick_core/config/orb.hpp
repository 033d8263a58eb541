#pragma once
// The relay directory (tarnwick_core::config::orb) as the control server publishes
// it: relay groups with their relays and endpoints, and inter-relay latencies.
// Also the relay status records that travel through the client provider: the
// device's own status list goes up, the peers' lists come down (ClientOrbStatus).
// The relay code measures and negotiates them; here they are plain records.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tarnwick_core/config/ip.hpp"

namespace tarnwick_core::config::orb {

// One UDP endpoint of a relay; equal when both fields are equal (the relay
// directory removes duplicates).
struct OrbEndpoint {
    std::string isp;
    SocketAddr address;

    friend bool operator==(const OrbEndpoint&, const OrbEndpoint&) = default;
};

struct OrbConfig {
    std::uint32_t id = 0;
    std::vector<OrbEndpoint> endpoints;

    friend bool operator==(const OrbConfig&, const OrbConfig&) = default;
};

struct OrbGroupConfig {
    std::uint32_t id = 0;
    std::vector<OrbConfig> orbs;
    bool multi_hop = false;  // the group takes part in two-relay paths

    friend bool operator==(const OrbGroupConfig&, const OrbGroupConfig&) = default;
};

// Latency in milliseconds between two relays.
struct OrbLatency {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    std::uint32_t latency = 0;

    friend bool operator==(const OrbLatency&, const OrbLatency&) = default;
};

// Latencies are milliseconds; this value means unknown or unreachable.
inline constexpr std::uint32_t kUnknownLatency = std::numeric_limits<std::uint32_t>::max();

// One relay of a group as measured (or, in a negotiated option, the summed latency).
struct OrbStatus {
    std::uint32_t id = 0;
    std::uint32_t latency = kUnknownLatency;
    bool connected = false;

    friend bool operator==(const OrbStatus&, const OrbStatus&) = default;
};

// One relay group: its relays and the group's latency (that of its best relay).
struct OrbGroupStatus {
    std::uint32_t id = 0;
    std::vector<OrbStatus> status;
    std::uint32_t latency = kUnknownLatency;

    friend bool operator==(const OrbGroupStatus&, const OrbGroupStatus&) = default;
};

std::string debug(const OrbEndpoint& v);
std::string debug(const OrbConfig& v);
std::string debug(const OrbGroupConfig& v);
std::string debug(const OrbLatency& v);
std::string debug(const OrbStatus& v);
std::string debug(const OrbGroupStatus& v);

}  // namespace tarnwick_core::config::orb
