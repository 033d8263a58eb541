// The ARP table keeps a MAC with the member that has it: another member sending
// frames from that MAC does not take it over (which would send the owner's unicast
// frames to it), a device that left the network gives it up, and refusals are
// logged at a bounded rate.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "runtime/clock.hpp"
#include "tarnwick_core/arp.hpp"
#include "arp_members.hpp"

namespace {

using arp_test::Members;
using tarnwick_core::ethernet::arp::ArpTable;
using tarnwick_core::ethernet::arp::Learned;
using tarnwick_core::ethernet::mac::MAC;
using tarnwick_identity::id::DeviceID;

const MAC kMacA{{0x02, 0, 0, 0, 0, 0xa}};
const MAC kMacB{{0x02, 0, 0, 0, 0, 0xb}};
const DeviceID kAlice{{1, 1, 1, 1, 1}};
const DeviceID kBob{{2, 2, 2, 2, 2}};
const DeviceID kCarol{{3, 3, 3, 3, 3}};

TEST(ArpTakeover, AMemberKeepsItsMacUntilItLeaves) {
    logger::Capture log(logger::Level::Warn);
    ArpTable table;
    Members members{{kAlice, kBob, kCarol}};
    struct Step {
        const char* what;
        MAC mac;
        DeviceID sender;
        Learned want;
        DeviceID owner_after;
    } steps[] = {
        {"Alice's first frame", kMacA, kAlice, Learned::Inserted, kAlice},
        {"Alice again", kMacA, kAlice, Learned::Known, kAlice},
        {"Bob sends from Alice's MAC", kMacA, kBob, Learned::Refused, kAlice},
        {"Bob's own MAC", kMacB, kBob, Learned::Inserted, kBob},
        {"Carol sends from Bob's MAC", kMacB, kCarol, Learned::Refused, kBob},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(table.learn(s.mac, s.sender, members.still_member()), s.want);
        EXPECT_EQ(table.lookup(s.mac), s.owner_after);
    }
    const std::string refused =
        "WARN tarnwick_core::ethernet: mac address owned by another member mac=\"02:00:00:00:00:0a\" "
        "device=\"0202020202\" owner=\"0101010101\"";
    EXPECT_EQ(log.count(refused), 1u);

    // Alice leaves the network: her MAC may now move (a device that rejoined under a
    // new id, or a host that moved behind another gateway).
    members.ids.erase(kAlice);
    EXPECT_EQ(table.learn(kMacA, kBob, members.still_member()), Learned::Moved);
    EXPECT_EQ(table.lookup(kMacA), kBob);
    EXPECT_EQ(table.learn(kMacA, kAlice, members.still_member()), Learned::Refused);
    EXPECT_EQ(table.size(), 2u);
}

TEST(ArpTakeover, RefusalsAreLoggedAtABoundedRate) {
    logger::Capture log(logger::Level::Warn);
    runtime::ManualClock clock;
    ArpTable table(clock);
    Members members{{kAlice, kBob}};
    ASSERT_EQ(table.learn(kMacA, kAlice, members.still_member()), Learned::Inserted);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(table.learn(kMacA, kBob, members.still_member()), Learned::Refused);
    EXPECT_EQ(log.count("mac address owned by another member"), 5u);

    clock.advance(std::chrono::seconds(11));
    EXPECT_EQ(table.learn(kMacA, kBob, members.still_member()), Learned::Refused);
    EXPECT_EQ(log.count("suppressed=995"), 1u);
    EXPECT_EQ(table.lookup(kMacA), kAlice);
}

// Two workers learning at once: one owner per MAC, decided once; the sanitizers
// watch the predicate running under the entry's lock.
TEST(ArpTakeover, ConcurrentClaimsLeaveOneOwner) {
    logger::Capture log(logger::Level::Warn);  // keeps the refusals off the console
    ArpTable table;
    Members members{{kAlice, kBob}};
    std::array<std::vector<Learned>, 2> got;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            const DeviceID& me = t == 0 ? kAlice : kBob;
            for (std::uint8_t i = 0; i < 200; ++i)
                got[t].push_back(table.learn(MAC{{0x02, 0, 0, 0, 1, i}}, me, members.still_member()));
        });
    }
    for (auto& th : threads)
        th.join();
    for (std::uint8_t i = 0; i < 200; ++i) {
        const Learned a = got[0][i];
        const Learned b = got[1][i];
        EXPECT_TRUE((a == Learned::Inserted && b == Learned::Refused) ||
                    (a == Learned::Refused && b == Learned::Inserted))
            << int(i);
        EXPECT_EQ(table.lookup(MAC{{0x02, 0, 0, 0, 1, i}}), a == Learned::Inserted ? kAlice : kBob);
    }
}

}  // namespace
