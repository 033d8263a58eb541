#pragma once
// The live state of the relay links, as the relay task keeps it and as the
// snapshot shows it to everybody else: per endpoint a latency tracker fed by
// signed handshakes, per orb its current endpoint, latency and reachability,
// per group its best orb and latency. Plain copyable records: a copy copies the
// trackers and shares the gauges.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "latency_tracker/tracker.hpp"
#include "metrics/metrics.hpp"
#include "runtime/clock.hpp"
#include "tarnwick_core/config/orb.hpp"
#include "tarnwick_core/orb/error.hpp"

namespace tarnwick_core::orb {

using config::SocketAddr;
using config::orb::OrbConfig;
using config::orb::OrbEndpoint;
using config::orb::OrbGroupConfig;
using config::orb::OrbGroupStatus;
using latency_tracker::tracker::Tracker;

// Latency value meaning "not measured".
inline constexpr std::uint32_t kNotMeasured = config::orb::kUnknownLatency;

// One endpoint of an orb.
struct OrbLiveEndpoint {
    OrbEndpoint endpoint;
    Tracker tracker;
    std::optional<runtime::TimePoint> sent_at;   // the outstanding handshake went out then
    std::optional<runtime::TimePoint> deadline;  // sent_at + 2 s
    std::uint64_t seq = 0;                       // of the last handshake sent (starts random)
    std::uint32_t failed_sends = 0;              // handshakes in a row that could not be sent
    metrics::Gauge latency_gauge;
    metrics::Gauge loss_rate_gauge;

    // A fresh endpoint: empty tracker, nothing outstanding, a random seq.
    static OrbLiveEndpoint create(std::uint32_t orb, std::uint32_t group, OrbEndpoint endpoint);
};

// One orb (relay).
struct OrbState {
    std::vector<OrbLiveEndpoint> endpoints;  // configuration order
    OrbEndpoint current;                     // the endpoint through which the orb is used
    OrbConfig config;
    std::uint32_t latency = kNotMeasured;  // of the best endpoint at the last ping
    bool reachable = false;

    // OrbNoEndpoint when the configuration lists no endpoint. The gauges are
    // taken as they are (their values untouched).
    [[nodiscard]] static std::expected<OrbState, error::Error> create(std::uint32_t group, const OrbConfig& config);
};

// One relay group. Orbs are kept by id; "first in iteration order" is the lowest id.
struct OrbGroup {
    std::optional<OrbState> best;  // a copy, as of the last ping or patch
    std::map<std::uint32_t, OrbState> orbs;
    metrics::Gauge latency_gauge;
    std::uint32_t id = 0;
    std::uint32_t latency = kNotMeasured;  // of `best`
    bool multi_hop = false;
};

using Groups = std::map<std::uint32_t, OrbGroup>;

// Key of the inter-relay latency table: the smaller orb id first.
using OrbPair = std::pair<std::uint32_t, std::uint32_t>;
inline OrbPair orb_pair(std::uint32_t a, std::uint32_t b) {
    return a < b ? OrbPair{a, b} : OrbPair{b, a};
}
using Latencies = std::map<OrbPair, std::uint32_t>;

// A relay endpoint to use when no better path exists: (group id, address).
using Fallback = std::pair<std::uint32_t, SocketAddr>;

// What readers see; rebuilt by the relay task after every ping.
struct Snapshot {
    std::vector<OrbGroupStatus> status;  // the device's own relay status, one entry per group
    Groups groups;                       // as of the last ping
    Latencies latencies;                 // replaced whole by the relay-configuration task
    std::optional<Fallback> fallback;

    // Takes `groups` and derives `status` and `fallback`; `latencies` stays.
    // The fallback is the best reachable orb of the lowest-latency group, so
    // traffic never falls back to a relay that does not answer.
    void update_from(const Groups& groups);
    // The address of the group's best orb when it is reachable.
    std::optional<SocketAddr> lookup_address(std::uint32_t group) const;
};

}  // namespace tarnwick_core::orb
