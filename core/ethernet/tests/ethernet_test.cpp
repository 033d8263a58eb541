// MAC derivation, Ethernet header reading, the group-address rule, the ARP table
// and the IPv4 protocol classification.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include "tarnwick_core/arp.hpp"
#include "tarnwick_core/ethernet.hpp"
#include "tarnwick_testing/frames.hpp"

namespace {

using tarnwick_core::error::Error;
using tarnwick_core::ethernet::IPProtocol;
using tarnwick_core::ethernet::arp::ArpTable;
using tarnwick_core::ethernet::frame::EthernetHeader;
using tarnwick_core::ethernet::mac::MAC;
using tarnwick_identity::id::DeviceID;
using tarnwick_protocol::NetId;

// Fills the key with its own indexes, 0x00 to 0x1f, so each position holds a different value and a
// derivation that skipped or reordered key bytes would give another address.
std::array<std::uint8_t, 32> counting_key() {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    return key;
}

// The call's parentheses shield the commas of the byte list from the preprocessor, so an address
// can be written directly inside EXPECT_EQ and the other macros, where bare braces would be split
// into several arguments.
MAC mac(std::array<std::uint8_t, 6> b) {
    return MAC{b};
}

// Expected values computed outside this code base:
// SHA-512((key || net) x 15)[0..5] behind (net[0] & 0xFC) | 0x02.
TEST(MacDerive, KnownAnswers) {
    const auto key00 = counting_key();  // 00 01 02 ... 1f
    std::array<std::uint8_t, 32> keya5;
    keya5.fill(0xa5);
    struct Case {
        // A view, not a copy: the key arrays are named locals declared before the table so that
        // they outlive it.
        std::span<const std::uint8_t> key;
        NetId net;
        MAC expected;
    } cases[] = {
        {key00, NetId{{0x01, 0x02, 0x03, 0x04}}, mac({0x02, 0x69, 0x38, 0x9d, 0x1e, 0xff})},
        {key00, NetId{{0xff, 0x00, 0x00, 0x00}}, mac({0xfe, 0x72, 0x4a, 0xd7, 0xd7, 0xc2})},
        {key00, NetId{{0x0a, 0x0b, 0x0c, 0x0d}}, mac({0x0a, 0xc4, 0xef, 0xb4, 0x93, 0xfb})},
        {keya5, NetId{{0x01, 0x02, 0x03, 0x04}}, mac({0x02, 0x8a, 0xe9, 0x1f, 0x16, 0x30})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.net.to_string());
        auto got = MAC::derive_from_key(c.key, c.net);
        // Stops the test on an error, since the lines below dereference the result. For net 01 02
        // 03 04 the first byte is (0x01 & 0xFC) | 0x02 = 0x02; for ff 00 00 00 it is 0xfc | 0x02 =
        // 0xfe.
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(*got, c.expected) << got->to_string();
        // Always a locally administered unicast address, and stable.
        EXPECT_FALSE(got->is_group());
        EXPECT_EQ(got->bytes[0] & 0x02, 0x02);
        EXPECT_EQ(*MAC::derive_from_key(c.key, c.net), *got);
    }
}

// Only the identity's raw Ed25519 private key enters the derivation.
TEST(MacDerive, FromAnIdentityUsesItsPrivateSigningKey) {
    const auto key00 = counting_key();
    // A second key unlike the first: if it entered the derivation, the result would no longer
    // equal the first known answer, which was computed from key00 alone.
    std::array<std::uint8_t, 32> other_key;
    other_key.fill(0x5a);
    auto identity = tarnwick_identity::Identity::from_raw(DeviceID{{1, 2, 3, 4, 5}}, key00, other_key);
    ASSERT_TRUE(identity.has_value()) << identity.error().to_string();
    auto got = MAC::derive(*identity, NetId{{0x01, 0x02, 0x03, 0x04}});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, mac({0x02, 0x69, 0x38, 0x9d, 0x1e, 0xff}));
}

