// The ACL filter: frame classification, the address rule and list compilation, the
// inbound/outbound decisions (one case table), rule swapping, and the LRU set behind
// the connection-tracking table.
//
// CONNTRACK is process-wide. Every case here uses flows of its own (no two cases
// share an address pair) and reasons only about flows it recorded itself, so the
// cases hold in any order and in one process or many.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <list>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick_core/acl.hpp"
#include "tarnwick_core/lru_set.hpp"
#include "tarnwick_testing/frames.hpp"

// Counts heap allocations made through operator new in this test program, so that
// the packet path can be shown to allocate nothing.
namespace {
// Atomic because the reader threads of a test may allocate at the same time. Tests compare two
// readings, so the absolute value, which includes start-up and gtest itself, doesn't matter.
std::atomic<long> heap_allocations{0};
}

// Replaces the global operator for the whole program, so allocations inside the filter code linked
// into it are counted too. malloc(0) may return null, which would look like a failure here, hence
// at least one byte is requested.
void* operator new(std::size_t n) {
    heap_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}
// Must be replaced together with operator new: the memory came from malloc, so it has to go back
// through free.
void operator delete(void* p) noexcept {
    std::free(p);
}
// The compiler may call this sized form instead of the plain one, so both need to end in free. The
// size isn't needed.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

namespace frames = tarnwick_testing::frames;
using namespace tarnwick_core::acl;
using frames::Bytes;
using frames::Ipv4Bytes;
using protocol::PacketMeta;
using tarnwick_core::config::network::AclAction;
using tarnwick_core::config::network::AclEntry;
using tarnwick_core::config::network::PortRange;
using tarnwick_core::ethernet::IPProtocol;

// Without ports the entry has an empty range list, which try_from turns into one rule for 0 to
// 65535.
AclEntry entry(std::string src, std::string dst, std::uint32_t protocol, AclAction action,
               std::vector<PortRange> ports = {}) {
    AclEntry e;
    e.source = std::move(src);
    e.destination = std::move(dst);
    e.protocol = protocol;
    e.action = action;
    e.destination_ports = std::move(ports);
    return e;
}

// options_len is in bytes and lengthens the IPv4 header: 4 gives a 24-byte header, 40 the largest
// one of 60 bytes.
frames::Ipv4Frame ip(Ipv4Bytes src, Ipv4Bytes dst, std::size_t options_len = 0) {
    frames::Ipv4Frame f;
    f.src = src;
    f.dst = dst;
    f.options_len = options_len;
    return f;
}

// The source port is fixed at 40000, as the rules compare only the destination port.
Bytes tcp(Ipv4Bytes src, Ipv4Bytes dst, std::uint16_t dport, std::uint8_t flags, std::size_t options_len = 0) {
    return frames::tcp(ip(src, dst, options_len), 40000, dport, flags);
}

Bytes udp(Ipv4Bytes src, std::uint16_t sport, Ipv4Bytes dst, std::uint16_t dport) {
    return frames::udp(ip(src, dst), sport, dport);
}

Bytes icmp(Ipv4Bytes src, Ipv4Bytes dst, std::uint8_t type) {
    return frames::icmp(ip(src, dst), type);
}

// The payload is all zeros and carries no transport header, since the filter reads nothing behind
// the IPv4 header for these protocols.
Bytes other(Ipv4Bytes src, Ipv4Bytes dst, std::uint8_t protocol) {
    const std::vector<std::uint8_t> payload(8, 0);
    return frames::ipv4(ip(src, dst), protocol, payload);
}

Bytes truncated(Bytes frame, std::size_t n) {
    frame.resize(n);
    return frame;
}

// One IPv4 fragment of the datagram in `whole` (a frame from the builders above): the
// transport bytes from 8 * offset on, at most `len` of them, with the total length,
// the fragment offset and the more-fragments flag set as a fragmenting host would.
Bytes fragment(const Bytes& whole, std::uint16_t offset, std::size_t len, bool more) {
    // The header length is read from the frame, so datagrams with options can be cut as well. With
    // a 20-byte header, t is 34, and offset 1 starts copying at byte 42. Both ends are clamped to
    // the frame, so a len beyond the datagram just takes what is left.
    const std::size_t t = 14 + 4 * std::size_t(whole[14] & 0x0F);
    const std::size_t from = std::min(whole.size(), t + 8 * std::size_t(offset));
    const std::size_t to = std::min(whole.size(), from + len);
    // Every fragment repeats the Ethernet and IPv4 headers; only the transport bytes behind them
    // differ.
    Bytes frame(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(t));
    frame.insert(frame.end(), whole.begin() + static_cast<std::ptrdiff_t>(from),
                 whole.begin() + static_cast<std::ptrdiff_t>(to));
    // The total length leaves out the 14 Ethernet bytes. An 8-byte fragment behind a 20-byte
    // header gets 28, and this is the number parse_ethernet uses to tell a first fragment's data
    // from padding.
    const std::size_t total = frame.size() - 14;
    // Written over the whole field, so a don't-fragment bit in the original is cleared. Offset 1
    // with more to come gives 0x2001; offset 125 as the last piece gives 0x007D.
    const std::uint16_t field = static_cast<std::uint16_t>((more ? 0x2000 : 0) | offset);
    frame[16] = static_cast<std::uint8_t>(total >> 8);
    frame[17] = static_cast<std::uint8_t>(total);
    frame[20] = static_cast<std::uint8_t>(field >> 8);
    frame[21] = static_cast<std::uint8_t>(field);
    // The checksum field counts as zero while the sum is computed, and it has to be redone because
    // the length and fragment fields changed.
    frame[24] = frame[25] = 0;
    const std::uint16_t sum = frames::internet_checksum(std::span<const std::uint8_t>(frame).subspan(14, t - 14));
    frame[24] = static_cast<std::uint8_t>(sum >> 8);
    frame[25] = static_cast<std::uint8_t>(sum);
    return frame;
}

// The filler isn't zero on purpose for the checks: a parser that took payload for ports would
// report 0x5a5a, not the 0 that the cases for later fragments expect.
Bytes payload_of(std::size_t n) {
    return Bytes(n, 0x5a);
}

// ---------------------------------------------------------------------------
// Classification

TEST(PacketMeta, ReadsAddressesPortsFlagsAndIcmpClass) {
    // SYN and ECE together are 0x42. The expected value below is the full byte, so the parser must
    // keep the ECN bits and not just the ones that the filter tests.
    auto meta = PacketMeta::parse_ethernet(tcp({10, 0, 0, 5}, {10, 1, 0, 1}, 22, frames::kSyn | frames::kEce));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->src.to_string(), "10.0.0.5:40000");
    EXPECT_EQ(meta->dst.to_string(), "10.1.0.1:22");
    EXPECT_EQ(meta->protocol, IPProtocol::from_number(6));
    EXPECT_EQ(meta->tcp_flags, 0x42);
    EXPECT_EQ(meta->icmp_type, std::nullopt);

    meta = PacketMeta::parse_ethernet(udp({10, 0, 0, 1}, 5353, {10, 0, 0, 2}, 53));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->src.port, 5353);
    EXPECT_EQ(meta->dst.port, 53);
    EXPECT_EQ(meta->tcp_flags, std::nullopt);

    // ICMP types other than 0, 3, 11 and 18 are all read as 8; ports stay 0.
    for (auto [type, want] : {std::pair{0, 0}, {3, 3}, {11, 11}, {18, 18}, {8, 8}, {13, 8}, {5, 8}}) {
        meta = PacketMeta::parse_ethernet(icmp({10, 0, 0, 1}, {10, 0, 0, 2}, type));
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->icmp_type, want) << "type " << type;
        EXPECT_EQ(meta->src.port, 0);
    }

    // Protocol 58 is ICMPv6 even inside IPv4; 0 is Unknown; others carry their number.
    EXPECT_EQ(PacketMeta::parse_ethernet(other({1, 1, 1, 1}, {2, 2, 2, 2}, 58))->protocol.kind(),
              IPProtocol::Kind::ICMPv6);
    EXPECT_EQ(PacketMeta::parse_ethernet(other({1, 1, 1, 1}, {2, 2, 2, 2}, 0))->protocol.kind(),
              IPProtocol::Kind::Unknown);
    meta = PacketMeta::parse_ethernet(other({1, 1, 1, 1}, {2, 2, 2, 2}, 47));
    EXPECT_EQ(meta->protocol.debug(), "Other(47)");
    EXPECT_EQ(meta->dst.port, 0);
}

