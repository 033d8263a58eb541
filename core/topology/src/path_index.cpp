/*
 * Flattens the peer table and relay options into an array of entries, with a hash table from
 * packed id to array position. The constructor does all the filling; find only reads. LinkSlots
 * outlives a single index, so a rebuilt one reuses the slot of an agent already seen instead of
 * watching it twice.
 */
#include "path_index.hpp"

namespace tarnwick_core::topology {

std::uint64_t PathIndex::key_of(const DeviceID& id) {
    std::uint64_t key = 0;
    // First byte ends up highest: 01 02 03 04 05 gives 0x0102030405.
    for (const auto b : id.bytes)
        key = (key << 8) | b;
    return key;
}

const LinkSlot* LinkSlots::slot_of(const std::shared_ptr<p2p::Agent>& agent) {
    if (auto it = by_agent_.find(agent.get()); it != by_agent_.end())
        return it->second.slot;
    // used_ starts at kBlock, so the first agent also allocates a block. Full blocks are never
    // moved, which keeps earlier slot pointers valid.
    if (used_ == kBlock) {
        block_ = std::make_shared<Block>();
        used_ = 0;
    }
    LinkSlot* slot = &(*block_)[used_++];
    // The watcher holds the block: an agent may publish after the topology went.
    agent->watch_selected([block = block_, slot](const p2p::SelectedLink& link) { slot->store(link); });
    by_agent_.emplace(agent.get(), Watched{agent, slot});
    return slot;
}

PathIndex::PathIndex(std::shared_ptr<const PeerMap> peers, const orb::DeviceOrbStatusTable& options,
                     std::uint64_t options_version, LinkSlots& links)
    : peers_(std::move(peers)), options_version_(options_version) {
    entries_.reserve(peers_->size());
    by_key_.reserve(peers_->size());
    for (const auto& [id, peer] : *peers_) {
        const auto found = options.find(id);
        entries_.push_back(Entry{peer->agent ? links.slot_of(peer->agent) : nullptr,
                                 path::RelaySummary::of(found == options.end() ? nullptr : &found->second)});
        by_key_.emplace(key_of(id), static_cast<std::uint32_t>(entries_.size() - 1));
    }
}

const PathIndex::Entry* PathIndex::find(const DeviceID& id) const {
    const auto it = by_key_.find(key_of(id));
    return it == by_key_.end() ? nullptr : &entries_[it->second];
}

}  // namespace tarnwick_core::topology
