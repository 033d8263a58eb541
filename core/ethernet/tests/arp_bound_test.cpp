// The ARP table is bounded: a member sending frames from ever new source MACs
// keeps the table at its bound and its memory flat, pushes out only its own
// MACs, and the other members' MACs keep working.

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "logger/logger.hpp"
#include "runtime/clock.hpp"
#include "tarnwick_core/arp.hpp"
#include "arp_members.hpp"

// Counts the bytes this test program holds through operator new (the table's
// own records of who learned what), so that memory is measured without timing or
// RSS; the hash map's entries are measured by its size.
namespace {
std::atomic<long long> live_bytes{0};
}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p)
        throw std::bad_alloc();
    live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void operator delete(void* p) noexcept {
    if (!p)
        return;
    live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

using arp_test::Members;
using tarnwick_core::ethernet::arp::ArpTable;
using tarnwick_core::ethernet::arp::kMaxEntries;
using tarnwick_core::ethernet::arp::Learned;
using tarnwick_core::ethernet::mac::MAC;
using tarnwick_identity::id::DeviceID;

const DeviceID kAlice{{1, 1, 1, 1, 1}};
const DeviceID kBob{{2, 2, 2, 2, 2}};
const DeviceID kMallory{{6, 6, 6, 6, 6}};

// A distinct unicast MAC for each number.
MAC mac_of(std::uint32_t n, std::uint8_t tag = 0x0e) {
    return MAC{{0x02, tag, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}};
}

TEST(ArpBound, AFloodOfFreshMacsStaysAtTheBoundWithFlatMemory) {
    logger::Capture log(logger::Level::Warn);
    runtime::ManualClock clock;
    Members members{{kAlice, kBob, kMallory}};
    ArpTable table(clock);
    const MAC alice[] = {mac_of(1, 0xa1), mac_of(2, 0xa1)};
    const MAC bob = mac_of(1, 0xb0);
    for (const auto& m : alice)
        ASSERT_EQ(table.learn(m, kAlice, members.still_member()), Learned::Inserted);
    ASSERT_EQ(table.learn(bob, kBob, members.still_member()), Learned::Inserted);

    // Mallory sends from a new MAC in every batch: 2, then 8 times the bound.
    std::uint32_t n = 0;
    const auto flood = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++n)
            ASSERT_EQ(table.learn(mac_of(n), kMallory, members.still_member()), Learned::Inserted);
    };
    flood(2 * kMaxEntries);
    EXPECT_EQ(table.size(), kMaxEntries);
    const long long at_bound = live_bytes.load();
    flood(6 * kMaxEntries);
    EXPECT_EQ(table.size(), kMaxEntries);
    // Unbounded, each MAC cost about 25 bytes and more: 6 x 8192 of them at least 1.2 MB.
    EXPECT_LT(live_bytes.load() - at_bound, 64 * 1024) << "memory grew with the flood";

    // The others' MACs stay where they were, and so does everything Mallory sent last.
    for (const auto& m : alice)
        EXPECT_EQ(table.lookup(m), kAlice);
    EXPECT_EQ(table.lookup(bob), kBob);
    EXPECT_EQ(table.lookup(mac_of(n - 1)), kMallory);
    EXPECT_EQ(table.lookup(mac_of(n - (kMaxEntries - 3))), kMallory);
    EXPECT_EQ(table.lookup(mac_of(n - (kMaxEntries - 2))), std::nullopt) << "her least recently learned went first";
    // A member that comes later still gets its MACs.
    EXPECT_EQ(table.learn(mac_of(3, 0xb0), kBob, members.still_member()), Learned::Inserted);
    EXPECT_EQ(table.lookup(mac_of(3, 0xb0)), kBob);

    // Reaching the bound is told, at a bounded rate, with what went.
    EXPECT_EQ(log.count("mac address table full"), 5u);
    // The first: Mallory's 8190th MAC pushed out her first.
    EXPECT_EQ(log.count("WARN tarnwick_core::ethernet: mac address table full limit=8192 "
                          "mac=\"02:0e:00:00:1f:fd\" device=\"0606060606\" evicted=\"02:0e:00:00:00:00\" "
                          "owner=\"0606060606\""),
              1u);
    clock.advance(std::chrono::seconds(11));
    flood(1);
    EXPECT_EQ(log.count("suppressed="), 1u);
}

TEST(ArpBound, TheDeviceHoldingTheMostGivesWayOldestFirst) {
    logger::Capture log(logger::Level::Warn);
    Members members{{kAlice, kBob, kMallory}};
    ArpTable table(runtime::SteadyClock::instance(), 4);
    const MAC a1 = mac_of(1, 0xa1), b1 = mac_of(1, 0xb0), b2 = mac_of(2, 0xb0);
    const MAC m1 = mac_of(1), m2 = mac_of(2), m3 = mac_of(3), m4 = mac_of(4), m5 = mac_of(5);
    const std::vector<MAC> all = {a1, b1, b2, m1, m2, m3, m4, m5};
    struct Step {
        const char* label;
        MAC mac;
        DeviceID sender;
        Learned want;
        std::optional<MAC> gone;  // the MAC pushed out by the step
    } steps[] = {
        {"alice", a1, kAlice, Learned::Inserted, std::nullopt},
        {"bob", b1, kBob, Learned::Inserted, std::nullopt},
        {"mallory", m1, kMallory, Learned::Inserted, std::nullopt},
        {"mallory fills the table", m2, kMallory, Learned::Inserted, std::nullopt},
        {"mallory holds the most: her oldest goes", m3, kMallory, Learned::Inserted, m1},
        {"a known MAC pushes nothing out", m3, kMallory, Learned::Known, std::nullopt},
        {"bob learns: the one holding the most gives way", b2, kBob, Learned::Inserted, m2},
        {"bob holds the most now: his oldest goes", m4, kMallory, Learned::Inserted, b1},
        {"the learner holding the most gives way itself", m5, kMallory, Learned::Inserted, m3},
        {"taking a member's MAC is still refused", a1, kMallory, Learned::Refused, std::nullopt},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.label);
        EXPECT_EQ(table.learn(s.mac, s.sender, members.still_member()), s.want);
        EXPECT_LE(table.size(), 4u);
        if (s.gone) {
            EXPECT_EQ(table.lookup(*s.gone), std::nullopt);
        }
        // Nothing else went: every MAC learned so far and not pushed out is there.
        std::size_t present = 0;
        for (const auto& m : all)
            present += table.lookup(m).has_value();
        EXPECT_EQ(present, table.size());
    }
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(table.lookup(a1), kAlice);
    EXPECT_EQ(table.lookup(b2), kBob);

    // A MAC that moves (its owner left) keeps the count: nothing is pushed out,
    // and it is the newest of its new owner's.
    members.ids.erase(kAlice);
    EXPECT_EQ(table.learn(a1, kMallory, members.still_member()), Learned::Moved);
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(table.lookup(b2), kBob);
    EXPECT_EQ(table.learn(mac_of(6), kMallory, members.still_member()), Learned::Inserted);
    EXPECT_EQ(table.lookup(m4), std::nullopt);
    EXPECT_EQ(table.lookup(a1), kMallory);

    // insert() keeps the same bound.
    table.insert(mac_of(7), kBob);
    EXPECT_EQ(table.size(), 4u);
}

}  // namespace