TEST(PacketMeta, HeaderOptionsShiftTheTransportOffsets) {
    // 24-byte IPv4 header: ports at 38 and 40, TCP flags at 51.
    const Bytes frame = tcp({10, 0, 0, 6}, {10, 1, 0, 1}, 22, frames::kSyn | frames::kAck, 4);
    // These four assertions check the frame builder, not the parser. If the builder put the fields
    // elsewhere, the test would stop here instead of blaming parse_ethernet.
    ASSERT_EQ(frame[14], 0x46);
    ASSERT_EQ(frame[38] << 8 | frame[39], 40000);
    ASSERT_EQ(frame[40] << 8 | frame[41], 22);
    ASSERT_EQ(frame[51], 0x12);
    auto meta = PacketMeta::parse_ethernet(frame);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->src.port, 40000);
    EXPECT_EQ(meta->dst.port, 22);
    EXPECT_EQ(meta->tcp_flags, 0x12);

    // The largest header (60 bytes) with UDP behind it.
    frames::Ipv4Frame big = ip({10, 0, 0, 1}, {10, 0, 0, 2}, 40);
    // With 40 option bytes the UDP header starts at 14 + 60 = 74, the furthest that the 4-bit
    // length field can push it.
    meta = PacketMeta::parse_ethernet(frames::udp(big, 1234, 4321));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->src.port, 1234);
    EXPECT_EQ(meta->dst.port, 4321);
}

// Most lengths here are one byte short of a limit: 13 of 14 for Ethernet, 33 of 34 for IPv4, 34 of
// 35 for ICMP, 47 of 48 for TCP, 37 of 38 for UDP, and 51 of 52 for TCP behind 4 option bytes.
TEST(PacketMeta, FramesTooShortOrNotIpv4AreNotClassified) {
    const Bytes syn = tcp({10, 0, 0, 1}, {10, 0, 0, 2}, 22, frames::kSyn);
    Bytes bad_header_len = syn;
    // The low half of the byte counts 4-byte words: 4 words are 16 bytes, less than the 20 of a
    // header without options. The frame itself is long enough, so only this field can cause the
    // rejection.
    bad_header_len[14] = 0x44;  // header length 16 bytes
    struct Case {
        const char* what;
        Bytes frame;
    } cases[] = {
        {"13 bytes", truncated(syn, 13)},
        {"IPv4 cut inside its header (33 bytes)", truncated(syn, 33)},
        {"ICMP without its type byte (34 bytes)", truncated(icmp({10, 0, 0, 1}, {10, 0, 0, 2}, 8), 34)},
        {"TCP without its flags byte (47 bytes)", truncated(syn, 47)},
        {"TCP of 40 bytes", truncated(syn, 40)},
        {"UDP without both ports (37 bytes)", truncated(udp({10, 0, 0, 1}, 1, {10, 0, 0, 2}, 2), 37)},
        {"TCP behind options, cut before its flags",
         truncated(tcp({10, 0, 0, 1}, {10, 0, 0, 2}, 22, frames::kSyn, 4), 51)},
        {"header length below 5", bad_header_len},
        {"ARP", frames::arp({0x02, 0, 0, 0, 0, 1}, {10, 0, 0, 1}, {10, 0, 0, 2})},
        {"IPv6", frames::ipv6({0x02, 0, 0, 0, 0, 2}, {0x02, 0, 0, 0, 0, 1}, 6, Bytes(20, 0))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PacketMeta::parse_ethernet(c.frame), std::nullopt) << c.what;
    }
    // The shortest classified forms.
    EXPECT_TRUE(PacketMeta::parse_ethernet(truncated(syn, 48)));
    // Behind a 20-byte header ICMP needs 34 + 1 bytes and UDP 34 + 4, while protocol 47 needs
    // nothing beyond the header. With the cases above, this pins each limit from both sides.
    EXPECT_TRUE(PacketMeta::parse_ethernet(truncated(icmp({10, 0, 0, 1}, {10, 0, 0, 2}, 8), 35)));
    EXPECT_TRUE(PacketMeta::parse_ethernet(truncated(udp({10, 0, 0, 1}, 1, {10, 0, 0, 2}, 2), 38)));
    EXPECT_TRUE(PacketMeta::parse_ethernet(truncated(other({10, 0, 0, 1}, {10, 0, 0, 2}, 47), 34)));
}

TEST(PacketMeta, FragmentsAreMarkedAndOnlyFirstOnesCarryPorts) {
    using protocol::Fragment;
    // 64 payload bytes make the TCP datagram 84 bytes long, so the pieces cut below at 0, 8 and 16
    // bytes are full-sized, and the one of 24 bytes holds the complete TCP header.
    const Bytes syn = frames::tcp(ip({10, 0, 0, 1}, {10, 0, 0, 2}), 40000, 22, frames::kSyn, payload_of(64));
    const Bytes dgram = frames::udp(ip({10, 0, 0, 1}, {10, 0, 0, 2}), 5000, 53, payload_of(64));
    struct Case {
        const char* what;
        Bytes frame;
        Fragment fragment;
        std::uint16_t dst_port;
        std::optional<std::uint8_t> flags;
    } cases[] = {
        {"whole (don't-fragment set)", syn, Fragment::Whole, 22, frames::kSyn},
        {"TCP first fragment of 24 bytes", fragment(syn, 0, 24, true), Fragment::First, 22, frames::kSyn},
        {"TCP first fragment of 8 bytes", fragment(syn, 0, 8, true), Fragment::Tiny, 0, std::nullopt},
        {"TCP fragment at 8 bytes", fragment(syn, 1, 16, true), Fragment::Tiny, 0, std::nullopt},
        {"TCP fragment at 16 bytes", fragment(syn, 2, 16, false), Fragment::Later, 0, std::nullopt},
        {"UDP first fragment of 8 bytes", fragment(dgram, 0, 8, true), Fragment::First, 53, std::nullopt},
        {"UDP fragment at 8 bytes", fragment(dgram, 1, 64, false), Fragment::Later, 0, std::nullopt},
        {"padding behind a tiny first fragment is not read",
         [&] {
             // The frame is 42 bytes before padding. Padding it with 0x10 puts an ACK at byte 47,
             // where the flags would be, so a parser that trusted the frame length would see a
             // harmless segment. The total length of 28 ends the data at byte 42, hence Tiny.
             Bytes f = fragment(syn, 0, 8, true);
             f.resize(60, frames::kAck);  // Ethernet minimum
             return f;
         }(),
         Fragment::Tiny, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto meta = PacketMeta::parse_ethernet(c.frame);
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->fragment, c.fragment);
        EXPECT_EQ(meta->dst.port, c.dst_port);
        EXPECT_EQ(meta->tcp_flags, c.flags);
        // Checked in each case, because a fragment repeats the IPv4 header and its addresses are
        // readable even when its ports are not.
        EXPECT_EQ(meta->dst.ip.to_string(), "10.0.0.2");
    }
}

