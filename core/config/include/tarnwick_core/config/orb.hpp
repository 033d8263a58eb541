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

#include <nlohmann/json_fwd.hpp>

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

// One two-relay option toward a peer: our relay `left`, the peer's relay
// `right`, our latency to `left` + the peer's latency to `right` + the
// latency between the two relays (saturating).
struct MultiOrbStatus {
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    std::uint32_t latency = kUnknownLatency;

    friend bool operator==(const MultiOrbStatus&, const MultiOrbStatus&) = default;
};

// One pair of groups toward a peer: our group `left`, the peer's group `right`,
// the two-relay options ranked by latency and the latency of the first option
// (kUnknownLatency when there is none).
struct MultiGroupStatus {
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    std::vector<MultiOrbStatus> status;
    std::uint32_t latency = kUnknownLatency;

    friend bool operator==(const MultiGroupStatus&, const MultiGroupStatus&) = default;
};

// All relay options toward one peer, each list ranked by latency: `simple`
// holds the common groups with their single-relay options (each relay's
// latency is the sum of both sides'), `multi` the two-relay group pairs.
struct DeviceOrbStatus {
    std::vector<OrbGroupStatus> simple;
    std::vector<MultiGroupStatus> multi;

    friend bool operator==(const DeviceOrbStatus&, const DeviceOrbStatus&) = default;
};

std::string debug(const OrbEndpoint& v);
std::string debug(const OrbConfig& v);
std::string debug(const OrbGroupConfig& v);
std::string debug(const OrbLatency& v);
std::string debug(const OrbStatus& v);
std::string debug(const OrbGroupStatus& v);
std::string debug(const MultiOrbStatus& v);
std::string debug(const MultiGroupStatus& v);
std::string debug(const DeviceOrbStatus& v);

// Compact JSON forms for the local API, keys in field order (hence
// ordered_json), ids and latencies as numbers:
//   OrbStatus        {"id":3,"latency":25,"connected":true}
//   OrbGroupStatus   {"id":1,"status":[...],"latency":25}
//   MultiOrbStatus   {"left":3,"right":7,"latency":80}
//   MultiGroupStatus {"left":1,"right":2,"status":[...],"latency":80}
//   DeviceOrbStatus  {"simple":[...],"multi":[...]}
// Where an enclosing record holds one of them as optional, absence is null.
void to_json(nlohmann::ordered_json& j, const OrbStatus& v);
void to_json(nlohmann::ordered_json& j, const OrbGroupStatus& v);
void to_json(nlohmann::ordered_json& j, const MultiOrbStatus& v);
void to_json(nlohmann::ordered_json& j, const MultiGroupStatus& v);
void to_json(nlohmann::ordered_json& j, const DeviceOrbStatus& v);

}  // namespace tarnwick_core::config::orb
