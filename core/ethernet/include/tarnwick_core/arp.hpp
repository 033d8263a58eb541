#pragma once
// ArpTable (tarnwick_core::ethernet::arp): one per joined network, mapping the MAC
// addresses learned from received frames to the peer that sent them. The receive
// workers insert (once per peer and batch), the send path looks up the destination
// of every unicast frame. Entries never expire; a later insert for a MAC replaces it.
// No ARP packet is ever generated or answered.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <tbb/concurrent_hash_map.h>

#include "tarnwick_core/ethernet.hpp"
#include "tarnwick_identity/id.hpp"

namespace tarnwick_core::ethernet::arp {

class ArpTable {
public:
    // An empty table with room for 128 entries; it grows as needed.
    ArpTable();

    // Inserts or replaces the peer for this MAC.
    void insert(const mac::MAC& mac, const tarnwick_identity::id::DeviceID& device);
    // The peer last stored for this MAC, if any.
    std::optional<tarnwick_identity::id::DeviceID> lookup(const mac::MAC& mac) const;

    std::size_t size() const { return map_.size(); }

private:
    // Hashes MACs with a key drawn once per process, so bucket placement cannot be
    // predicted from outside.
    struct KeyedHash {
        std::uint64_t key0 = 0;
        std::uint64_t key1 = 0;
        std::size_t hash(const mac::MAC& mac) const;
        bool equal(const mac::MAC& a, const mac::MAC& b) const { return a == b; }
    };

    tbb::concurrent_hash_map<mac::MAC, tarnwick_identity::id::DeviceID, KeyedHash> map_;
};

}  // namespace tarnwick_core::ethernet::arp
