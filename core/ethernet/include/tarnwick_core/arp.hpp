#pragma once
// ArpTable (tarnwick_core::ethernet::arp): one per joined network, mapping the MAC
// addresses learned from received frames to the peer that sent them. The receive
// workers learn (once per peer and batch), the send path looks up the destination
// of every unicast frame. Entries do not expire, but the table holds at most
// kMaxEntries of them (see below). No ARP packet is ever generated or answered.
//
// A MAC stays with the device that has it while that device is a member of the
// network: learn() does not let another member take it over (which would send the
// owner's unicast frames to the other member), and logs the attempt, rate-limited.
// Peers' MACs cannot be computed here (they derive from the peers' private keys), so
// the first member seen with a MAC keeps it.
//
// Any member can send frames from as many source MACs as it likes, so the table is
// bounded: a new MAC learned while it is full pushes out the least recently learned
// MAC of the device that holds the most entries (the learning device, when it is
// one of those). A member flooding fresh MACs therefore pushes out only its own,
// and another member loses a MAC only while it holds more than anyone else; a MAC
// pushed out is learned again from its owner's next frames. Reaching the bound is
// logged ("mac address table full", at most 5 lines per 10 seconds).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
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

// The bound on a network's table. One member may bridge a whole segment; 8192 is
// more hosts than one broadcast domain holds in practice, and costs well under a
// megabyte.
inline constexpr std::size_t kMaxEntries = 8192;

class ArpTable {
public:
    using DeviceID = tarnwick_identity::id::DeviceID;

    // An empty table with room for 128 entries; it grows as needed up to
    // `max_entries` (at least 1). `clock` paces the logs and must outlive the table.
    explicit ArpTable(const runtime::Clock& clock = runtime::SteadyClock::instance(),
                      std::size_t max_entries = kMaxEntries);

    // Inserts or replaces the peer for this MAC, whoever had it.
    void insert(const mac::MAC& mac, const DeviceID& device);

    // Learns `device` as the sender of frames from `mac`. A MAC held by another device
    // moves only when still_member(owner) is false; otherwise it stays, and the
    // attempt is logged ("mac address owned by another member", at most 5 lines per 10
    // seconds). still_member is called under the table's write lock: keep it to a
    // lookup in a snapshot (the receive path passes the network's member table it
    // already holds).
    template <class StillMember>
    Learned learn(const mac::MAC& mac, const DeviceID& device, StillMember&& still_member) {
        {
            decltype(map_)::const_accessor found;
            if (map_.find(found, mac) && found->second == device)
                return Learned::Known;  // the common case, under the entry's read lock
        }
        Outcome out;
        {
            std::lock_guard lock(write_lock_);
            const std::optional<DeviceID> owner = lookup(mac);
            if (owner == device)
                return Learned::Known;
            if (owner && std::forward<StillMember>(still_member)(std::as_const(*owner)))
                out = Outcome{Learned::Refused, owner, std::nullopt};
            else
                out = place(mac, device, owner);
        }
        report(mac, device, out);
        return out.learned;
    }

    // The peer last stored for this MAC, if any.
    std::optional<DeviceID> lookup(const mac::MAC& mac) const;

    std::size_t size() const { return map_.size(); }
    std::size_t max_entries() const { return max_entries_; }

private:
    // Hashes MACs with a key drawn once per process, so bucket placement cannot be
    // predicted from outside.
    struct KeyedHash {
        std::uint64_t key0 = 0;
        std::uint64_t key1 = 0;
        std::size_t hash(const mac::MAC& mac) const;
        bool equal(const mac::MAC& a, const mac::MAC& b) const { return a == b; }
    };

    struct Evicted {
        mac::MAC mac;
        DeviceID owner;
    };
    // What a write did: for Refused the owner that kept the MAC, and the entry
    // pushed out to make room, if any.
    struct Outcome {
        Learned learned = Learned::Known;
        std::optional<DeviceID> owner;
        std::optional<Evicted> evicted;
    };

    // These two hold write_lock_. Gives `mac` to `device`, taking it from `owner` (Moved) or adding it
    // (Inserted, after making room).
    Outcome place(const mac::MAC& mac, const DeviceID& device, const std::optional<DeviceID>& owner);
    std::optional<Evicted> make_room(const DeviceID& learner);

    // Logs a refusal or an eviction, rate-limited; takes no lock of the table.
    void report(const mac::MAC& mac, const DeviceID& device, const Outcome& out);

    tbb::concurrent_hash_map<mac::MAC, DeviceID, KeyedHash> map_;
    std::size_t max_entries_;
    // Writers take this lock before any entry's; lookups and the Known case of
    // learn() take only the entry's. Under it: each device's MACs, least recently
    // learned first, with their total.
    std::mutex write_lock_;
    std::map<DeviceID, std::deque<mac::MAC>> learned_;
    std::size_t entries_ = 0;
    logger::RateLimit refused_log_;
    logger::RateLimit full_log_;
};

}  // namespace tarnwick_core::ethernet::arp
