/*
 * Derives a device's own MAC for a network, reads the two addresses of a frame, and keeps the
 * bounded table from MAC to peer. The table's state is held twice: map_ answers lookups, while
 * learned_ keeps each device's MACs in learning order and entries_ their total. place() and
 * make_room() change both sides and need write_lock_ held throughout, or the two drift apart. What
 * they did travels in an Outcome to report(), which logs after the lock is released.
 */
#include "tarnwick_core/ethernet.hpp"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

#include "tarnwick_core/arp.hpp"
#include "tarnwick_core/keyed_hash.hpp"
#include "ethernet_log.hpp"

namespace tarnwick_core::ethernet {

std::string IPProtocol::debug() const {
    switch (kind_) {
        case Kind::Unknown:
            return "Unknown";
        case Kind::ICMPv4:
            return "ICMPv4";
        case Kind::TCP:
            return "TCP";
        case Kind::UDP:
            return "UDP";
        case Kind::ICMPv6:
            return "ICMPv6";
        case Kind::Other:
            return fmt::format("Other({})", other_);
    }
    return "Unknown";
}

namespace mac {

namespace {

// Rounds of (key, network id) fed into the digest.
constexpr int kDeriveRounds = 15;

// Lets unique_ptr free the digest context on every return path of derive_from_key().
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::expected<MAC, error::Error> MAC::derive_from_key(std::span<const std::uint8_t> sign_raw,
                                                      const tarnwick_protocol::NetId& net) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) {
        return std::unexpected(error::Error::openssl_error());
    }
    // Updates are cumulative, so this equals one digest over the 15 pairs joined together.
    // Changing the count or the order would give every device a different MAC.
    for (int i = 0; i < kDeriveRounds; ++i) {
        if (EVP_DigestUpdate(ctx.get(), sign_raw.data(), sign_raw.size()) != 1 ||
            EVP_DigestUpdate(ctx.get(), net.bytes.data(), net.bytes.size()) != 1) {
            return std::unexpected(error::Error::openssl_error());
        }
    }
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &digest_len) != 1 || digest_len < 5) {
        return std::unexpected(error::Error::openssl_error());
    }
    // For a network id starting with 0xAB the first byte becomes (0xAB & 0xFC) | 0x02 = 0xA8 |
    // 0x02 = 0xAA.
    MAC mac;
    // Locally administered (bit 1 set), unicast (bit 0 clear); the upper six bits
    // follow the network id so MACs of different networks rarely look alike.
    mac.bytes[0] = static_cast<std::uint8_t>((net.bytes[0] & 0xFC) | 0x02);
    for (std::size_t i = 0; i < 5; ++i)
        mac.bytes[i + 1] = digest[i];
    return mac;
}

std::expected<MAC, error::Error> MAC::derive(const tarnwick_identity::Identity& identity,
                                             const tarnwick_protocol::NetId& net) {
    return derive_from_key(identity.sign_raw(), net);
}

std::string MAC::to_string() const {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                       bytes[5]);
}

}  // namespace mac

namespace frame {

std::expected<EthernetHeader, error::Error> EthernetHeader::parse(std::span<const std::uint8_t> frame) {
    // Exactly 12 bytes are enough. The addresses are copied, so the header stays valid after the
    // frame's buffer is reused.
    if (frame.size() < 12)
        return std::unexpected(error::Error::InvalidEthernetFrame());
    EthernetHeader header;
    std::memcpy(header.dst.bytes.data(), frame.data(), 6);
    std::memcpy(header.src.bytes.data(), frame.data() + 6, 6);
    return header;
}

}  // namespace frame

