/*
 * Checks how a list of interfaces becomes host candidates, using made-up lists so that no real
 * network device is needed. Addresses are filtered, numbered by interface and position, turned
 * into priorities, sorted from lowest to highest and cut to a limit. The remaining tests cover the
 * parts around this: the subnet table for overlay networks and the repair of interface names that
 * aren't valid UTF-8. The numbering ties the first tests together, since skipped interfaces still
 * use up a number and skipped addresses don't.
 */
#include "tarnwick_core/p2p/gather.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tarnwick_core/p2p/candidate_id.hpp"
#include "tarnwick_core/p2p/overlay_subnets.hpp"

namespace {

using namespace tarnwick_core::p2p;
using candidate::CandidateType;
using os::gather::InterfaceAddresses;
namespace ip = boost::asio::ip;

// Entries start as non-tun; tests that need an overlay device set the flag afterwards.
InterfaceAddresses iface(std::string name, std::initializer_list<const char*> addrs) {
    InterfaceAddresses e{std::move(name), {}, false};
    for (const char* a : addrs)
        e.addresses.push_back(ip::make_address(a));
    return e;
}

TEST(HostCandidates, NumbersEveryInterfaceAndSkipsUnusableAddresses) {
    const auto out = gather::host_candidates({iface("lo", {"127.0.0.1"}), iface("eth0", {"192.168.1.10"})}, 41641, 32);
    ASSERT_EQ(out.size(), 1u);
    const candidate::SocketAddr expected(ip::make_address("192.168.1.10"), 41641);
    EXPECT_EQ(out[0].address, expected);
    EXPECT_EQ(out[0].typ, CandidateType::Host);
    // The index is the interface number plus the position among its usable addresses: 1 + 0 here,
    // so 0x7FFF - 1 = 0x7FFE in the middle bits.
    EXPECT_EQ(out[0].priority, 0x7E7FFEFFu) << "lo keeps number 0";
    EXPECT_EQ(out[0].id, candidate::host_candidate_id("eth0", expected));
    // The interface name is part of the id, so it must differ from the id of the bare address.
    EXPECT_NE(out[0].id, candidate::address_id(expected));
    EXPECT_FALSE(out[0].location);

    const auto skipped = gather::host_candidates({iface("eth1", {"169.254.3.4", "10.0.0.2"})}, 1, 32);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].priority, 0x7E7FFFFFu) << "j counts usable addresses only";
    EXPECT_EQ(gather::host_candidates({iface("x", {"0.0.0.0", "224.0.0.5"})}, 1, 32).size(), 2u);
}

TEST(HostCandidates, AddressRules) {
    struct Row {
        const char* address;
        bool unusable;
    } rows[] = {
        {"127.0.0.1", true}, {"127.255.0.9", true},  {"169.254.0.1", true}, {"255.255.255.255", true},
        {"0.0.0.0", false},  {"224.0.0.5", false},   {"10.0.0.1", false},   {"169.253.0.1", false},
        {"::1", true},       {"ff02::1", true},      {"fe80::1", true},     {"febf::1", true},
        {"fec0::1", false},  {"2001:db8::1", false}, {"::", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(gather::is_unusable_host_address(ip::make_address(r.address)), r.unusable) << r.address;
}

TEST(HostCandidates, SortedAscendingAndCut) {
    InterfaceAddresses many{"eth0", {}, false};
    for (int j = 0; j < 40; ++j)
        many.addresses.push_back(ip::make_address(fmt::format("10.0.0.{}", j + 1)));
    // The cut comes after the ascending sort, so of indexes 0 to 39 the 32 kept are 39 down to 8,
    // and the eight highest priorities drop out.
    const auto out = gather::host_candidates({many}, 5, 32);
    ASSERT_EQ(out.size(), 32u);
    for (std::size_t k = 0; k < out.size(); ++k) {
        const std::uint32_t j = 39 - static_cast<std::uint32_t>(k);  // lowest priority (largest j) first
        EXPECT_EQ(out[k].priority, candidate::compute_priority(CandidateType::Host, true, j)) << k;
        EXPECT_EQ(out[k].address.address(), many.addresses[j]) << k;
    }
    // Equal priorities keep their order: entry 0's second address and entry 1's first.
    const auto tie = gather::host_candidates({iface("a", {"10.0.0.1", "10.0.0.2"}), iface("b", {"10.0.1.1"})}, 5, 32);
    ASSERT_EQ(tie.size(), 3u);
    EXPECT_EQ(tie[0].address.address().to_string(), "10.0.0.2");
    EXPECT_EQ(tie[1].address.address().to_string(), "10.0.1.1");
    EXPECT_EQ(tie[0].priority, tie[1].priority);
    EXPECT_EQ(tie[2].address.address().to_string(), "10.0.0.1");
    // A limit of 0 gives an empty list, not an unlimited one.
    EXPECT_TRUE(gather::host_candidates({many}, 5, 0).empty());

    const auto v6 = gather::host_candidates({iface("eth0", {"2001:db8::1"})}, 5, 32);
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(v6[0].priority, 0x7EFFFFFFu);
}

// A forced login gathers while the replaced login's devices are still up: no
// address of an overlay device (tun-driven, named by a network id) is a
// candidate, whatever its address; the entry keeps its number.
TEST(HostCandidates, OverlayDevicesAreSkipped) {
    // An overlay device needs both the tun flag and a name of exactly eight lower-case hex digits.
    // The rows break one condition at a time: upper case, seven digits, nine digits, a g, or no
    // tun flag.
    struct Row {
        const char* name;
        bool tun;
        bool overlay;
    } rows[] = {
        {"0a0b0c0d", true, true},   {"deadbeef", true, true},    {"0a0b0c0d", false, false},
        {"0A0B0C0D", true, false},  {"0a0b0c0", true, false},    {"0a0b0c0d0", true, false},
        {"0a0b0c0g", true, false},  {"tap0", true, false},       {"eth0", false, false},
    };
    for (const auto& r : rows) {
        auto entry = iface(r.name, {"198.19.77.1"});
        entry.tun = r.tun;
        EXPECT_EQ(gather::is_overlay_device(entry), r.overlay) << r.name << (r.tun ? " tun" : "");
        EXPECT_EQ(gather::host_candidates({entry}, 5, 32).empty(), r.overlay) << r.name;
    }

    auto old_tap = iface("0a0b0c0d", {"198.19.77.1"});
    old_tap.tun = true;
    auto other_tap = iface("0a0b0c0e", {"198.19.78.1"});
    other_tap.tun = true;
    // The interfaces are numbered 0 to 4 in list order, and lo and the two overlay devices yield
    // nothing. That leaves eth0 with index 2 and eth1 with index 4, and eth1 comes first because
    // its priority is lower.
    const auto out = gather::host_candidates(
        {iface("lo", {"127.0.0.1"}), old_tap, iface("eth0", {"198.18.11.1"}), other_tap, iface("eth1", {"10.0.0.2"})},
        41641, 32);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].address.address().to_string(), "10.0.0.2");
    EXPECT_EQ(out[0].priority, candidate::compute_priority(CandidateType::Host, true, 4));
    EXPECT_EQ(out[1].address.address().to_string(), "198.18.11.1");
    EXPECT_EQ(out[1].priority, candidate::compute_priority(CandidateType::Host, true, 2));
}