TEST(MacAddress, GroupRuleAndText) {
    EXPECT_TRUE(mac({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}).is_group());  // broadcast
    EXPECT_TRUE(mac({0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}).is_group());  // IPv4 multicast
    EXPECT_TRUE(mac({0x33, 0x33, 0x00, 0x00, 0x00, 0x01}).is_group());  // IPv6 multicast
    EXPECT_FALSE(mac({0x02, 0x00, 0x00, 0x00, 0x00, 0x01}).is_group());
    // Only the lowest bit of the first byte decides: 0xfe has it clear, so the 0xff bytes after it
    // do not make this a group address, while 0x33 above has it set.
    EXPECT_FALSE(mac({0xfe, 0xff, 0xff, 0xff, 0xff, 0xff}).is_group());
    EXPECT_EQ(mac({0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0xfe}).to_string(), "02:1a:2b:3c:4d:fe");
}

TEST(EthernetHeader, ReadsTheTwoAddressesOfTwelveBytesOrMore) {
    // Exactly the two addresses with no EtherType behind them, destination first; this is the
    // shortest input that parses.
    std::vector<std::uint8_t> frame{0x02, 1, 2, 3, 4, 5, 0x06, 7, 8, 9, 10, 11};
    auto header = EthernetHeader::parse(frame);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->dst, mac({0x02, 1, 2, 3, 4, 5}));
    EXPECT_EQ(header->src, mac({0x06, 7, 8, 9, 10, 11}));

    // Eleven bytes cut the source address short, which must come back as an error and not as a
    // partial header.
    frame.pop_back();
    auto short_frame = EthernetHeader::parse(frame);
    ASSERT_FALSE(short_frame.has_value());
    EXPECT_EQ(short_frame.error().kind(), Error::Kind::InvalidEthernetFrame);
    EXPECT_EQ(short_frame.error().to_string(), "invalid ethernet frame");

    // A built ARP broadcast frame: group destination, sender as source.
    namespace frames = tarnwick_testing::frames;
    const frames::MacBytes sender{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    auto arp = EthernetHeader::parse(frames::arp(sender, {10, 0, 0, 1}, {10, 0, 0, 2}));
    ASSERT_TRUE(arp.has_value());
    EXPECT_TRUE(arp->dst.is_group());
    EXPECT_EQ(arp->src, MAC{sender});
}

TEST(ArpTable, LastInsertWinsAndUnknownMacIsNone) {
    ArpTable table;
    const MAC a = mac({0x02, 0, 0, 0, 0, 1});
    const MAC b = mac({0x02, 0, 0, 0, 0, 2});
    const DeviceID first{{1, 2, 3, 4, 5}};
    const DeviceID second{{6, 7, 8, 9, 10}};

    EXPECT_EQ(table.lookup(a), std::nullopt);
    table.insert(a, first);
    table.insert(b, first);
    // Unlike learn, insert asks nothing about the present owner: the second device replaces the
    // first for this MAC, and the entry for b stays as it was.
    table.insert(a, second);
    EXPECT_EQ(table.lookup(a), second);
    EXPECT_EQ(table.lookup(b), first);
    EXPECT_EQ(table.lookup(mac({0x02, 0, 0, 0, 1, 0})), std::nullopt);
    // Three inserts but two distinct MACs, and the failed lookups added no entry.
    EXPECT_EQ(table.size(), 2u);
}