namespace arp {

using tarnwick_identity::id::DeviceID;

// Room for 128 entries before the first growth.
constexpr std::size_t kInitialCapacity = 128;

// place() adds its MAC even to an empty table, so the smallest bound it can keep is 1, and a limit
// of 0 is raised to that. Refusals and evictions have separate limiters, so a burst of one does
// not silence the other.
ArpTable::ArpTable(const runtime::Clock& clock, std::size_t max_entries)
    : map_(kInitialCapacity, KeyedHash{detail::process_hash_key().k0, detail::process_hash_key().k1}),
      max_entries_(std::max<std::size_t>(1, max_entries)),
      refused_log_(5, std::chrono::seconds(10), clock),
      full_log_(5, std::chrono::seconds(10), clock) {}

void ArpTable::report(const mac::MAC& mac, const DeviceID& device, const Outcome& out) {
    if (out.learned == Learned::Refused && out.owner)
        logger::log_limited(kLog, refused_log_, logger::Level::Warn, "mac address owned by another member",
                            logger::field("mac", mac.to_string()), logger::field("device", device.to_string()),
                            logger::field("owner", out.owner->to_string()));
    if (out.evicted)
        logger::log_limited(kLog, full_log_, logger::Level::Warn, "mac address table full",
                            logger::field("limit", max_entries_), logger::field("mac", mac.to_string()),
                            logger::field("device", device.to_string()),
                            logger::field("evicted", out.evicted->mac.to_string()),
                            logger::field("owner", out.evicted->owner.to_string()));
}

ArpTable::Outcome ArpTable::place(const mac::MAC& mac, const DeviceID& device, const std::optional<DeviceID>& owner) {
    Outcome out;
    if (owner) {
        auto& from = learned_[*owner];
        std::erase(from, mac);
        // make_room() calls front() on the deque it picks, so an empty one must not stay in
        // learned_.
        if (from.empty())
            learned_.erase(*owner);
        out.learned = Learned::Moved;
    } else {
        // Only a new MAC needs room; a move leaves the total unchanged. Room is made before the
        // MAC is added below, so the learner is compared by what it held until now.
        out.evicted = make_room(device);
        ++entries_;
        out.learned = Learned::Inserted;
    }
    learned_[device].push_back(mac);
    // The accessor holds the entry's write lock until return, so a concurrent lookup cannot see a
    // new entry before its device is set. For a move, insert() finds the existing entry and the
    // assignment replaces its owner.
    decltype(map_)::accessor entry;
    map_.insert(entry, mac);
    entry->second = device;
    return out;
}

std::optional<ArpTable::Evicted> ArpTable::make_room(const DeviceID& learner) {
    if (entries_ < max_entries_ || learned_.empty())
        return std::nullopt;
    // The device holding the most entries gives way, the learner first among equals.
    auto victim = learned_.find(learner);
    // The strict comparison keeps the learner on a tie; if it holds nothing, the first device in
    // map order with the highest count is taken. With a bound of 4 and counts of 1, 2 and 1, a
    // learner holding 1 pushes out a MAC of the device holding 2.
    for (auto it = learned_.begin(); it != learned_.end(); ++it)
        if (victim == learned_.end() || it->second.size() > victim->second.size())
            victim = it;
    // Copied first, because pop_front() and erase() destroy the originals. The front is the oldest
    // by learning: frames from a known MAC do not move it back.
    Evicted gone{victim->second.front(), victim->first};
    victim->second.pop_front();
    if (victim->second.empty())
        learned_.erase(victim);
    --entries_;
    map_.erase(gone.mac);
    return gone;
}

std::size_t ArpTable::KeyedHash::hash(const mac::MAC& mac) const {
    // Zeroed because a MAC fills only 6 of the 8 bytes; leftover garbage would give equal MACs
    // different hashes.
    std::uint64_t word = 0;
    std::memcpy(&word, mac.bytes.data(), mac.bytes.size());
    return static_cast<std::size_t>(detail::keyed_hash(word, detail::HashKey{key0, key1}));
}

void ArpTable::insert(const mac::MAC& mac, const DeviceID& device) {
    Outcome out;
    {
        std::lock_guard lock(write_lock_);
        // Looked up under write_lock_, so the owner cannot change before place() acts on it.
        // Unlike learn(), no membership is asked: another device's MAC is simply taken over.
        const std::optional<DeviceID> owner = lookup(mac);
        if (owner == device)
            return;
        out = place(mac, device, owner);
    }
    report(mac, device, out);
}

std::optional<DeviceID> ArpTable::lookup(const mac::MAC& mac) const {
    decltype(map_)::const_accessor entry;
    if (!map_.find(entry, mac))
        return std::nullopt;
    // Returns a copy and releases the entry's lock, so place() can then lock the same entry for
    // writing without blocking on itself.
    return entry->second;
}

}  // namespace arp

}  // namespace tarnwick_core::ethernet