// The network is given as a host address plus prefix, so its host bits must be ignored. A prefix
// of 0 takes in any IPv4 address, one above 32 still matches the address itself, and an
// IPv4-mapped IPv6 address is compared as IPv4. The /57 rows cut inside a byte: the ninth bit of
// the fourth group is 0x80, which 0xff has and 0x7f lacks.
TEST(OverlaySubnets, Containment) {
    struct Row {
        const char* net;
        std::uint8_t prefix;
        const char* address;
        bool inside;
    } rows[] = {
        {"198.19.77.2", 24, "198.19.77.1", true},
        {"198.19.77.2", 24, "198.19.77.255", true},
        {"198.19.77.2", 24, "198.19.78.1", false},
        {"198.19.77.2", 32, "198.19.77.2", true},
        {"198.19.77.2", 32, "198.19.77.1", false},
        {"198.19.77.2", 40, "198.19.77.2", true},
        {"198.19.77.2", 15, "198.18.0.1", true},
        {"198.19.77.2", 0, "203.0.113.1", true},
        {"198.19.77.2", 24, "::ffff:198.19.77.9", true},
        {"198.19.77.2", 24, "2001:db8::1", false},
        {"fd00:1::5", 64, "fd00:1::1:2", true},
        {"fd00:1::5", 64, "fd00:2::5", false},
        {"fd00:1:0:80::", 57, "fd00:1:0:ff::1", true},
        {"fd00:1:0:80::", 57, "fd00:1:0:7f::1", false},
        {"fd00:1::5", 64, "198.19.77.1", false},
    };
    for (const auto& r : rows) {
        const tarnwick_core::config::IpNetwork net{ip::make_address(r.net), r.prefix};
        EXPECT_EQ(subnet_contains(net, ip::make_address(r.address)), r.inside)
            << r.net << "/" << int(r.prefix) << " " << r.address;
    }

    OverlaySubnets table;
    const tarnwick_protocol::NetId a{{0x0a, 0x0b, 0x0c, 0x0d}};
    const tarnwick_protocol::NetId b{{0x0a, 0x0b, 0x0c, 0x0e}};
    EXPECT_FALSE(table.contains(ip::make_address("198.19.77.1")));
    table.set(a, {{ip::make_address("198.19.77.2"), 24}});
    table.set(b, {{ip::make_address("10.8.0.5"), 16}, {ip::make_address("fd00::5"), 64}});
    EXPECT_TRUE(table.contains(ip::make_address("198.19.77.1")));
    EXPECT_TRUE(table.contains(ip::make_address("fd00::9")));
    table.set(a, {{ip::make_address("198.19.90.2"), 24}});
    EXPECT_FALSE(table.contains(ip::make_address("198.19.77.1"))) << "replaced";
    table.remove(b);
    // Removing a network that is no longer there must do nothing, and must leave the entry for a
    // alone.
    table.remove(b);
    EXPECT_FALSE(table.contains(ip::make_address("10.8.1.1")));
    EXPECT_TRUE(table.contains(ip::make_address("198.19.90.1")));
}

// EF BF BD is U+FFFD, the replacement character. A valid start of a sequence that breaks off gives
// one replacement, while bytes that can't begin or continue a sequence give one each. C0 can't
// start a character, and ED can't be followed by A0, so those rows get two and three. The a/b
// literals are split because the hex escape would otherwise take the b as another digit.
TEST(InterfaceNames, InvalidUtf8IsReplaced) {
    struct Row {
        std::string_view in;
        std::string_view out;
    } rows[] = {
        {"eth0", "eth0"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},  // cut short: one replacement
        {"\xE2\x82x", "\xEF\xBF\xBDx"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(os::gather::utf8_lossy(r.in), r.out) << r.in;
}

}  // namespace
