#include "tarnwick_core/p2p/gather.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tarnwick_core/p2p/candidate_id.hpp"

namespace {

using namespace tarnwick_core::p2p;
using candidate::CandidateType;
using os::gather::InterfaceAddresses;
namespace ip = boost::asio::ip;

InterfaceAddresses iface(std::string name, std::initializer_list<const char*> addrs) {
    InterfaceAddresses e{std::move(name), {}};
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
    EXPECT_EQ(out[0].priority, 0x7E7FFEFFu) << "lo keeps number 0";
    EXPECT_EQ(out[0].id, candidate::host_candidate_id("eth0", expected));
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
    InterfaceAddresses many{"eth0", {}};
    for (int j = 0; j < 40; ++j)
        many.addresses.push_back(ip::make_address(fmt::format("10.0.0.{}", j + 1)));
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
    EXPECT_TRUE(gather::host_candidates({many}, 5, 0).empty());

    const auto v6 = gather::host_candidates({iface("eth0", {"2001:db8::1"})}, 5, 32);
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(v6[0].priority, 0x7EFFFFFFu);
}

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
