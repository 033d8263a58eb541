/*
 * Builds the state held for each configured relay and derives from it the snapshot that readers
 * use. OrbState::create makes one live endpoint for each configured address, with its own gauges
 * and a random starting sequence number. Snapshot::update_from then copies the groups and rebuilds
 * the status list and the fallback from that copy, so the three agree with each other.
 */
#include "tarnwick_core/orb/state.hpp"

#include <openssl/rand.h>

#include <random>

#include "tarnwick_core/orb/metrics.hpp"

namespace tarnwick_core::orb {

namespace {

// A reply is measured only when it echoes the handshake's sequence number; a
// random start keeps a sender who only knows the orb id from guessing it.
std::uint64_t random_seq() {
    std::uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) == 1)
        return v;
    std::random_device rd;
    // random_device yields 32 bits a call, so two draws fill the upper and lower halves.
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

OrbLiveEndpoint OrbLiveEndpoint::create(std::uint32_t orb, std::uint32_t group, OrbEndpoint endpoint) {
    // The gauges are fetched first because they read endpoint.address, and endpoint is moved from
    // below.
    metrics::Gauge latency = node_latency_gauge(orb, group, endpoint.address);
    metrics::Gauge loss = node_loss_rate_gauge(orb, group, endpoint.address);
    return OrbLiveEndpoint{
        .endpoint = std::move(endpoint),
        .tracker = {},
        .sent_at = std::nullopt,
        .deadline = std::nullopt,
        .seq = random_seq(),
        .latency_gauge = std::move(latency),
        .loss_rate_gauge = std::move(loss),
    };
}

std::expected<OrbState, error::Error> OrbState::create(std::uint32_t group, const OrbConfig& config) {
    // Must come before the front() call below, which needs at least one endpoint.
    if (config.endpoints.empty())
        return std::unexpected(error::Error::OrbNoEndpoint());
    OrbState orb{.endpoints = {}, .current = config.endpoints.front(), .config = config};
    orb.endpoints.reserve(config.endpoints.size());
    for (const auto& e : config.endpoints)
        orb.endpoints.push_back(OrbLiveEndpoint::create(config.id, group, e));
    return orb;
}

void Snapshot::update_from(const Groups& next) {
    // Only groups, status and fallback are replaced; latencies keep their value, as they arrive by
    // another way.
    groups = next;
    status.clear();
    status.reserve(groups.size());
    const OrbGroup* lowest = nullptr;
    for (const auto& [id, group] : groups) {
        OrbGroupStatus s{.id = group.id, .status = {}, .latency = group.latency};
        for (const auto& [orb_id, orb] : group.orbs)
            s.status.push_back({.id = orb.config.id, .latency = orb.latency, .connected = orb.reachable});
        status.push_back(std::move(s));
        // Strictly lower, so on a tie the group visited first stays chosen.
        if (lowest == nullptr || group.latency < lowest->latency)
            lowest = &group;
    }
    fallback.reset();
    if (lowest == nullptr)
        return;
    const OrbState* chosen = nullptr;
    // Only the lowest-latency group is searched. If none of its relays is reachable there is no
    // fallback, even if another group has a reachable one.
    for (const auto& [orb_id, orb] : lowest->orbs)
        if (orb.reachable && (chosen == nullptr || orb.latency < chosen->latency))
            chosen = &orb;
    if (chosen != nullptr)
        fallback = Fallback{lowest->id, chosen->current.address};
}

std::optional<SocketAddr> Snapshot::lookup_address(std::uint32_t group) const {
    auto it = groups.find(group);
    if (it == groups.end() || !it->second.best || !it->second.best->reachable)
        return std::nullopt;
    return it->second.best->current.address;
}

}  // namespace tarnwick_core::orb
