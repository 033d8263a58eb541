#pragma once
// ACL filter (tarnwick_core::acl): what a network's members may send to this device.
//
// - PacketMeta::parse_ethernet reads an IPv4 frame at fixed offsets (no allocation).
// - Filters is the compiled, immutable rule list (Filters::try_from the configured
//   AclEntry list) with three first-match operations.
// - FilterEngine holds a network's current Filters, swapped whole by set_rules, and
//   decides inbound frames (run_filter_in) and records outbound UDP flows
//   (run_filter_out, never blocks).
// - CONNTRACK is the one process-wide table of recent outbound UDP flows (4096, least
//   recently used forgotten first) whose replies pass without consulting the rules.
//
// TCP is filtered statelessly: only connection-opening segments (SYN without ACK) are
// checked. Essential ICMP (echo reply, unreachable, time exceeded, mask reply) always
// passes. Frames that cannot be classified are always delivered.
//
// IPv4 fragments: the first fragment carries the transport header and is decided like
// a whole datagram; later fragments carry no ports or flags and pass, since the host
// cannot reassemble a datagram whose first fragment was dropped. The two forms of the
// tiny-fragment attack are dropped: a first fragment too short for the transport
// fields read here, and a TCP fragment at offset 8 bytes, which would rewrite the
// flags of the first fragment during reassembly.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <tbb/spin_mutex.h>

#include "tarnwick_core/config/network.hpp"
#include "tarnwick_core/ethernet.hpp"
#include "tarnwick_core/lru_set.hpp"
#include "tarnwick_core/snapshot_ptr.hpp"

namespace tarnwick_core::acl {

using IpAddr = boost::asio::ip::address;
using Ipv4Addr = boost::asio::ip::address_v4;

// Why an ACL list could not be compiled. The one table of the errors: name, display text.
//   InvalidAddress: a source or destination text is not an IP address.
#define TARNWICK_ACL_ERRORS(X) X(InvalidAddress, "invalid IP address syntax")

enum class AclError : std::uint8_t {
#define TARNWICK_X(name, text) name,
    TARNWICK_ACL_ERRORS(TARNWICK_X)
#undef TARNWICK_X
};
// The display text, e.g. "invalid IP address syntax".
std::string_view to_string(AclError e);
// The enumerator's name, e.g. "InvalidAddress".
std::string_view name(AclError e);

// An IPv4 address and port.
struct SocketAddrV4 {
    Ipv4Addr ip;
    std::uint16_t port = 0;

    std::string to_string() const;  // "10.0.0.1:80"
    friend bool operator==(const SocketAddrV4&, const SocketAddrV4&) = default;
};

namespace protocol {

// Where an IPv4 frame sits in its datagram.
enum class Fragment : std::uint8_t {
    Whole,  // not fragmented (offset 0, no more fragments)
    First,  // offset 0 with more fragments following; holds the transport fields read here
    Later,  // offset beyond 0 (and not Tiny): no transport field is read
    Tiny,   // a first fragment too short for its transport fields, or TCP at offset 1 (8 bytes)
};

// What the filter needs of one IPv4 frame.
struct PacketMeta {
    SocketAddrV4 src;                       // port 0 unless TCP or UDP
    SocketAddrV4 dst;                       // port 0 unless TCP or UDP
    std::optional<std::uint8_t> tcp_flags;  // TCP only: the header's flags byte
    ethernet::IPProtocol protocol;
    std::optional<std::uint8_t> icmp_type;  // ICMPv4 only: 0, 3, 11 or 18 as is, 8 for any other type
    Fragment fragment = Fragment::Whole;    // Later and Tiny: ports 0, no flags, no ICMP type

    // The metadata of an IPv4 frame, or none when the frame is not IPv4 or too short
    // for its IPv4 header or (a whole datagram) for the part of the transport header
    // that is read. A fragment is always classified: a first fragment that is too
    // short (within the frame and the IPv4 total length) is Tiny.
    static std::optional<PacketMeta> parse_ethernet(std::span<const std::uint8_t> frame);

    friend bool operator==(const PacketMeta&, const PacketMeta&) = default;
};

}  // namespace protocol

namespace rule {

// An IPv4 or IPv6 prefix. A length of 0 or beyond the address width matches every
// address of its family; a prefix never matches the other family.
struct Prefix {
    IpAddr addr;
    std::uint8_t mask = 0;

    bool matches(const IpAddr& ip) const;
    friend bool operator==(const Prefix&, const Prefix&) = default;
};

struct NetPortRange {
    Prefix ip;
    config::network::PortRange port;  // inclusive

    friend bool operator==(const NetPortRange&, const NetPortRange&) = default;
};

struct FilterRule {
    std::optional<Prefix> src;  // none: any source
    NetPortRange dst;
    std::uint8_t protocol = 0;  // 0: any; otherwise an IP protocol number
    config::network::AclAction action = config::network::AclAction::Allow;

