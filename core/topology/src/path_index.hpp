#pragma once
// The path computation's view of the peer table: one compact record per peer
// (its agent's selected link and the summary of its relay options) in one
// array, found through a flat hash table of ids. A computation for
// every peer then reads a few short arrays, instead of a hash-map node, the
// peer, its agent, the agent's store and lock and half a dozen blocks of relay
// options per peer.
//
// The index is made again whenever the peer table or the relay options change
// (both rare: a configuration, a relay-status report). An agent's link changes
// by itself: each agent copies it into a slot of its own (LinkSlots, kept in
// blocks across indexes) whenever it changes, and the index points at the slot.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "tarnwick_core/orb/negotiate.hpp"
#include "tarnwick_core/p2p/agent.hpp"
#include "tarnwick_core/path/decision.hpp"
#include "tarnwick_core/topology.hpp"

namespace tarnwick_core::topology {

// One agent's selected link as the decision reads it, written by the agent's
// task on each change and read by the computations.
class LinkSlot {
public:
    void store(const p2p::SelectedLink& link) {
        std::lock_guard lock(mutex_);
        view_ = {.state = link.state, .latency = link.latency, .location = link.location, .endpoint = link.endpoint};
    }
    path::AgentView load() const {
        std::lock_guard lock(mutex_);
        return view_;
    }

private:
    mutable std::mutex mutex_;
    path::AgentView view_;
};

// The slots of every agent the index has seen, in blocks that the agents'
// watchers keep alive. Used under the index's lock.
class LinkSlots {
public:
    // The agent's slot, made and watched on first sight.
    const LinkSlot* slot_of(const std::shared_ptr<p2p::Agent>& agent);

private:
    static constexpr std::size_t kBlock = 64;
    using Block = std::array<LinkSlot, kBlock>;
    struct Watched {
        std::shared_ptr<p2p::Agent> agent;  // keeps the address from being reused
        const LinkSlot* slot;
    };
    std::unordered_map<const p2p::Agent*, Watched> by_agent_;
    std::shared_ptr<Block> block_;
    std::size_t used_ = kBlock;
};

class PathIndex {
public:
    struct Entry {
        const LinkSlot* link = nullptr;  // none: a peer without agent
        path::RelaySummary relays;
    };

    PathIndex(std::shared_ptr<const PeerMap> peers, const orb::DeviceOrbStatusTable& options,
              std::uint64_t options_version, LinkSlots& links);

    // The record of a peer in the table, or null.
    const Entry* find(const DeviceID& id) const;

    // Whether the index was made from this peer table and these relay options.
    bool matches(const PeerMap* peers, std::uint64_t options_version) const {
        return peers_.get() == peers && options_version_ == options_version;
    }

private:
    // The id's 40 bits as one integer key.
    static std::uint64_t key_of(const DeviceID& id);

    std::shared_ptr<const PeerMap> peers_;
    std::uint64_t options_version_ = 0;
    std::vector<Entry> entries_;
    boost::unordered_flat_map<std::uint64_t, std::uint32_t> by_key_;  // key -> index in entries_
};

}  // namespace tarnwick_core::topology