// ---------------------------------------------------------------------------
// Address rule and compilation

TEST(AclAddressRule, ReadsPrefixesLikeTheControlServerWritesThem) {
    // addr and mask are compared only where they apply: both are ignored when ok is false, and
    // mask is ignored for "*", which gives no prefix at all. Rows with a broken length still have
    // ok set, because they fall back to 32 rather than fail.
    struct Case {
        const char* text;
        bool ok;
        std::optional<std::string> addr;  // none: "any"
        int mask;
    } cases[] = {
        {"*", true, std::nullopt, 0},
        {"10.1.2.3", true, "10.1.2.3", 32},
        {"10.1.0.0/16", true, "10.1.0.0", 16},
        {"10.1.2.3/40", true, "10.1.2.3", 40},
        {"10.1.2.3/0", true, "10.1.2.3", 0},
        {"10.1.2.3/+8", true, "10.1.2.3", 8},
        {"10.1.2.3/", true, "10.1.2.3", 32},
        {"10.1.2.3/abc", true, "10.1.2.3", 32},
        {"10.1.2.3/256", true, "10.1.2.3", 32},
        {"10.1.2.3/-1", true, "10.1.2.3", 32},
        {"10.1.2.3/ 8", true, "10.1.2.3", 32},
        {"10.1.2.3/8/24", true, "10.1.2.3", 8},
        {"fd00::1", true, "fd00::1", 32},
        {"fd00::/8", true, "fd00::", 8},
        {"10.1.2", false, {}, 0},
        {"", false, {}, 0},
        {"**", false, {}, 0},
        {"/8", false, {}, 0},
        {" 10.1.2.3", false, {}, 0},
        {"10.1.2.256", false, {}, 0},
        {"fe80::1%eth0", false, {}, 0},
        {"host.example", false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = rule::parse_address(c.text);
        ASSERT_EQ(got.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(to_string(got.error()), "invalid IP address syntax");
            continue;
        }
        ASSERT_EQ(got->has_value(), c.addr.has_value());
        if (c.addr) {
            EXPECT_EQ((*got)->addr.to_string(), *c.addr);
            EXPECT_EQ((*got)->mask, c.mask);
        }
    }
}

TEST(AclAddressRule, PrefixMatchesOnlyItsFamily) {
    auto prefix = [](const char* text) {
        // Two layers are unwrapped, the expected and the optional inside it. The texts passed in
        // must therefore be readable and must not be "*".
        return **rule::parse_address(text);
    };
    auto addr = [](const char* text) {
        return boost::asio::ip::make_address(text);
    };
    struct Case {
        const char* prefix;
        const char* addr;
        bool matches;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3", true},     {"10.1.2.3", "10.1.2.4", false},      {"10.1.0.0/16", "10.1.255.1", true},
        {"10.1.0.0/16", "10.2.0.1", false}, {"10.1.2.3/40", "192.168.0.1", true}, {"10.1.2.3/0", "192.168.0.1", true},
        {"10.1.2.3/31", "10.1.2.2", true},  {"10.1.2.3/31", "10.1.2.1", false},   {"0.0.0.0/0", "::1", false},
        {"10.1.2.3/40", "fd00::1", false},  {"fd00::1", "fd00::ffff", true},      {"fd00::1", "fd01::1", false},
        {"fd00::/9", "fd7f::1", true},      {"fd00::/9", "fd80::1", false},       {"fd00::/200", "2001:db8::1", true},
        {"fd00::/0", "10.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prefix(c.prefix).matches(addr(c.addr)), c.matches) << c.prefix << " vs " << c.addr;
    }
}

// Two entries become four rules: one for the entry without ports and three for the one with three
// ranges. The position of each is checked, since the first match decides and a changed order would
// change verdicts.
TEST(AclCompile, EntriesBecomeRulesInOrder) {
    const std::vector<AclEntry> entries{
        entry("10.0.0.5/32", "*", 0x106, AclAction::Deny),
        entry("*", "10.1.0.0/16", 6, AclAction::Allow, {{22, 22}, {80, 80}, {8000, 8080}}),
    };
    auto filters = Filters::try_from(entries);
    ASSERT_TRUE(filters.has_value());
    const auto& rules = filters->rules();
    ASSERT_EQ(rules.size(), 4u);

    EXPECT_EQ(rules[0].src, (rule::Prefix{boost::asio::ip::make_address("10.0.0.5"), 32}));
    EXPECT_EQ(rules[0].dst.ip, (rule::Prefix{boost::asio::ip::make_address("0.0.0.0"), 0}));
    EXPECT_EQ(rules[0].dst.port, (PortRange{0, 65535}));
    EXPECT_EQ(rules[0].protocol, 6);  // low 8 bits of the entry's protocol
    EXPECT_EQ(rules[0].action, AclAction::Deny);

    // The ranges must come out in the order in which the entry lists them, directly behind the
    // rule of the first entry.
    const PortRange ranges[] = {{22, 22}, {80, 80}, {8000, 8080}};
    for (int i = 0; i < 3; ++i) {
        const auto& r = rules[1 + i];
        EXPECT_EQ(r.src, std::nullopt);
        EXPECT_EQ(r.dst.ip, (rule::Prefix{boost::asio::ip::make_address("10.1.0.0"), 16}));
        EXPECT_EQ(r.dst.port, ranges[i]);
        EXPECT_EQ(r.protocol, 6);
        EXPECT_EQ(r.action, AclAction::Allow);
    }

    // An empty list is a success with zero rules, not an error. Such a list matches nothing, which
    // makes it the strictest one.
    EXPECT_EQ(Filters::try_from(std::vector<AclEntry>{})->rules().size(), 0u);
}

// The bad entry comes second in the first list, so a good rule has already been built when the
// error is met; it must not come back as a partial list. The other list checks that the source
// field is validated as well.
TEST(AclCompile, OneUnreadableAddressRejectsTheWholeList) {
    const std::vector<AclEntry> bad_destination{
        entry("*", "*", 0, AclAction::Allow),
        entry("*", "10.1.2", 0, AclAction::Allow),
    };
    const std::vector<AclEntry> bad_source{entry("10.0.0.256", "*", 0, AclAction::Deny)};
    auto a = Filters::try_from(bad_destination);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), AclError::InvalidAddress);
    EXPECT_EQ(to_string(a.error()), "invalid IP address syntax");
    EXPECT_EQ(name(a.error()), "InvalidAddress");
    EXPECT_FALSE(Filters::try_from(bad_source).has_value());
}

// The text is compared in full because it is the form that set_rules writes to the trace log. The
// prefix prints the address as it was given, fd00::1 with mask 64, and not the masked network.
TEST(AclCompile, DebugForm) {
    EXPECT_EQ(FilterEngine::allow_all()->debug(),
              "Filters([FilterRule { src: None, dst: NetPortRange { ip: Prefix { addr: 0.0.0.0, mask: 0 }, "
              "port: PortRange { start: 0, end: 65535 } }, protocol: 0, action: Allow }])");
    auto f = Filters::try_from(std::vector<AclEntry>{entry("fd00::1/64", "10.0.0.1", 17, AclAction::Deny, {{53, 53}})});
    EXPECT_EQ(f->debug(),
              "Filters([FilterRule { src: Some(Prefix { addr: fd00::1, mask: 64 }), dst: NetPortRange { ip: "
              "Prefix { addr: 10.0.0.1, mask: 32 }, port: PortRange { start: 53, end: 53 } }, protocol: 17, "
              "action: Deny }])");
    // A default-built Filters is the empty list, and other tests use it to drop what opens.
    EXPECT_EQ(Filters().debug(), "Filters([])");
}