    friend bool operator==(const FilterRule&, const FilterRule&) = default;
};

// "*" is any (none); otherwise "address[/length]": the address in standard IPv4 or
// IPv6 text form, the length an unsigned 8-bit decimal (leading "+" allowed). A
// missing, empty or unreadable length means 32, for IPv6 as well; pieces after a
// second "/" are ignored. Fails only when the address cannot be read.
[[nodiscard]] std::expected<std::optional<Prefix>, AclError> parse_address(std::string_view text);

}  // namespace rule

// A compiled, ordered rule list; never changed once built. Each match operation
// gives the action of the first matching rule (Allow -> true, Deny -> false), and
// false when no rule matches.
class Filters {
public:
    Filters() = default;  // the empty list: nothing matches
    explicit Filters(std::vector<rule::FilterRule> rules);

    // One rule per destination port range of each entry (one rule for all ports when
    // an entry has none), in entry order. Fails whole when any address is unreadable.
    [[nodiscard]] static std::expected<Filters, AclError> try_from(std::span<const config::network::AclEntry> entries);

    const std::vector<rule::FilterRule>& rules() const { return rules_; }

    // Source and destination prefixes only.
    bool matches_ip(const IpAddr& src, const IpAddr& dst) const;
    // Protocol, source and destination prefixes.
    bool matches_ip_and_protocol(const IpAddr& src, const IpAddr& dst, ethernet::IPProtocol protocol) const;
    // Protocol, source prefix, destination prefix and destination port; the source
    // port is never compared.
    bool matches(const protocol::PacketMeta& meta, const SocketAddrV4& dst, ethernet::IPProtocol protocol) const;

    // "Filters([FilterRule { src: None, dst: NetPortRange { ... }, protocol: 0, action: Allow }])"
    std::string debug() const;

    friend bool operator==(const Filters& a, const Filters& b) { return a.rules_ == b.rules_; }

private:
    // The same rules, in the same order, reduced to what an IPv4 query needs: frames
    // are IPv4, and this keeps the linear scan to a few compares per rule.
    struct V4Rule {
        std::uint32_t src_net = 0;
        std::uint32_t src_mask = 0;  // 0: any source
        std::uint32_t dst_net = 0;
        std::uint32_t dst_mask = 0;
        std::uint16_t port_start = 0;
        std::uint16_t port_end = 0;
        std::uint8_t protocol = 0;
        bool allow = false;
        bool ipv4 = false;  // false: a prefix is IPv6, so no IPv4 query can match
    };
    template <typename Pred>
    bool first_v4_match(Pred pred) const;

    std::vector<rule::FilterRule> rules_;
    std::vector<V4Rule> v4_rules_;
};

// One network's filter. Readers on the packet path read the current list through a
// SnapshotPtr (one version load while the list is unchanged); set_rules publishes a
// new list, and frames being filtered at that moment finish with the list they read.
class FilterEngine {
public:
    // Starts with allow_all().
    FilterEngine();
    FilterEngine(const FilterEngine&) = delete;
    FilterEngine& operator=(const FilterEngine&) = delete;

    // One rule: any source to 0.0.0.0/0 ports 0-65535, any protocol, Allow.
    static std::shared_ptr<const Filters> allow_all();

    // Logs the list at trace level and swaps it in.
    void set_rules(Filters filters);
    // The list in force.
    std::shared_ptr<const Filters> rules() const;

    // True to deliver an inbound frame, false to drop it. Later fragments pass, Tiny
    // ones are dropped; a first fragment is decided like a whole datagram.
    bool run_filter_in(const protocol::PacketMeta& meta) const;
    // Records outbound UDP flows in CONNTRACK (whole datagrams and first fragments,
    // the frames that carry ports); always true.
    bool run_filter_out(const protocol::PacketMeta& meta) const;

private:
    SnapshotPtr<const Filters> current_;
};

// One tracked flow as seen from this device: the remote end and the local end.
struct CTuple {
    SocketAddrV4 remote;
    SocketAddrV4 local;

    friend bool operator==(const CTuple&, const CTuple&) = default;
};

// The connection-tracking table: a least-recently-used set of flows behind one lock
// that is held for a single lookup or insert. The lock spins briefly before yielding:
// the hold is a few nanoseconds, and sleeping in the kernel costs far more than that
// when the receive workers and senders collide.
class ConnTrack {
public:
    static constexpr std::size_t kCapacity = 4096;

    ConnTrack() = default;
    ConnTrack(const ConnTrack&) = delete;
    ConnTrack& operator=(const ConnTrack&) = delete;

    // True when the flow is tracked; does not change its recency.
    bool contains(const CTuple& flow) const;
    // Tracks the flow as the most recent one (evicting the least recent when full).
    void insert(const CTuple& flow);
    std::size_t size() const;

private:
    struct Key {
        std::uint32_t remote_ip = 0;
        std::uint32_t local_ip = 0;
        std::uint16_t remote_port = 0;
        std::uint16_t local_port = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::uint64_t operator()(const Key& key) const;
    };
    static Key key_of(const CTuple& flow);

    mutable tbb::spin_mutex mutex_;
    LruSet<Key, KeyHash, kCapacity> flows_;
};

// The process-wide table, shared by all networks and threads; starts empty.
extern ConnTrack CONNTRACK;

}  // namespace tarnwick_core::acl