// Writers and readers at once (the receive workers insert, the send path looks up);
// run under the sanitizers this also shows data races in the table's use.
TEST(ArpTable, ConcurrentInsertsAndLookupsKeepEveryEntry) {
    ArpTable table;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;  // beyond the initial room of 128
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes t while the threads run;
        // the table is shared by reference and outlives them through the joins below.
        threads.emplace_back([&table, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The thread number and both bytes of i go into the address, so no two inserts
                // collide; with i's low byte alone, 256 would overwrite 0.
                const MAC m = mac({0x02, 0, static_cast<std::uint8_t>(t), 0, static_cast<std::uint8_t>(i >> 8),
                                   static_cast<std::uint8_t>(i)});
                table.insert(m, DeviceID{{static_cast<std::uint8_t>(t), 0, 0, static_cast<std::uint8_t>(i >> 8),
                                          static_cast<std::uint8_t>(i)}});
                (void)table.lookup(mac({0x02, 0, static_cast<std::uint8_t>((t + 1) % kThreads), 0, 0, 1}));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // Exact only after the joins: 4 x 500 = 2000 entries.
    ASSERT_EQ(table.size(), static_cast<std::size_t>(kThreads * kPerThread));
    for (int t = 0; t < kThreads; ++t) {
        // 0x01f3 is 499, the last index each thread inserted.
        const auto found = table.lookup(mac({0x02, 0, static_cast<std::uint8_t>(t), 0, 1, 0xf3}));
        // The extra parentheses keep the macro from splitting at the commas. A missing entry
        // compares unequal to the id, so it fails here without being dereferenced.
        EXPECT_EQ(found, (DeviceID{{static_cast<std::uint8_t>(t), 0, 0, 1, 0xf3}}));
    }
}

TEST(IPProtocol, ClassifiesProtocolNumbers) {
    struct Case {
        std::uint8_t number;
        IPProtocol::Kind kind;
        const char* debug;
    } cases[] = {
        {0, IPProtocol::Kind::Unknown, "Unknown"},  {1, IPProtocol::Kind::ICMPv4, "ICMPv4"},
        {6, IPProtocol::Kind::TCP, "TCP"},          {17, IPProtocol::Kind::UDP, "UDP"},
        {58, IPProtocol::Kind::ICMPv6, "ICMPv6"},   {2, IPProtocol::Kind::Other, "Other(2)"},
        {47, IPProtocol::Kind::Other, "Other(47)"}, {255, IPProtocol::Kind::Other, "Other(255)"},
    };
    for (const auto& c : cases) {
        const IPProtocol p = IPProtocol::from_number(c.number);
        EXPECT_EQ(p.kind(), c.kind) << int(c.number);
        // The number survives classification for every kind, including Unknown and Other. The int
        // casts in the messages print digits where a std::uint8_t would print as a character.
        EXPECT_EQ(p.number(), c.number);
        EXPECT_EQ(p.debug(), c.debug);
    }
}

}  // namespace

// The shared frame builder: lengths and checksums must be what a kernel accepts,
// since other modules' tests feed its frames to real devices.
TEST(FrameBuilder, LengthsAndChecksumsVerify) {
    namespace frames = tarnwick_testing::frames;
    frames::Ipv4Frame ip;
    // Options lengthen the IP header from 20 to 28 bytes, so a builder that assumed the fixed size
    // would misplace the transport header or checksum the wrong range.
    ip.options_len = 8;
    const std::vector<std::uint8_t> payload{1, 2, 3, 4, 5};  // odd length on purpose
    for (const auto& frame : {frames::tcp(ip, 1000, 22, frames::kSyn, payload), frames::udp(ip, 1000, 53, payload),
                              frames::icmp(ip, 8, 0, payload)}) {
        const std::span<const std::uint8_t> bytes(frame);
        // The low four bits count 32-bit words: 7 x 4 = 28. The 14 bytes before them are the
        // Ethernet header.
        const std::size_t header_len = (bytes[14] & 0x0F) * 4;
        ASSERT_EQ(header_len, 28u);
        // Big-endian total length without the Ethernet header; for the UDP frame 28 + 8 + 5 = 41,
        // so the frame is 55 bytes.
        const std::size_t total = bytes[16] << 8 | bytes[17];
        ASSERT_EQ(total + 14, frame.size());
        // Summed with its stored checksum included, an intact header gives 0.
        EXPECT_EQ(frames::internet_checksum(bytes.subspan(14, header_len)), 0);

        const auto transport = bytes.subspan(14 + header_len);
        const std::uint8_t protocol = bytes[23];
        std::uint32_t pseudo = 0;
        // ICMP for IPv4 checksums its message alone, so its starting sum stays 0; TCP and UDP also
        // cover a pseudo header.
        if (protocol != frames::kProtoIcmp) {
            // Source and destination addresses, protocol and transport length.
            for (std::size_t i = 26; i < 34; i += 2)
                pseudo += bytes[i] << 8 | bytes[i + 1];
            // For the UDP frame this adds 17 + 13. The sum is left unfolded in 32 bits and handed
            // to internet_checksum as its starting value.
            pseudo += protocol + static_cast<std::uint32_t>(transport.size());
        }
        EXPECT_EQ(frames::internet_checksum(transport, pseudo), 0) << "protocol " << int(protocol);
    }
}