// ---------------------------------------------------------------------------
// Decisions: one table of cases, each a rule list and a sequence of frames.

enum class Want { Deliver, Drop, Unclassified };

// Lets gtest print the outcome by name when a comparison fails, instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, Want w) {
    return os << (w == Want::Deliver ? "Deliver" : w == Want::Drop ? "Drop" : "Unclassified");
}

// One action within a case. Which fields count depends on kind: frame for In and Out, want and
// what for In, flows for OtherFlows. The helpers below fill in the rest.
struct Step {
    enum class Kind { In, Out, OtherFlows } kind;
    Bytes frame;
    Want want = Want::Deliver;
    int flows = 0;  // OtherFlows: how many distinct outbound UDP flows to record
    std::string what;
};

Step in(Bytes frame, Want want, std::string what) {
    return {Step::Kind::In, std::move(frame), want, 0, std::move(what)};
}
// An outbound step has no outcome to choose, as run_filter_out returns true for whatever it is
// given; it is there for the flow it records.
Step out(Bytes frame) {
    return {Step::Kind::Out, std::move(frame), Want::Deliver, 0, "outbound"};
}
Step other_flows(int n) {
    return {Step::Kind::OtherFlows, {}, Want::Deliver, n, "other flows"};
}

struct DecisionCase {
    const char* name;
    // Absent and empty differ: absent leaves the engine as constructed, so everything passes,
    // while an empty list is installed and drops what opens.
    std::optional<std::vector<AclEntry>> acl;  // none: the engine's initial allow-all list
    // Run in order on one engine, so an outbound step affects the inbound steps behind it.
    std::vector<Step> steps;
};

// Records n outbound UDP flows that no other step or case uses (100.64.0.0/10).
void record_other_flows(const FilterEngine& engine, int n) {
    // Kept across calls and cases, so that no flow is recorded twice. A repeated flow would only
    // be refreshed and would push nothing out, and the counts around 4096 would no longer hold.
    static std::uint32_t next = 0;
    for (int i = 0; i < n; ++i, ++next) {
        PacketMeta meta;
        meta.protocol = IPProtocol::from_number(17);
        meta.src = SocketAddrV4{Ipv4Addr(0x0A000001), 5000};
        meta.dst = SocketAddrV4{Ipv4Addr(0x64400000 | (next >> 8)), static_cast<std::uint16_t>(1000 + (next & 0xFF))};
        EXPECT_TRUE(engine.run_filter_out(meta));
    }
}

// Short forms that keep each step of the table on one line.
constexpr auto D = Want::Deliver;
constexpr auto X = Want::Drop;
constexpr auto U = Want::Unclassified;
constexpr std::uint8_t SYN = frames::kSyn;
constexpr std::uint8_t ACK = frames::kAck;

