/*
 * Decides which IPv4 frames may come in, by an ordered rule list where the first match wins and no
 * match means drop. A frame is first turned into a PacketMeta by parse_ethernet; run_filter_in
 * then looks at its fragment state, lets through replies and TCP segments that open nothing, and
 * asks the rules about the rest. Rule lists come from try_from, which rejects a list with an
 * unreadable address, and set_rules publishes them as immutable objects. Rules belong to one
 * engine, but CONNTRACK is shared, and run_filter_out must record a UDP flow before its replies
 * can pass without a rule.
 */
#include "tarnwick_core/acl.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "logger/logger.hpp"
#include "tarnwick_core/keyed_hash.hpp"
#include "tarnwick_protocol/big_endian.hpp"
#include "acl_log.hpp"

namespace tarnwick_core::acl {

using config::network::AclAction;
using config::network::PortRange;
using ethernet::IPProtocol;
using tarnwick_protocol::get_be;

// The cases are generated from TARNWICK_ACL_ERRORS, so a new error needs only an entry in that
// list. There is no default branch; the return behind the switch covers a value outside the enum.
std::string_view to_string(AclError e) {
    switch (e) {
#define TARNWICK_X(name, text) \
    case AclError::name:       \
        return text;
        TARNWICK_ACL_ERRORS(TARNWICK_X)
#undef TARNWICK_X
    }
    return "unknown acl error";
}

std::string_view name(AclError e) {
    switch (e) {
#define TARNWICK_X(name, text) \
    case AclError::name:       \
        return #name;
        TARNWICK_ACL_ERRORS(TARNWICK_X)
#undef TARNWICK_X
    }
    return "Unknown";
}

std::string SocketAddrV4::to_string() const {
    return fmt::format("{}:{}", ip.to_string(), port);
}

// ---------------------------------------------------------------------------
// Frame classification

namespace protocol {
namespace {

constexpr std::size_t kEthernetHeader = 14;
// 34 bytes: the fields read at fixed offsets (protocol at 23, addresses at 26 and 30) all lie
// below this, so one length check covers them.
constexpr std::size_t kMinIpv4Frame = kEthernetHeader + 20;

// The IPv4 flags/fragment-offset field (bytes 20-21).
constexpr std::uint16_t kMoreFragments = 0x2000;
constexpr std::uint16_t kFragmentOffsetMask = 0x1FFF;

// How many bytes of the transport header the filter reads: the ICMP type, the TCP
// ports and flags, the UDP ports; nothing of other protocols.
std::size_t transport_bytes_read(std::uint8_t protocol) {
    switch (protocol) {
        case 1:
            return 1;
        case 6:
            // The flags are byte 13 of the TCP header, so 14 bytes must be present although the
            // ports end at byte 4.
            return 14;
        case 17:
            return 4;
        default:
            return 0;
    }
}

// The ICMP types that the filter tells apart; every other type is treated as a
// request (8, echo request) and goes through the rules.
std::uint8_t icmp_class(std::uint8_t type) {
    switch (type) {
        case 0:   // echo reply
        case 3:   // destination unreachable
        case 11:  // time exceeded
        case 18:  // address mask reply
            return type;
        default:
            return 8;
    }
}

}  // namespace

std::optional<PacketMeta> PacketMeta::parse_ethernet(std::span<const std::uint8_t> frame) {
    const std::size_t n = frame.size();
    // The order of the tests matters: the Ethernet length is checked before bytes 12 and 13 are
    // read. Anything but EtherType 0x0800 gives no metadata, which is a different answer from a
    // drop and is left to the caller.
    if (n < kEthernetHeader || frame[12] != 0x08 || frame[13] != 0x00 || n < kMinIpv4Frame) {
        return std::nullopt;
    }
    const std::size_t header_words = frame[14] & 0x0F;
    if (header_words < 5)
        return std::nullopt;
    // The header length counts 4-byte words: 0x45 puts the transport header at 14 + 20 = 34, 0x46
    // at 38, and the largest value, 15 words, at 74.
    const std::size_t t = kEthernetHeader + 4 * header_words;  // transport header

    const std::uint8_t number = frame[23];
    PacketMeta meta;
    meta.protocol = IPProtocol::from_number(number);
    meta.src.ip = Ipv4Addr(get_be<std::uint32_t>(frame.data() + 26));
    meta.dst.ip = Ipv4Addr(get_be<std::uint32_t>(frame.data() + 30));

    const std::uint16_t fragment_field = get_be<std::uint16_t>(frame.data() + 20);
    const std::uint16_t offset = fragment_field & kFragmentOffsetMask;  // in 8-byte units
    const bool more = (fragment_field & kMoreFragments) != 0;
    if (offset > 0) {
        // Nothing behind T is a header field here. A TCP piece at 8 bytes overlaps the
        // flags byte (13), so the host's reassembly could turn an ACK into a SYN.
        meta.fragment = number == 6 && offset == 1 ? Fragment::Tiny : Fragment::Later;
        return meta;
    }
    // The end of the bytes that may be read as transport header. For a first fragment with total
    // length 28 in a frame padded to 60 bytes it becomes 14 + 28 = 42, so padding can't pass for
    // TCP flags.
    std::size_t end = n;
    if (more) {
        meta.fragment = Fragment::First;
        // Only the bytes of this fragment count: frame padding is not part of it.
        end = std::min(n, kEthernetHeader + get_be<std::uint16_t>(frame.data() + 16));
    }
    const std::size_t needed = transport_bytes_read(number);
    // With a 20-byte header TCP needs 34 + 14 = 48 bytes and UDP 38. An unfragmented frame that
    // falls short is unclassified; a first fragment is Tiny, which run_filter_in drops. This check
    // also covers the reads in the switch below.
    if (end < t + needed) {
        if (!more)
            return std::nullopt;
        meta.fragment = Fragment::Tiny;  // the missing fields would come in a fragment that passes
        return meta;
    }

    switch (number) {
        case 1:
            meta.icmp_type = icmp_class(frame[t]);
            break;
        case 6:
            meta.src.port = get_be<std::uint16_t>(frame.data() + t);
            meta.dst.port = get_be<std::uint16_t>(frame.data() + t + 2);
            meta.tcp_flags = frame[t + 13];
            break;
        case 17:
            meta.src.port = get_be<std::uint16_t>(frame.data() + t);
            meta.dst.port = get_be<std::uint16_t>(frame.data() + t + 2);
            break;
        default:
            break;
    }
    return meta;
}

}  // namespace protocol

// ---------------------------------------------------------------------------
// Rules

namespace rule {

bool Prefix::matches(const IpAddr& ip) const {
    if (addr.is_v4()) {
        if (!ip.is_v4())
            return false;
        // A length of 0 or beyond the width matches every IPv4 address. Leaving here also keeps
        // the shift below within 0 to 31, since shifting a 32-bit value by 32 is undefined.
        if (mask == 0 || mask > 32)
            return true;
        const std::uint32_t bits = ~std::uint32_t{0} << (32 - mask);
        return ((addr.to_v4().to_uint() ^ ip.to_v4().to_uint()) & bits) == 0;
    }
    if (!ip.is_v6())
        return false;
    if (mask == 0 || mask > 128)
        return true;
    const auto a = addr.to_v6().to_bytes();
    const auto b = ip.to_v6().to_bytes();
    const std::size_t whole = mask / 8;
    if (std::memcmp(a.data(), b.data(), whole) != 0)
        return false;
    const unsigned rest = mask % 8;
    // This return is needed for a length of 128 too: whole is then 16, and a[16] would lie past
    // the end. For a /9, one byte is compared whole and the mask for the next is 0x80.
    if (rest == 0)
        return true;
    const auto bits = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return ((a[whole] ^ b[whole]) & bits) == 0;
}

namespace {

std::optional<IpAddr> parse_ip(std::string_view text) {
    // inet_pton takes only the standard forms (dotted quad without leading zeros,
    // RFC 4291 text for IPv6, no zone index).
    std::array<char, 64> buf{};
    // The text must be shorter than the buffer so that at least one zero byte stays behind the
    // copy: inet_pton needs a terminated string, which a string_view doesn't promise.
    if (text.empty() || text.size() >= buf.size())
        return std::nullopt;
    std::memcpy(buf.data(), text.data(), text.size());
    boost::asio::ip::address_v4::bytes_type v4{};
    if (inet_pton(AF_INET, buf.data(), v4.data()) == 1)
        return IpAddr(Ipv4Addr(v4));
    boost::asio::ip::address_v6::bytes_type v6{};
    if (inet_pton(AF_INET6, buf.data(), v6.data()) == 1)
        return IpAddr(boost::asio::ip::address_v6(v6));
    return std::nullopt;
}

// An unsigned 8-bit decimal with an optional leading "+"; none for anything else.
std::optional<std::uint8_t> parse_u8(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint8_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Trailing characters count as failure as well as overflow, so "8x" and "256" both give none
    // instead of a partial number.
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace

// The result has three states: an error for an unreadable address, an empty optional for "*", and
// otherwise a prefix. A bad length is no error but falls back to 32, for IPv6 addresses too, so
// "fd00::1" covers all of fd00:0::/32.
std::expected<std::optional<Prefix>, AclError> parse_address(std::string_view text) {
    if (text == "*")
        return std::optional<Prefix>{};

    const std::size_t slash = text.find('/');
    const auto ip = parse_ip(text.substr(0, slash));
    if (!ip)
        return std::unexpected(AclError::InvalidAddress);

    std::uint8_t length = 32;
    if (slash != std::string_view::npos) {
        std::string_view piece = text.substr(slash + 1);
        piece = piece.substr(0, piece.find('/'));
        length = parse_u8(piece).value_or(32);
    }
    return std::optional<Prefix>{Prefix{*ip, length}};
}

}  // namespace rule

// ---------------------------------------------------------------------------
// Filters

namespace {

constexpr PortRange kAllPorts{0, 65535};

bool protocol_matches(std::uint8_t rule_protocol, IPProtocol protocol) {
    return rule_protocol == 0 || rule_protocol == protocol.number();
}

bool source_matches(const rule::FilterRule& r, const IpAddr& src) {
    return !r.src || r.src->matches(src);
}

bool allows(const rule::FilterRule& r) {
    return r.action == AclAction::Allow;
}

}  // namespace

std::expected<Filters, AclError> Filters::try_from(std::span<const config::network::AclEntry> entries) {
    std::vector<rule::FilterRule> rules;
    rules.reserve(entries.size());
    for (const auto& entry : entries) {
        auto src = rule::parse_address(entry.source);
        if (!src)
            return std::unexpected(src.error());
        auto dst = rule::parse_address(entry.destination);
        if (!dst)
            return std::unexpected(dst.error());

        const rule::Prefix dst_prefix = dst->value_or(rule::Prefix{IpAddr(Ipv4Addr::any()), 0});
        const auto protocol = static_cast<std::uint8_t>(entry.protocol & 0xFF);
        auto add = [&](PortRange ports) {
            rules.push_back(rule::FilterRule{*src, rule::NetPortRange{dst_prefix, ports}, protocol, entry.action});
        };
        // Rules carry one port range each, so an entry with three ranges becomes three
        // neighbouring rules, which keeps the order of the list.
        if (entry.destination_ports.empty()) {
            add(kAllPorts);
        } else {
            for (const PortRange& ports : entry.destination_ports)
                add(ports);
        }
    }
    return Filters(std::move(rules));
}

namespace {

// Network and mask of a prefix for IPv4 queries; none when it can only match IPv6.
std::optional<std::pair<std::uint32_t, std::uint32_t>> v4_net_mask(const rule::Prefix& p) {
    if (!p.addr.is_v4())
        return std::nullopt;
    if (p.mask == 0 || p.mask > 32)
        return std::pair<std::uint32_t, std::uint32_t>{0, 0};
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - p.mask);
    return std::pair{p.addr.to_v4().to_uint() & mask, mask};
}

}  // namespace

// Builds v4_rules_ as a flat copy of rules_, in the same order, so that IPv4 queries need just XOR
// and AND. A rule with an IPv6 prefix on either side keeps its place but has ipv4 unset and is
// skipped. The two vectors must describe the same list.
Filters::Filters(std::vector<rule::FilterRule> rules) : rules_(std::move(rules)) {
    v4_rules_.reserve(rules_.size());
    for (const auto& r : rules_) {
        V4Rule v;
        v.port_start = r.dst.port.start;
        v.port_end = r.dst.port.end;
        v.protocol = r.protocol;
        v.allow = allows(r);
        const auto src = r.src ? v4_net_mask(*r.src) : std::pair<std::uint32_t, std::uint32_t>{0, 0};
        const auto dst = v4_net_mask(r.dst.ip);
        v.ipv4 = src.has_value() && dst.has_value();
        if (v.ipv4) {
            std::tie(v.src_net, v.src_mask) = *src;
            std::tie(v.dst_net, v.dst_mask) = *dst;
        }
        v4_rules_.push_back(v);
    }
}

// The shared loop of the IPv4 queries: pred sees rules in list order and the first hit gives the
// verdict, even if a later rule says otherwise. Running off the end, as an empty list does, means
// false.
template <typename Pred>
bool Filters::first_v4_match(Pred pred) const {
    for (const V4Rule& r : v4_rules_) {
        if (r.ipv4 && pred(r))
            return r.allow;
    }
    return false;
}

bool Filters::matches_ip(const IpAddr& src, const IpAddr& dst) const {
    if (src.is_v4() && dst.is_v4()) {
        const std::uint32_t s = src.to_v4().to_uint();
        const std::uint32_t d = dst.to_v4().to_uint();
        return first_v4_match([&](const V4Rule& r) {
            return ((s ^ r.src_net) & r.src_mask) == 0 && ((d ^ r.dst_net) & r.dst_mask) == 0;
        });
    }
    for (const auto& r : rules_) {
        if (source_matches(r, src) && r.dst.ip.matches(dst))
            return allows(r);
    }
    return false;
}

// Ports are not looked at, so a rule limited to port 22 still decides here when its addresses and
// protocol fit. A rule protocol of 0 matches any number.
bool Filters::matches_ip_and_protocol(const IpAddr& src, const IpAddr& dst, IPProtocol protocol) const {
    const std::uint8_t number = protocol.number();
    if (src.is_v4() && dst.is_v4()) {
        const std::uint32_t s = src.to_v4().to_uint();
        const std::uint32_t d = dst.to_v4().to_uint();
        return first_v4_match([&](const V4Rule& r) {
            return (r.protocol == 0 || r.protocol == number) && ((s ^ r.src_net) & r.src_mask) == 0 &&
                   ((d ^ r.dst_net) & r.dst_mask) == 0;
        });
    }
    for (const auto& r : rules_) {
        if (protocol_matches(r.protocol, protocol) && source_matches(r, src) && r.dst.ip.matches(dst)) {
            return allows(r);
        }
    }
    return false;
}

// Only the source address is taken from meta; destination and protocol come from the arguments.
// The port range includes both ends.
bool Filters::matches(const protocol::PacketMeta& meta, const SocketAddrV4& dst, IPProtocol protocol) const {
    const std::uint8_t number = protocol.number();
    const std::uint32_t s = meta.src.ip.to_uint();
    const std::uint32_t d = dst.ip.to_uint();
    const std::uint16_t port = dst.port;
    return first_v4_match([&](const V4Rule& r) {
        return (r.protocol == 0 || r.protocol == number) && ((s ^ r.src_net) & r.src_mask) == 0 &&
               ((d ^ r.dst_net) & r.dst_mask) == 0 && r.port_start <= port && port <= r.port_end;
    });
}

namespace {

std::string debug(const rule::Prefix& p) {
    return fmt::format("Prefix {{ addr: {}, mask: {} }}", p.addr.to_string(), p.mask);
}

std::string debug(const rule::FilterRule& r) {
    return fmt::format("FilterRule {{ src: {}, dst: NetPortRange {{ ip: {}, port: {} }}, protocol: {}, action: {} }}",
                       r.src ? fmt::format("Some({})", debug(*r.src)) : std::string("None"), debug(r.dst.ip),
                       config::network::debug(r.dst.port), r.protocol, config::network::to_string(r.action));
}

}  // namespace

std::string Filters::debug() const {
    std::string out = "Filters([";
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += acl::debug(rules_[i]);
    }
    out += "])";
    return out;
}

// ---------------------------------------------------------------------------
// FilterEngine

FilterEngine::FilterEngine() : current_(allow_all()) {}

// One immutable list, built on first use and shared by the engines that start from it.
std::shared_ptr<const Filters> FilterEngine::allow_all() {
    static const auto list = std::make_shared<const Filters>(std::vector<rule::FilterRule>{rule::FilterRule{
        std::nullopt, rule::NetPortRange{rule::Prefix{IpAddr(Ipv4Addr::any()), 0}, kAllPorts}, 0, AclAction::Allow}});
    return list;
}

void FilterEngine::set_rules(Filters filters) {
    // The level is tested first so that the text of the whole list is built only when it is
    // logged. It must be built before the move below empties filters.
    if (kLog.enabled(logger::Level::Trace)) {
        kLog.tracef("new acl rules: {}", filters.debug());
    }
    current_.store(std::make_shared<const Filters>(std::move(filters)));
}

std::shared_ptr<const Filters> FilterEngine::rules() const {
    return current_.load();
}

// The fragment state comes first, because Later and Tiny metadata carries no ports, flags or ICMP
// type to judge by.
bool FilterEngine::run_filter_in(const protocol::PacketMeta& meta) const {
    switch (meta.fragment) {
        case protocol::Fragment::Later:
            return true;  // its datagram is never reassembled unless the first fragment passed
        case protocol::Fragment::Tiny:
            return false;
        case protocol::Fragment::Whole:
        case protocol::Fragment::First:
            break;
    }
    switch (meta.protocol.kind()) {
        case IPProtocol::Kind::ICMPv4: {
            const std::uint8_t type = meta.icmp_type.value_or(8);
            if (type == 0 || type == 3 || type == 11 || type == 18)
                return true;
            return current_.read()->matches_ip(meta.src.ip, meta.dst.ip);
        }
        case IPProtocol::Kind::TCP: {
            const std::uint8_t flags = meta.tcp_flags.value_or(0);
            // 0x02 and 0xC2 count as opening and go to the rules; 0x12, with ACK set, does not and
            // passes.
            const bool opening = (flags & 0x02) != 0 && (flags & 0x10) == 0;  // SYN without ACK
            if (!opening)
                return true;
            return current_.read()->matches(meta, meta.dst, meta.protocol);
        }
        case IPProtocol::Kind::UDP:
            // An inbound source is the remote end. The lookup comes before the rules, so a
            // recorded flow passes even where they would deny it.
            if (CONNTRACK.contains(CTuple{meta.src, meta.dst}))
                return true;
            return current_.read()->matches(meta, meta.dst, meta.protocol);
        default:
            return current_.read()->matches_ip_and_protocol(meta.src.ip, meta.dst.ip, meta.protocol);
    }
}

// Nothing is blocked on the way out; the call matters for what it records. The ends are swapped so
// that the key equals the one a reply will produce. Fragments without ports are left out, since
// they would be recorded with port 0.
bool FilterEngine::run_filter_out(const protocol::PacketMeta& meta) const {
    const bool has_ports = meta.fragment == protocol::Fragment::Whole || meta.fragment == protocol::Fragment::First;
    if (meta.protocol.kind() == IPProtocol::Kind::UDP && has_ports) {
        CONNTRACK.insert(CTuple{meta.dst, meta.src});
    }
    return true;
}

// ---------------------------------------------------------------------------
// Connection tracking

ConnTrack::Key ConnTrack::key_of(const CTuple& flow) {
    return Key{flow.remote.ip.to_uint(), flow.local.ip.to_uint(), flow.remote.port, flow.local.port};
}

// Packs the key without loss into two words, addresses in one and ports in the other, so distinct
// flows differ before hashing.
std::uint64_t ConnTrack::KeyHash::operator()(const Key& key) const {
    const std::uint64_t ips = static_cast<std::uint64_t>(key.remote_ip) << 32 | key.local_ip;
    const std::uint64_t ports = static_cast<std::uint64_t>(key.remote_port) << 16 | key.local_port;
    return detail::keyed_hash(ips, ports, detail::process_hash_key());
}

bool ConnTrack::contains(const CTuple& flow) const {
    // The key is built before the lock is taken, which keeps the time under the spin lock short.
    const Key key = key_of(flow);
    tbb::spin_mutex::scoped_lock lock(mutex_);
    return flows_.contains(key);
}

void ConnTrack::insert(const CTuple& flow) {
    const Key key = key_of(flow);
    tbb::spin_mutex::scoped_lock lock(mutex_);
    flows_.insert(key);
}

std::size_t ConnTrack::size() const {
    tbb::spin_mutex::scoped_lock lock(mutex_);
    return flows_.size();
}

ConnTrack CONNTRACK;

}  // namespace tarnwick_core::acl
