// The topology's path operations: the path computation over the live peer
// table, agents and relay options (the decision itself is path/decision.hpp),
// the fallback, and the read operations of the local API (relay options,
// direct-link status, agent restart, two-relay override conversion).
//
// Lock order: the caller's override lock, then the read lock of the relay
// options (held for a whole computation, so that on_orb_status's write waits
// and each pass sees one consistent set), then the path index's, then the
// short locks inside the agents and the relay snapshot. Nothing here waits.

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "tarnwick_core/orb/orb.hpp"
#include "tarnwick_core/topology.hpp"
#include "path_index.hpp"
#include "topology_inner.hpp"

namespace tarnwick_core::topology {

namespace {

// The agent as the decision reads it, in one read.
path::AgentView view_of(const p2p::Agent& agent) {
    auto link = agent.selected();
    return {.state = link.state,
            .latency = link.latency,
            .location = std::move(link.location),
            .endpoint = std::move(link.endpoint)};
}

// A peer without an agent is treated as one whose checks never ran.
path::AgentView view_of(const peer::Peer& peer) {
    return peer.agent ? view_of(*peer.agent) : path::AgentView{};
}

// The index of the current peer table and relay options, made again when
// either has changed since. The caller holds the relay options' read lock.
std::shared_ptr<const PathIndex> path_index(const Inner& inner) {
    auto peers = inner.peers.load();
    std::lock_guard lock(inner.path_index_mutex);
    if (!inner.path_index || !inner.path_index->matches(peers.get(), inner.device_orb_status_version)) {
        if (!inner.links)
            inner.links = std::make_shared<LinkSlots>();
        inner.path_index = std::make_shared<const PathIndex>(std::move(peers), inner.device_orb_status,
                                                             inner.device_orb_status_version, *inner.links);
    }
    return inner.path_index;
}

}  // namespace

path::PathTable Topology::compute_paths_with_orb(std::span<const DeviceID> ids,
                                                 const path::OverrideMap& overrides) const {
    std::shared_lock lock(inner_->device_orb_status_lock);
    const auto index = path_index(*inner_);
    const path::PeerLookup peers = [&index](const DeviceID& id) -> std::optional<path::PeerView> {
        const PathIndex::Entry* entry = index->find(id);
        if (entry == nullptr)
            return std::nullopt;
        return path::PeerView{entry->link ? entry->link->load() : path::AgentView{}, entry->relays};
    };
    const path::OrbRelayLookup relay(*inner_->orb);
    return path::compute_paths(ids, overrides, peers, relay);
}

std::optional<path::Path> Topology::get_fallback(const DeviceID& peer) const {
    const auto peers = inner_->peers.load();
    std::optional<path::AgentView> agent;
    if (auto it = peers->find(peer); it != peers->end())
        agent = view_of(*it->second);
    return path::get_fallback(peer, agent, path::OrbRelayLookup(*inner_->orb));
}

orb::DeviceOrbStatusTable Topology::get_orb_status() const {
    std::shared_lock lock(inner_->device_orb_status_lock);
    return inner_->device_orb_status;
}

std::unordered_map<DeviceID, P2PInfo> Topology::p2p_status() const {
    const auto peers = inner_->peers.load();
    std::unordered_map<DeviceID, P2PInfo> status;
    status.reserve(peers->size());
    for (const auto& [id, peer] : *peers) {
        if (!peer->agent)
            continue;
        const p2p::Agent& agent = *peer->agent;
        status.emplace(id, P2PInfo{.state = static_cast<std::uint8_t>(agent.state()),
                                   .latency = agent.latency(),
                                   .candidates = agent.candidate_status(),
                                   .endpoint = agent.endpoint()});
    }
    return status;
}

void Topology::restart_agent(const DeviceID& peer) const {
    const auto peers = inner_->peers.load();
    auto it = peers->find(peer);
    if (it != peers->end() && it->second->agent)
        (void)it->second->agent->restart();  // dropped when the agent's queue is full
}

std::optional<path::PathMeta> Topology::convert_multi_orb_path(const DeviceID& peer, std::uint32_t our_group,
                                                               std::uint32_t their_group) const {
    std::shared_lock lock(inner_->device_orb_status_lock);
    auto it = inner_->device_orb_status.find(peer);
    if (it == inner_->device_orb_status.end())
        return std::nullopt;
    return path::convert_multi_orb_path(&it->second, our_group, their_group);
}

}  // namespace tarnwick_core::topology