// Each case states a rule list and what becomes of a series of frames. Parsing, deciding and
// connection tracking run together here, so a wrong offset or a swapped address pair shows up as a
// wrong verdict. Denied and allowed frames mostly stand side by side and differ in one field,
// which points to the field at fault.
TEST(AclDecision, CaseTable) {
    // Converts to an optional that holds an empty list. It is not the same as std::nullopt, which
    // the first case uses for allow-all.
    const std::vector<AclEntry> none;
    // Some numbers in the table: 0xC2 is SYN with both ECN bits and has no ACK, so it opens. A
    // recorded flow and 4095 newer ones fill the 4096 places of the flow table; one more displaces
    // the oldest. The fragmented UDP reply has 8 + 1400 bytes: the first piece carries 1000, so
    // the second starts at offset 1000 / 8 = 125 and holds the other 408.
    const std::vector<DecisionCase> cases{
        {"allow-all passes every IPv4 frame",
         std::nullopt,
         {
             in(tcp({10, 9, 0, 1}, {10, 9, 0, 2}, 22, SYN), D, "TCP SYN"),
             in(udp({10, 9, 0, 1}, 9, {10, 9, 0, 2}, 53), D, "untracked UDP"),
             in(icmp({10, 9, 0, 1}, {10, 9, 0, 2}, 8), D, "echo request"),
             in(other({10, 9, 0, 1}, {10, 9, 0, 2}, frames::kProtoGre), D, "GRE"),
             in(other({10, 9, 0, 1}, {10, 9, 0, 2}, 0), D, "protocol 0"),
         }},
        {"empty list drops what opens, passes the rest",
         none,
         {
             in(tcp({10, 8, 0, 1}, {10, 8, 0, 2}, 22, SYN), X, "TCP SYN"),
             in(tcp({10, 8, 0, 1}, {10, 8, 0, 2}, 22, SYN | frames::kFin), X, "SYN|FIN still opens"),
             in(udp({10, 8, 0, 1}, 9, {10, 8, 0, 2}, 53), X, "untracked UDP"),
             in(icmp({10, 8, 0, 1}, {10, 8, 0, 2}, 8), X, "echo request"),
             in(icmp({10, 8, 0, 1}, {10, 8, 0, 2}, 13), X, "timestamp request counts as a request"),
             in(other({10, 8, 0, 1}, {10, 8, 0, 2}, frames::kProtoGre), X, "GRE"),
             in(other({10, 8, 0, 1}, {10, 8, 0, 2}, 58), X, "ICMPv6 number inside IPv4"),
             in(icmp({10, 8, 0, 1}, {10, 8, 0, 2}, 0), D, "echo reply"),
             in(icmp({10, 8, 0, 1}, {10, 8, 0, 2}, 3), D, "unreachable"),
             in(icmp({10, 8, 0, 1}, {10, 8, 0, 2}, 11), D, "time exceeded"),
             in(icmp({10, 8, 0, 1}, {10, 8, 0, 2}, 18), D, "address mask reply"),
             in(tcp({10, 8, 0, 1}, {10, 8, 0, 2}, 22, ACK), D, "plain ACK"),
             in(tcp({10, 8, 0, 1}, {10, 8, 0, 2}, 22, frames::kFin | ACK), D, "FIN"),
             in(tcp({10, 8, 0, 1}, {10, 8, 0, 2}, 22, frames::kRst), D, "RST"),
             in(frames::arp({0x02, 0, 0, 0, 0, 1}, {10, 8, 0, 1}, {10, 8, 0, 2}), U, "ARP"),
             in(frames::ipv6({0x02, 0, 0, 0, 0, 2}, {0x02, 0, 0, 0, 0, 1}, 17, Bytes(8, 0)), U, "IPv6"),
         }},
        {"SYN|ACK passes unchecked, SYN with ECN bits is checked like SYN",
         std::vector<AclEntry>{entry("*", "10.7.0.2", 6, AclAction::Allow, {{22, 22}})},
         {
             in(tcp({10, 7, 0, 1}, {10, 7, 0, 2}, 80, SYN | ACK), D, "0x12 to a closed port"),
             in(tcp({10, 7, 0, 1}, {10, 7, 0, 2}, 80, 0xC2), X, "0xC2 to a closed port"),
             in(tcp({10, 7, 0, 1}, {10, 7, 0, 2}, 80, SYN), X, "0x02 to a closed port"),
             in(tcp({10, 7, 0, 1}, {10, 7, 0, 2}, 22, 0xC2), D, "0xC2 to the open port"),
             in(tcp({10, 7, 0, 1}, {10, 7, 0, 2}, 22, SYN), D, "0x02 to the open port"),
         }},
        {"first matching rule decides",
         std::vector<AclEntry>{entry("10.0.0.5/32", "*", 0, AclAction::Deny),
                               entry("*", "10.1.0.0/16", 0, AclAction::Allow, {{22, 22}})},
         {
             in(tcp({10, 0, 0, 5}, {10, 1, 0, 1}, 22, SYN), X, "10.0.0.5 hits the deny first"),
             in(tcp({10, 0, 0, 6}, {10, 1, 0, 1}, 22, SYN), D, "10.0.0.6 to port 22"),
             in(tcp({10, 0, 0, 6}, {10, 1, 0, 1}, 80, SYN), X, "10.0.0.6 to port 80: no rule"),
             in(tcp({10, 0, 0, 6}, {10, 2, 0, 1}, 22, SYN), X, "outside 10.1.0.0/16"),
             in(udp({10, 0, 0, 6}, 22, {10, 1, 0, 1}, 23), X, "source port is never compared"),
             in(udp({10, 0, 0, 6}, 23, {10, 1, 0, 1}, 22), D, "UDP to port 22"),
         }},
        {"ICMP is matched by addresses alone",
         std::vector<AclEntry>{entry("10.6.0.5/32", "*", 6, AclAction::Deny), entry("*", "*", 0, AclAction::Allow)},
         {
             in(icmp({10, 6, 0, 5}, {10, 6, 0, 9}, 8), X, "echo request from 10.6.0.5"),
             in(icmp({10, 6, 0, 5}, {10, 6, 0, 9}, 0), D, "echo reply from 10.6.0.5"),
             in(icmp({10, 6, 0, 6}, {10, 6, 0, 9}, 8), D, "echo request from 10.6.0.6"),
             in(tcp({10, 6, 0, 5}, {10, 6, 0, 9}, 22, SYN), X, "TCP from 10.6.0.5"),
             in(udp({10, 6, 0, 5}, 1, {10, 6, 0, 9}, 2), D, "UDP skips the TCP rule"),
             in(other({10, 6, 0, 5}, {10, 6, 0, 9}, frames::kProtoGre), D, "GRE skips the TCP rule"),
         }},
        {"other protocols match by number; Unknown only matches protocol 0",
         std::vector<AclEntry>{entry("*", "*", frames::kProtoGre, AclAction::Allow),
                               entry("10.5.0.1", "*", 0, AclAction::Allow)},
         {
             in(other({10, 5, 0, 2}, {10, 5, 0, 9}, frames::kProtoGre), D, "GRE"),
             in(other({10, 5, 0, 2}, {10, 5, 0, 9}, 50), X, "ESP"),
             in(other({10, 5, 0, 2}, {10, 5, 0, 9}, 0), X, "protocol 0 from 10.5.0.2"),
             in(other({10, 5, 0, 1}, {10, 5, 0, 9}, 0), D, "protocol 0 from 10.5.0.1"),
         }},
        {"UDP reply to a recorded flow passes until 4096 newer flows displace it",
         none,
         {
             in(udp({198, 18, 0, 1}, 53, {10, 4, 0, 1}, 5000), X, "reply before anything was sent"),
             out(udp({10, 4, 0, 1}, 5000, {198, 18, 0, 1}, 53)),
             in(udp({198, 18, 0, 1}, 53, {10, 4, 0, 1}, 5000), D, "reply"),
             in(udp({198, 18, 0, 1}, 54, {10, 4, 0, 1}, 5000), X, "other remote port"),
             in(udp({198, 18, 0, 2}, 53, {10, 4, 0, 1}, 5000), X, "other remote address"),
             in(udp({198, 18, 0, 1}, 53, {10, 4, 0, 1}, 5001), X, "other local port"),
             in(udp({10, 4, 0, 1}, 5000, {198, 18, 0, 1}, 53), X, "the sent direction itself"),
             other_flows(4095),
             in(udp({198, 18, 0, 1}, 53, {10, 4, 0, 1}, 5000), D, "4095 newer flows: still tracked"),
             other_flows(1),
             in(udp({198, 18, 0, 1}, 53, {10, 4, 0, 1}, 5000), X, "4096 newer flows: forgotten"),
         }},
        {"sending again refreshes a flow; receiving does not",
         none,
         {
             out(udp({10, 3, 0, 1}, 6000, {198, 18, 1, 1}, 123)),
             other_flows(4000),
             out(udp({10, 3, 0, 1}, 6000, {198, 18, 1, 1}, 123)),
             other_flows(4095),
             in(udp({198, 18, 1, 1}, 123, {10, 3, 0, 1}, 6000), D, "refreshed by the second send"),
             other_flows(1),
             in(udp({198, 18, 1, 1}, 123, {10, 3, 0, 1}, 6000), X, "the reply did not refresh it"),
         }},
        {"three port ranges, three rules",
         std::vector<AclEntry>{entry("*", "10.2.0.0/16", 6, AclAction::Allow, {{22, 22}, {80, 80}, {8000, 8080}})},
         {
             in(tcp({10, 2, 9, 9}, {10, 2, 0, 1}, 22, SYN), D, "22"),
             in(tcp({10, 2, 9, 9}, {10, 2, 0, 1}, 80, SYN), D, "80"),
             in(tcp({10, 2, 9, 9}, {10, 2, 0, 1}, 8000, SYN), D, "8000"),
             in(tcp({10, 2, 9, 9}, {10, 2, 0, 1}, 8080, SYN), D, "8080"),
             in(tcp({10, 2, 9, 9}, {10, 2, 0, 1}, 23, SYN), X, "23"),
             in(tcp({10, 2, 9, 9}, {10, 2, 0, 1}, 7999, SYN), X, "7999"),
             in(tcp({10, 2, 9, 9}, {10, 2, 0, 1}, 8081, SYN), X, "8081"),
         }},
        {"IPv4 options shift the offsets",
         std::vector<AclEntry>{entry("*", "*", 6, AclAction::Allow, {{22, 22}})},
         {
             in(tcp({10, 1, 9, 1}, {10, 1, 9, 2}, 22, SYN, 4), D, "SYN to 22 behind 4 option bytes"),
             in(tcp({10, 1, 9, 1}, {10, 1, 9, 2}, 80, SYN, 4), X, "SYN to 80 behind 4 option bytes"),
             in(tcp({10, 1, 9, 1}, {10, 1, 9, 2}, 80, SYN | ACK, 4), D, "SYN|ACK behind 4 option bytes"),
             in(tcp({10, 1, 9, 1}, {10, 1, 9, 2}, 80, SYN, 40), X, "SYN to 80 behind 40 option bytes"),
         }},
        {"destination prefixes: /32 by default, beyond the width or /0 is everything",
         std::vector<AclEntry>{entry("*", "10.11.2.3", 17, AclAction::Allow),
                               entry("*", "10.11.2.3/40", 6, AclAction::Allow),
                               entry("*", "fd00::1", 0, AclAction::Allow)},
         {
             in(udp({10, 11, 0, 1}, 1, {10, 11, 2, 3}, 9), D, "UDP to 10.11.2.3"),
             in(udp({10, 11, 0, 1}, 1, {10, 11, 2, 4}, 9), X, "UDP to 10.11.2.4"),
             in(tcp({10, 11, 0, 1}, {172, 16, 0, 1}, 9, SYN), D, "TCP anywhere"),
             in(icmp({10, 11, 0, 1}, {172, 16, 0, 1}, 8), D, "ICMP ignores the TCP rule's protocol"),
             in(other({10, 11, 0, 1}, {172, 16, 0, 1}, frames::kProtoGre), X, "an IPv6 prefix never matches IPv4"),
         }},
        {"a SYN to a denied port in two tiny fragments is dropped",
         std::vector<AclEntry>{entry("*", "*", 6, AclAction::Allow, {{22, 22}})},
         {
             in(fragment(tcp({10, 16, 0, 1}, {10, 16, 0, 2}, 80, SYN), 0, 8, true), X, "8 bytes: ports only"),
             in(fragment(tcp({10, 16, 0, 1}, {10, 16, 0, 2}, 80, SYN), 1, 12, false), X, "the rest, flags included"),
             in(fragment(tcp({10, 16, 0, 1}, {10, 16, 0, 2}, 22, SYN), 0, 8, true), X, "tiny even to the open port"),
         }},
        {"the first fragment decides; later fragments pass",
         std::vector<AclEntry>{entry("*", "*", 6, AclAction::Allow, {{22, 22}})},
         {
             in(fragment(frames::tcp(ip({10, 17, 0, 1}, {10, 17, 0, 2}), 1, 80, SYN, payload_of(64)), 0, 24, true), X,
                "first fragment of a SYN to port 80"),
             in(fragment(frames::tcp(ip({10, 17, 0, 1}, {10, 17, 0, 2}), 1, 22, SYN, payload_of(64)), 0, 24, true), D,
                "first fragment of a SYN to port 22"),
             in(fragment(frames::tcp(ip({10, 17, 0, 1}, {10, 17, 0, 2}), 1, 22, SYN, payload_of(64)), 3, 64, false), D,
                "its later fragment"),
             in(fragment(frames::udp(ip({10, 17, 0, 1}, {10, 17, 0, 2}), 1, 53, payload_of(64)), 0, 16, true), X,
                "first fragment of untracked UDP"),
             in(fragment(other({10, 17, 0, 1}, {10, 17, 0, 2}, frames::kProtoGre), 1, 8, false), D,
                "later GRE fragment"),
         }},
        {"later fragments of a tracked UDP reply are delivered",
         none,
         {
             out(udp({10, 18, 0, 1}, 7000, {198, 18, 18, 1}, 53)),
             in(fragment(frames::udp(ip({198, 18, 18, 1}, {10, 18, 0, 1}), 53, 7000, payload_of(1400)), 0, 1000, true),
                D, "first fragment"),
             in(fragment(frames::udp(ip({198, 18, 18, 1}, {10, 18, 0, 1}), 53, 7000, payload_of(1400)), 125, 408,
                         false),
                D, "last fragment: payload bytes are not ports"),
             in(fragment(frames::udp(ip({198, 18, 18, 2}, {10, 18, 0, 1}), 53, 7000, payload_of(1400)), 0, 1000, true),
                X, "first fragment from an untracked address"),
         }},
        {"frames too short to classify are delivered",
         none,
         {
             in(truncated(icmp({10, 12, 0, 1}, {10, 12, 0, 2}, 8), 34), U, "34-byte ICMP"),
             in(truncated(tcp({10, 12, 0, 1}, {10, 12, 0, 2}, 22, SYN), 40), U, "40-byte TCP"),
             in(truncated(udp({10, 12, 0, 1}, 1, {10, 12, 0, 2}, 2), 37), U, "37-byte UDP"),
             in(truncated(tcp({10, 12, 0, 1}, {10, 12, 0, 2}, 22, SYN), 13), U, "13 bytes"),
         }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine per case, so no rules carry over. The flow table isn't reset by this, which
        // is why the cases need addresses of their own.
        FilterEngine engine;
        if (c.acl) {
            auto filters = Filters::try_from(*c.acl);
            // An assertion, because the next line dereferences the result; it ends the whole test
            // and not just this case.
            ASSERT_TRUE(filters.has_value());
            engine.set_rules(std::move(*filters));
        }
        for (const auto& step : c.steps) {
            switch (step.kind) {
                case Step::Kind::OtherFlows:
                    record_other_flows(engine, step.flows);
                    break;
                case Step::Kind::Out: {
                    auto meta = PacketMeta::parse_ethernet(step.frame);
                    // An outbound frame has to classify: a builder mistake here would record no
                    // flow and would surface only later, as a puzzling drop of the reply.
                    ASSERT_TRUE(meta);
                    EXPECT_TRUE(engine.run_filter_out(*meta));
                    break;
                }
                case Step::Kind::In: {
                    // As the receive pipeline does: unclassified frames are delivered.
                    auto meta = PacketMeta::parse_ethernet(step.frame);
                    // The missing metadata is tested first, since run_filter_in needs a value.
                    // Keeping Unclassified apart from Deliver shows that such a frame passed
                    // because it couldn't be read and not because a rule let it.
                    const Want got = !meta                         ? Want::Unclassified
                                     : engine.run_filter_in(*meta) ? Want::Deliver
                                                                   : Want::Drop;
                    EXPECT_EQ(got, step.want) << step.what;
                    break;
                }
            }
        }
    }
}

TEST(AclDecision, MatchOperationsOnTheirOwn) {
    auto filters = *Filters::try_from(std::vector<AclEntry>{
        entry("10.0.0.5/32", "*", 6, AclAction::Deny),
        entry("*", "10.1.0.0/16", 17, AclAction::Allow, {{53, 53}}),
    });
    const IpAddr a5 = boost::asio::ip::make_address("10.0.0.5");
    const IpAddr a6 = boost::asio::ip::make_address("10.0.0.6");
    const IpAddr d = boost::asio::ip::make_address("10.1.0.1");
    const auto tcp_p = IPProtocol::from_number(6);
    const auto udp_p = IPProtocol::from_number(17);

    EXPECT_FALSE(filters.matches_ip(a5, d));  // first rule, protocol ignored
    EXPECT_TRUE(filters.matches_ip(a6, d));   // second rule, ports ignored
    EXPECT_FALSE(filters.matches_ip(a6, boost::asio::ip::make_address("10.2.0.1")));

    EXPECT_FALSE(filters.matches_ip_and_protocol(a5, d, tcp_p));
    EXPECT_TRUE(filters.matches_ip_and_protocol(a5, d, udp_p));
    // Protocol 0 is a wildcard only in a rule. In a query it is an ordinary number that neither 6
    // nor 17 equals, so no rule matches.
    EXPECT_FALSE(filters.matches_ip_and_protocol(a6, d, IPProtocol::from_number(0)));

    // Only the source is filled in, because matches takes the destination and the protocol as
    // arguments and doesn't read them from meta.
    PacketMeta meta;
    meta.src = SocketAddrV4{a6.to_v4(), 53};
    EXPECT_TRUE(filters.matches(meta, SocketAddrV4{d.to_v4(), 53}, udp_p));
    EXPECT_FALSE(filters.matches(meta, SocketAddrV4{d.to_v4(), 54}, udp_p));
    EXPECT_FALSE(filters.matches(meta, SocketAddrV4{d.to_v4(), 53}, tcp_p));

    // With no rules there is no match, and no match means false.
    EXPECT_FALSE(Filters().matches_ip(a6, d));

    // IPv6 addresses only meet IPv6 prefixes.
    auto v6 = *Filters::try_from(std::vector<AclEntry>{
        entry("*", "*", 0, AclAction::Deny),
        entry("fd00::/16", "fd01::/16", 0, AclAction::Allow),
    });
    const IpAddr s6 = boost::asio::ip::make_address("fd00::1");
    EXPECT_TRUE(v6.matches_ip(s6, boost::asio::ip::make_address("fd01::9")));
    EXPECT_FALSE(v6.matches_ip(s6, boost::asio::ip::make_address("fd02::9")));
    EXPECT_FALSE(v6.matches_ip(s6, d));  // no rule for IPv6 to IPv4
    EXPECT_FALSE(v6.matches_ip(a6, d));  // the deny: "*" destination is 0.0.0.0/0
    EXPECT_TRUE(v6.matches_ip_and_protocol(s6, boost::asio::ip::make_address("fd01::9"), tcp_p));
}

// Every match operation must agree with the rule-by-rule reading of the list:
// first rule whose prefixes (and protocol and port) match, Allow -> true.
TEST(AclDecision, MatchOperationsAgreeWithTheRuleByRuleReading) {
    // Several entries say the same thing in different ways: the two /31 prefixes name one network,
    // and /0 and /33 both cover all of IPv4, as "*" does. The IPv6 prefix makes rules that the
    // IPv4 queries must skip without disturbing the order of the others.
    const char* prefixes[] = {"*",           "10.0.0.0/8", "10.1.0.0/16", "10.1.2.3",     "10.1.2.3/31",
                              "10.1.2.2/31", "10.1.2.3/0", "10.1.2.3/33", "10.128.0.0/9", "192.168.1.0/24",
                              "fd00::/8"};
    const std::uint32_t addrs[] = {0x0A010203, 0x0A010202, 0x0A010201, 0x0A800001,
                                   0x0A7FFFFF, 0xC0A80101, 0xC0A80201, 0x0B000001};
    const std::uint32_t protocols[] = {0, 1, 6, 17, 47};
    // The fixed seed makes a run repeatable, so a failing list turns up again in the next run.
    std::mt19937 rng(4242);
    auto pick = [&rng](const auto& arr) {
        return arr[rng() % std::size(arr)];
    };

    for (int list = 0; list < 200; ++list) {
        std::vector<AclEntry> entries;
        const int n = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) {
            // Ranges start at 0 to 99 and reach 148 at most, while the queries use ports 0 to 159.
            // So the queries fall below, inside and above the ranges, and some lie beyond every
            // one of them.
            const std::uint16_t lo = static_cast<std::uint16_t>(rng() % 100);
            entries.push_back(entry(pick(prefixes), pick(prefixes), pick(protocols),
                                    rng() % 2 ? AclAction::Allow : AclAction::Deny,
                                    {{lo, static_cast<std::uint16_t>(lo + rng() % 50)}}));
        }
        const Filters filters = *Filters::try_from(entries);
        for (int q = 0; q < 50; ++q) {
            const Ipv4Addr src(pick(addrs));
            const Ipv4Addr dst(pick(addrs));
            const auto proto = IPProtocol::from_number(static_cast<std::uint8_t>(pick(protocols)));
            const auto port = static_cast<std::uint16_t>(rng() % 160);
            // The expected answers for the three operations. Each is set once, by the first rule
            // that fits it, and one that stays empty stands for no match and is read as false.
            std::optional<bool> by_ip, by_proto, by_all;
            for (const auto& r : filters.rules()) {
                // Uses Prefix::matches on the original rules, whereas the operations under test
                // run on the flat IPv4 copy. An error in building that copy would show as a
                // disagreement between the two.
                const bool ips = (!r.src || r.src->matches(IpAddr(src))) && r.dst.ip.matches(IpAddr(dst));
                const bool proto_ok = r.protocol == 0 || r.protocol == proto.number();
                const bool port_ok = r.dst.port.start <= port && port <= r.dst.port.end;
                const bool allow = r.action == AclAction::Allow;
                // The loop goes on after a hit, because the three answers may come from different
                // rules: one with the wrong port settles by_ip and by_proto but leaves by_all
                // open.
                if (!by_ip && ips)
                    by_ip = allow;
                if (!by_proto && ips && proto_ok)
                    by_proto = allow;
                if (!by_all && ips && proto_ok && port_ok)
                    by_all = allow;
            }
            PacketMeta meta;
            // The source port 7 has no part in the result; only the address is compared.
            meta.src = SocketAddrV4{src, 7};
            ASSERT_EQ(filters.matches_ip(IpAddr(src), IpAddr(dst)), by_ip.value_or(false)) << filters.debug();
            ASSERT_EQ(filters.matches_ip_and_protocol(IpAddr(src), IpAddr(dst), proto), by_proto.value_or(false))
                << filters.debug();
            ASSERT_EQ(filters.matches(meta, SocketAddrV4{dst, port}, proto), by_all.value_or(false)) << filters.debug();
        }
    }
}

