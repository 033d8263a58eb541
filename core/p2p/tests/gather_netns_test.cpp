// Host candidates from the kernel's real interface list, on dummy links inside
// a private network namespace.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "tarnwick_core/p2p/candidate_id.hpp"
#include "tarnwick_core/p2p/gather.hpp"
#include "tarnwick_testing/netns.hpp"

namespace {

using namespace tarnwick_core::p2p;
using tarnwick_testing::NetNs;
namespace ip = boost::asio::ip;

#define REQUIRE_ROOT()                \
    if (!tarnwick_testing::is_root()) \
    GTEST_SKIP() << "needs root for network namespaces"

struct Gathered {
    std::vector<os::gather::InterfaceAddresses> addresses;
    std::vector<candidate::Candidate> candidates;
};

void ip_cmd(const NetNs& ns, std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    const auto r = ns.exec(args);
    ASSERT_EQ(r.status, 0) << fmt::format("{}", fmt::join(args, " ")) << ": " << r.output;
}

// A dummy link where the kernel has the driver; otherwise one end of a veth pair
// whose other end stays without addresses (and so is not gathered).
void add_link(const NetNs& ns, const std::string& name) {
    if (ns.exec({"ip", "link", "add", name, "type", "dummy"}).status == 0)
        return;
    ip_cmd(ns, {"link", "add", name, "type", "veth", "peer", "name", name + "-p"});
}

void add_dummy(const NetNs& ns, const std::string& name, std::initializer_list<std::string> cidrs) {
    add_link(ns, name);
    for (const auto& c : cidrs)
        ip_cmd(ns, {"addr", "add", c, "dev", name});
    ip_cmd(ns, {"link", "set", name, "up"});
}

Gathered gather_in(const NetNs& ns) {
    auto out = ns.run([] { return Gathered{os::gather::get_local_address(), gather::get_local_candidate(41641, 32)}; });
    EXPECT_TRUE(out) << out.error();
    return out ? *out : Gathered{};
}

TEST(GatherNetns, LoopbackCountsButIsSkipped) {
    REQUIRE_ROOT();
    auto ns = NetNs::create();
    ASSERT_TRUE(ns) << ns.error();
    add_dummy(*ns, "eth0", {"198.18.0.10/15", "169.254.3.4/16"});
    const auto got = gather_in(*ns);

    ASSERT_EQ(got.addresses.size(), 2u);
    EXPECT_EQ(got.addresses[0].name, "lo");
    EXPECT_EQ(got.addresses[0].addresses, std::vector<ip::address>{ip::make_address("127.0.0.1")});
    EXPECT_EQ(got.addresses[1].name, "eth0");

    ASSERT_EQ(got.candidates.size(), 1u);
    const candidate::SocketAddr expected(ip::make_address("198.18.0.10"), 41641);
    EXPECT_EQ(got.candidates[0].address, expected);
    EXPECT_EQ(got.candidates[0].priority, 0x7E7FFEFFu);
    EXPECT_EQ(got.candidates[0].typ, candidate::CandidateType::Host);
}

TEST(GatherNetns, FortyAddressesKeepThirtyTwo) {
    REQUIRE_ROOT();
    auto ns = NetNs::create();
    ASSERT_TRUE(ns) << ns.error();
    add_link(*ns, "eth0");
    for (int k = 1; k <= 40; ++k)
        ip_cmd(*ns, {"addr", "add", fmt::format("198.18.1.{}/32", k), "dev", "eth0"});
    const auto got = gather_in(*ns);
    ASSERT_EQ(got.addresses.size(), 2u);
    const auto& reported = got.addresses[1].addresses;
    ASSERT_EQ(reported.size(), 40u);
    ASSERT_EQ(got.candidates.size(), 32u);
    // eth0 is entry 1; its j = 8..39 remain, lowest priority first.
    for (std::size_t k = 0; k < 32; ++k) {
        const std::size_t j = 39 - k;
        EXPECT_EQ(got.candidates[k].address.address(), reported[j]);
        EXPECT_EQ(got.candidates[k].priority,
                  candidate::compute_priority(candidate::CandidateType::Host, true, static_cast<std::uint32_t>(1 + j)));
    }
}

// An overlay device is told by its driver and its name: a TAP device named by
// a network id is skipped, a dummy link with such a name and a TAP device with
// another name are not.
TEST(GatherNetns, OverlayTapDevicesAreNoCandidates) {
    REQUIRE_ROOT();
    auto ns = NetNs::create();
    ASSERT_TRUE(ns) << ns.error();
    for (const std::string tap : {"0a0b0c0d", "tap7"}) {
        ip_cmd(*ns, {"tuntap", "add", "dev", tap, "mode", "tap"});
        ip_cmd(*ns, {"link", "set", tap, "up"});
    }
    ip_cmd(*ns, {"addr", "add", "198.19.77.1/24", "dev", "0a0b0c0d"});
    ip_cmd(*ns, {"addr", "add", "198.18.31.1/24", "dev", "tap7"});
    add_dummy(*ns, "0a0b0c0e", {"198.18.30.1/24"});
    const auto got = gather_in(*ns);

    std::map<std::string, bool> tun;
    for (const auto& e : got.addresses)
        tun[e.name] = e.tun;
    EXPECT_EQ(tun, (std::map<std::string, bool>{{"lo", false}, {"0a0b0c0d", true}, {"tap7", true}, {"0a0b0c0e", false}}));
    std::vector<std::string> kept;
    for (const auto& c : got.candidates)
        kept.push_back(c.address.address().to_string());
    std::ranges::sort(kept);
    EXPECT_EQ(kept, (std::vector<std::string>{"198.18.30.1", "198.18.31.1"}));
}

// Linux quietly refuses 0.0.0.0 as an interface address, so that case is left
// to the unit table of host_candidates.
TEST(GatherNetns, MulticastIsKeptAndNamesAreUtf8) {
    REQUIRE_ROOT();
    auto ns = NetNs::create();
    ASSERT_TRUE(ns) << ns.error();
    add_dummy(*ns, "d\xFF", {"224.0.0.5/32", "255.255.255.255/32", "198.18.0.7/15"});
    const auto got = gather_in(*ns);
    ASSERT_EQ(got.addresses.size(), 2u);
    EXPECT_EQ(got.addresses[1].name, "d\xEF\xBF\xBD");
    std::vector<std::string> kept;
    for (const auto& c : got.candidates)
        kept.push_back(c.address.address().to_string());
    std::ranges::sort(kept);
    EXPECT_EQ(kept, (std::vector<std::string>{"198.18.0.7", "224.0.0.5"}));
    for (const auto& c : got.candidates)
        EXPECT_EQ(c.id, candidate::host_candidate_id("d\xEF\xBF\xBD", c.address));
}

}  // namespace
