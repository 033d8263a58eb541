#include "path_index.hpp"

#include <algorithm>
#include <bit>

namespace tarnwick_core::topology {

std::uint64_t PathIndex::key_of(const DeviceID& id) {
    std::uint64_t key = 0;
    for (const auto b : id.bytes)
        key = (key << 8) | b;
    return key | (std::uint64_t{1} << 63);
}

std::size_t PathIndex::slot_of(std::uint64_t key) const {
    // Fibonacci hashing: the top bits of the product.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
}

const LinkSlot* LinkSlots::slot_of(const std::shared_ptr<p2p::Agent>& agent) {
    if (auto it = by_agent_.find(agent.get()); it != by_agent_.end())
        return it->second.slot;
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
    const std::size_t slots = std::bit_ceil(std::max<std::size_t>(2 * peers_->size(), 8));
    shift_ = static_cast<unsigned>(64 - std::countr_zero(slots));
    slots_.resize(slots);
    entries_.reserve(peers_->size());
    for (const auto& [id, peer] : *peers_) {
        const auto found = options.find(id);
        entries_.push_back(Entry{peer->agent ? links.slot_of(peer->agent) : nullptr,
                                 path::RelaySummary::of(found == options.end() ? nullptr : &found->second)});
        const std::uint64_t key = key_of(id);
        std::size_t at = slot_of(key);
        while (slots_[at].key != 0)
            at = (at + 1) & (slots - 1);
        slots_[at] = Slot{key, static_cast<std::uint32_t>(entries_.size() - 1)};
    }
}

const PathIndex::Entry* PathIndex::find(const DeviceID& id) const {
    const std::uint64_t key = key_of(id);
    for (std::size_t at = slot_of(key);; at = (at + 1) & (slots_.size() - 1)) {
        const Slot& slot = slots_[at];
        if (slot.key == key)
            return &entries_[slot.entry];
        if (slot.key == 0)
            return nullptr;
    }
}

}  // namespace tarnwick_core::topology