// ---------------------------------------------------------------------------
// Rule swapping

TEST(FilterEngine, SetRulesTakesEffectOnTheNextFrameOfEveryEngine) {
    const auto syn = *PacketMeta::parse_ethernet(tcp({10, 13, 0, 1}, {10, 13, 0, 2}, 22, SYN));
    // Two engines living at the same time show that the rules belong to the engine and aren't
    // shared by all users in a thread.
    FilterEngine a;
    FilterEngine b;
    // Compares the contents of the lists, so it holds whether or not the engine returns the very
    // same object.
    EXPECT_EQ(*a.rules(), *FilterEngine::allow_all());
    EXPECT_TRUE(a.run_filter_in(syn));
    EXPECT_TRUE(b.run_filter_in(syn));

    a.set_rules(Filters());
    // The same thread has already filtered with the old list, so a snapshot kept from that call
    // would still let this frame through.
    EXPECT_FALSE(a.run_filter_in(syn));
    EXPECT_TRUE(b.run_filter_in(syn));  // one engine's swap leaves the other alone
    EXPECT_FALSE(a.run_filter_in(syn));

    a.set_rules(*Filters::try_from(std::vector<AclEntry>{entry("*", "*", 0, AclAction::Allow)}));
    EXPECT_TRUE(a.run_filter_in(syn));

    // A new engine that may reuse a dead engine's storage starts from allow-all.
    for (int i = 0; i < 3; ++i) {
        // Each engine is destroyed at the end of its round, after a denying list was installed. If
        // a later one lands at the same address, a snapshot remembered by address alone would make
        // this first check fail.
        auto denying = std::make_unique<FilterEngine>();
        EXPECT_TRUE(denying->run_filter_in(syn));
        denying->set_rules(Filters());
        EXPECT_FALSE(denying->run_filter_in(syn));
    }
}

