#pragma once
// The path computation's view of the peer table: one compact record per peer
// (its agent and the summary of its relay options) in one array, found through
// a small open-addressing table of ids. A computation for every peer then reads
// two short arrays and each agent's published link, instead of a hash-map node,
// the peer, its agent and half a dozen blocks of relay options per peer.
//
// Made again whenever the peer table or the relay options change (both rare:
// a configuration, a relay-status report); the records are copies, and the
// agents stay alive through the peer table the index holds.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tarnwick_core/orb/negotiate.hpp"
#include "tarnwick_core/p2p/agent.hpp"
#include "tarnwick_core/path/decision.hpp"
#include "tarnwick_core/topology.hpp"

namespace tarnwick_core::topology {

class PathIndex {
public:
    struct Entry {
        const p2p::Agent* agent = nullptr;  // none: a peer without agent
        path::RelaySummary relays;
    };

    PathIndex(std::shared_ptr<const PeerMap> peers, const orb::DeviceOrbStatusTable& options,
              std::uint64_t options_version);

    // The record of a peer in the table, or null.
    const Entry* find(const DeviceID& id) const;

    // Whether the index was made from this peer table and these relay options.
    bool matches(const PeerMap* peers, std::uint64_t options_version) const {
        return peers_.get() == peers && options_version_ == options_version;
    }

private:
    struct Slot {
        std::uint64_t key = 0;  // the id's 40 bits with bit 63 set; 0: empty
        std::uint32_t entry = 0;
    };
    static std::uint64_t key_of(const DeviceID& id);
    std::size_t slot_of(std::uint64_t key) const;

    std::shared_ptr<const PeerMap> peers_;
    std::uint64_t options_version_ = 0;
    std::vector<Entry> entries_;
    std::vector<Slot> slots_;  // a power of two, at most half full
    unsigned shift_ = 64;
};

}  // namespace tarnwick_core::topology
