#pragma once
// ArpTable (tarnwick_core::ethernet::arp): one per joined network, mapping the MAC
// addresses learned from received frames to the peer that sent them. The receive
// workers learn (once per peer and batch), the send path looks up the destination
// of every unicast frame. Entries never expire. No ARP packet is ever generated or
// answered.
//
// A MAC stays with the device that has it while that device is a member of the
// network: learn() does not let another member take it over (which would send the
// owner's unicast frames to the other member), and logs the attempt, rate-limited.
// Peers' MACs cannot be computed here (they derive from the peers' private keys), so
// the first member seen with a MAC keeps it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <tbb/concurrent_hash_map.h>

#include "logger/logger.hpp"
#include "runtime/clock.hpp"
#include "tarnwick_core/ethernet.hpp"
#include "tarnwick_identity/id.hpp"

namespace tarnwick_core::ethernet::arp {

// What learn() did.
enum class Learned : std::uint8_t {
    Inserted,  // the MAC was new
    Known,     // the MAC already belonged to the device
    Moved,     // the MAC belonged to a device that is no longer a member
    Refused,   // the MAC belongs to another member: unchanged
};

class ArpTable {
public:
    // An empty table with room for 128 entries; it grows as needed. `clock` paces the
    // refusal log and must outlive the table.
    explicit ArpTable(const runtime::Clock& clock = runtime::SteadyClock::instance());

    // Inserts or replaces the peer for this MAC, whoever had it.
    void insert(const mac::MAC& mac, const tarnwick_identity::id::DeviceID& device);

    // Learns `device` as the sender of frames from `mac`. A MAC held by another device
    // moves only when still_member(owner) is false; otherwise it stays, and the
    // attempt is logged ("mac address owned by another member", at most 5 lines per 10
    // seconds). still_member is called under the entry's lock: keep it to a lookup in
    // a snapshot (the receive path passes the network's member table it already holds).
    template <class StillMember>
    Learned learn(const mac::MAC& mac, const tarnwick_identity::id::DeviceID& device, StillMember&& still_member) {
        {
            decltype(map_)::const_accessor found;
            if (map_.find(found, mac) && found->second == device)
                return Learned::Known;  // the common case, under the entry's read lock
        }
        tarnwick_identity::id::DeviceID owner;
        {
            decltype(map_)::accessor entry;
            if (map_.insert(entry, mac)) {
                entry->second = device;
                return Learned::Inserted;
            }
            if (entry->second == device)
                return Learned::Known;
            if (!std::forward<StillMember>(still_member)(std::as_const(entry->second))) {
                entry->second = device;
                return Learned::Moved;
            }
            owner = entry->second;
        }
        log_refused(mac, device, owner);
        return Learned::Refused;
    }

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

    void log_refused(const mac::MAC& mac, const tarnwick_identity::id::DeviceID& device,
                     const tarnwick_identity::id::DeviceID& owner);

    tbb::concurrent_hash_map<mac::MAC, tarnwick_identity::id::DeviceID, KeyedHash> map_;
    logger::RateLimit refused_log_;
};

}  // namespace tarnwick_core::ethernet::arp