// Readers filter while the rules are swapped under them: no list may be freed while
// a reader uses it (the sanitizers watch), and once the last swap is visible every
// reader decides by the last list, not by a snapshot cached from before.
TEST(FilterEngine, ReadersFollowSwapsWhileFiltering) {
    FilterEngine engine;
    // Passed by value in the loop below, so every swap publishes a fresh copy, and the list before
    // it can be freed once no reader holds it.
    const auto allow22 = *Filters::try_from(std::vector<AclEntry>{entry("*", "*", 6, AclAction::Allow, {{22, 22}})});
    const auto allow80 = *Filters::try_from(std::vector<AclEntry>{entry("*", "*", 6, AclAction::Allow, {{80, 80}})});
    const auto syn22 = *PacketMeta::parse_ethernet(tcp({10, 14, 0, 1}, {10, 14, 0, 2}, 22, SYN));
    const auto syn80 = *PacketMeta::parse_ethernet(tcp({10, 14, 0, 1}, {10, 14, 0, 2}, 80, SYN));
    // The opposite of the final list. A reader stuck on any allow80 list would report false and
    // true at the end, the reverse of what is expected.
    engine.set_rules(allow80);

    constexpr int kReaders = 3;
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    // One element for each reader, sized in advance so that the threads write to separate places
    // without a lock. They are read only after the joins.
    std::vector<std::pair<bool, bool>> last(kReaders);
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] {
            started.fetch_add(1);
            // The bound limits how much a reader filters. A reader that reaches it waits for stop
            // instead of returning, so its last two queries still come after the final swap.
            for (int i = 0; i < 1000000 && !stop.load(); ++i) {
                (void)engine.run_filter_in(syn22);
                (void)engine.run_filter_in(syn80);
            }
            while (!stop.load())
                std::this_thread::yield();  // the writer always finishes
            // Stop is set after the last set_rules call, so a reader that has seen it must also
            // see the last list.
            last[t] = {engine.run_filter_in(syn22), engine.run_filter_in(syn80)};
        });
    }
    // Waits until all the readers are running, so that the swaps overlap with filtering and aren't
    // over before it starts.
    while (started.load() < kReaders)
        std::this_thread::yield();
    // The last i is 1999, which is odd, so the final list allows port 22 only.
    for (int i = 0; i < 2000; ++i)
        engine.set_rules(i % 2 ? allow22 : allow80);  // ends with allow22
    stop = true;
    for (auto& r : readers)
        r.join();
    for (int t = 0; t < kReaders; ++t) {
        EXPECT_EQ(last[t], std::make_pair(true, false)) << "reader " << t;
    }
}

// The first two IPv4 entries here and the IPv6 one make a list in which an echo request is denied,
// a port is allowed and a rule is skipped, so different ends of the matching loop are reached.
TEST(FilterEngine, ClassifyingAndDecidingAllocatesNothing) {
    FilterEngine engine;
    engine.set_rules(*Filters::try_from(std::vector<AclEntry>{
        entry("10.15.0.5", "*", 0, AclAction::Deny),
        entry("*", "10.15.0.0/16", 6, AclAction::Allow, {{22, 22}, {80, 80}}),
        entry("*", "fd00::/8", 0, AclAction::Allow),
    }));
    const std::vector<Bytes> inbound{
        tcp({10, 15, 0, 1}, {10, 15, 0, 2}, 22, SYN),
        tcp({10, 15, 0, 1}, {10, 15, 0, 2}, 443, SYN),
        tcp({10, 15, 0, 1}, {10, 15, 0, 2}, 443, ACK, 8),
        udp({198, 18, 15, 1}, 53, {10, 15, 0, 1}, 7000),
        udp({198, 18, 15, 2}, 53, {10, 15, 0, 1}, 7000),
        icmp({10, 15, 0, 5}, {10, 15, 0, 1}, 8),
        icmp({10, 15, 0, 5}, {10, 15, 0, 1}, 0),
        other({10, 15, 0, 6}, {10, 15, 0, 1}, frames::kProtoGre),
        frames::arp({0x02, 0, 0, 0, 0, 1}, {10, 15, 0, 1}, {10, 15, 0, 2}),
        truncated(tcp({10, 15, 0, 1}, {10, 15, 0, 2}, 22, SYN), 40),
    };
    // The mirror image of the first UDP frame above, so the flow it records lets that one through;
    // the other has a different source address and stays untracked.
    const Bytes outbound = udp({10, 15, 0, 1}, 7000, {198, 18, 15, 1}, 53);

    auto run = [&] {
        int delivered = 0;
        for (int round = 0; round < 100; ++round) {
            // Comes first in each round, so the UDP reply finds its flow even in the very first
            // round. In later rounds the insert refreshes a flow that is already known, and that
            // must not allocate either.
            if (auto meta = PacketMeta::parse_ethernet(outbound))
                engine.run_filter_out(*meta);
            for (const auto& frame : inbound) {
                auto meta = PacketMeta::parse_ethernet(frame);
                // The bool adds 0 or 1. Missing metadata ends the expression early, so the
                // dereference happens only when there is a value.
                delivered += !meta || engine.run_filter_in(*meta);
            }
        }
        return delivered;
    };
    const int warm = run();  // first use of the thread's snapshot cache and of CONNTRACK
    // Nothing but run stands between the two readings of the counter; a gtest check in between
    // could allocate and spoil the difference.
    const long before = heap_allocations.load();
    const int delivered = run();
    EXPECT_EQ(heap_allocations.load() - before, 0);
    // The second run must come to the same verdicts, which shows that it did the same work as the
    // first.
    EXPECT_EQ(delivered, warm);
}

// ---------------------------------------------------------------------------
// The LRU set behind CONNTRACK, checked against a plain list model. A tiny capacity
// and a hash with many collisions exercise probing, eviction and backward shifts.

struct CollidingHash {
    // Sends the 24 keys of the test to 5 hash values: 0, 5, 10, 15 and 20 all collide. Keys then
    // have to be found by probing past others.
    std::uint64_t operator()(std::uint32_t k) const { return k % 5; }
};

// Performs each operation on the set and on a plain list, and compares both after every step. A
// difference thus shows at the operation that caused it, whose number is in the message.
TEST(LruSet, BehavesLikeAnLruListUnderRandomOperations) {
    // 24 possible keys for 8 places, so once the set is full most new keys push another one out.
    constexpr std::size_t kCap = 8;
    tarnwick_core::LruSet<std::uint32_t, CollidingHash, kCap> set;
    std::list<std::uint32_t> model;  // front = most recent
    std::mt19937 rng(12345);
    for (int op = 0; op < 20000; ++op) {
        const std::uint32_t key = rng() % 24;
        // About a third of the steps are lookups and the rest are inserts.
        if (rng() % 3 == 0) {
            // The lookup leaves the order of the model alone. If contains refreshed a key in the
            // set, the two would later evict different keys, and the sweep below would notice.
            // CONNTRACK relies on this: receiving a reply must not keep a flow alive.
            const bool in_model = std::find(model.begin(), model.end(), key) != model.end();
            ASSERT_EQ(set.contains(key), in_model) << "op " << op;
        } else {
            auto it = std::find(model.begin(), model.end(), key);
            const bool fresh = it == model.end();
            // A known key is taken out before it goes back in at the front, so inserting it again
            // only makes it the newest. The size stays the same and nothing is evicted.
            if (!fresh)
                model.erase(it);
            model.push_front(key);
            // Only a new key can take the model to 9 entries, and then the one at the back, which
            // was inserted longest ago, has to go.
            if (model.size() > kCap)
                model.pop_back();
            // The result of insert tells whether the key was new. A key that was evicted earlier
            // counts as new again.
            ASSERT_EQ(set.insert(key), fresh) << "op " << op;
        }
        ASSERT_EQ(set.size(), model.size());
        // Looks up all 24 keys after each step, not just the one that was used. Removing an entry
        // may move others, and a key lost that way would otherwise stay unnoticed until it is
        // drawn again.
        for (std::uint32_t k = 0; k < 24; ++k) {
            const bool in_model = std::find(model.begin(), model.end(), k) != model.end();
            ASSERT_EQ(set.contains(k), in_model) << "op " << op << " key " << k;
        }
    }
    set.clear();
    EXPECT_EQ(set.size(), 0u);
    // The front of the model was in the set until clear, as the last sweep confirmed, so this
    // shows that old entries can't be found any more and not just that the count was reset.
    EXPECT_FALSE(set.contains(model.front()));
}

}  // namespace
