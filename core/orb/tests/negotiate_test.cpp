// The relay negotiation: single-relay and two-relay options toward a peer,
// and the merge of a report's results into the per-peer table.

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/channel.hpp"
#include "tarnwick_core/orb/metrics.hpp"
#include "tarnwick_core/orb/negotiate.hpp"

namespace {

using namespace tarnwick_core::orb;
using tarnwick_identity::id::DeviceID;

constexpr std::uint32_t kMax = kNotMeasured;

OrbStatus up(std::uint32_t id, std::uint32_t latency) {
    return {.id = id, .latency = latency, .connected = true};
}
OrbStatus down(std::uint32_t id, std::uint32_t latency) {
    return {.id = id, .latency = latency, .connected = false};
}
// The group's own latency is fixed at 0 because negotiation never reads it; results come from the
// relay latencies alone.
OrbGroupStatus grp(std::uint32_t id, std::vector<OrbStatus> relays) {
    return {.id = id, .status = std::move(relays), .latency = 0};
}
std::string json(const DeviceOrbStatus& s) {
    return nlohmann::ordered_json(s).dump();
}

// Our side: status list, which groups are configured as multi-hop, latencies.
OwnRelays ours(std::vector<OrbGroupStatus> status, std::map<std::uint32_t, bool> multi_hop = {},
               Latencies latencies = {}) {
    // Without an explicit map each listed group is marked as not multi-hop, so such a side yields
    // no two-relay options.
    if (multi_hop.empty())
        for (const auto& g : status)
            multi_hop.emplace(g.id, false);
    return {.status = std::move(status), .multi_hop = std::move(multi_hop), .latencies = std::move(latencies)};
}

TEST(NegotiateSimple, CommonGroupsAndConnectedRelays) {
    struct Row {
        const char* label;
        OwnRelays ours;
        std::vector<OrbGroupStatus> theirs;
        const char* simple;  // JSON of the simple list
    };
    // In the row without a common relay, group 1 has relay 3 down at the peer and relay 4 down on
    // our side, so nothing is left and the group sorts behind group 2. In the last row the second
    // entry of group 1 replaces the first, and within it relay 3 counts with 15, which gives 15 +
    // 20 = 35.
    const Row rows[] = {
        {"both sides connected, ranked by sum",
         ours({grp(1, {up(3, 10), up(5, 50)})}),
         {grp(1, {up(3, 20), up(5, 20)})},
         R"([{"id":1,"status":[{"id":3,"latency":30,"connected":true},{"id":5,"latency":70,"connected":true}],"latency":30}])"},
        {"only the relay the peer has",
         ours({grp(1, {up(1, 10), up(2, 50)})}),
         {grp(1, {up(2, 20)})},
         R"([{"id":1,"status":[{"id":2,"latency":70,"connected":true}],"latency":70}])"},
        {"no common relay: empty entry with max latency, sorted last",
         ours({grp(1, {up(3, 10), down(4, 5)}), grp(2, {up(6, 40)})}),
         {grp(1, {up(4, 1), down(3, 1)}), grp(2, {up(6, 40)})},
         R"([{"id":2,"status":[{"id":6,"latency":80,"connected":true}],"latency":80},)"
         R"({"id":1,"status":[],"latency":4294967295}])"},
        {"saturating sum is not connected",
         ours({grp(1, {up(3, 4294967290u)})}),
         {grp(1, {up(3, 10)})},
         R"([{"id":1,"status":[{"id":3,"latency":4294967295,"connected":false}],"latency":4294967295}])"},
        {"a group only the peer reports gives nothing",
         ours({grp(1, {up(3, 10)})}, {{1, true}}),
         {grp(9, {up(3, 10)})},
         R"([])"},
        {"equal latencies keep ascending relay and group ids",
         ours({grp(2, {up(8, 10), up(7, 10)}), grp(1, {up(5, 20)})}),
         {grp(1, {up(5, 0)}), grp(2, {up(7, 10), up(8, 10)})},
         R"([{"id":1,"status":[{"id":5,"latency":20,"connected":true}],"latency":20},)"
         R"({"id":2,"status":[{"id":7,"latency":20,"connected":true},{"id":8,"latency":20,"connected":true}],"latency":20}])"},
        {"a group or relay named twice counts with its later entry",
         ours({grp(1, {up(3, 500)}), grp(1, {up(3, 10), up(3, 15)})}),
         {grp(1, {up(3, 20)})},
         R"([{"id":1,"status":[{"id":3,"latency":35,"connected":true}],"latency":35}])"},
    };
    for (const auto& r : rows) {
        const auto result = negotiate_orb_groups(r.ours, r.theirs);
        EXPECT_EQ(nlohmann::ordered_json(result.simple).dump(), r.simple) << r.label;
        // Holds for the row that marks group 1 as multi-hop too, because the peer's group 9 is not
        // in our map.
        EXPECT_TRUE(result.multi.empty()) << r.label;
    }
}

TEST(NegotiateMulti, PairsOfMultiHopGroups) {
    // Group 2 is marked multi-hop though our status does not list it; that mark alone lets the
    // peer's group 2 take part.
    const auto our_side = [](Latencies latencies) {
        return ours({grp(1, {up(3, 10)})}, {{1, true}, {2, true}}, std::move(latencies));
    };
    const std::vector<OrbGroupStatus> theirs{grp(2, {up(7, 20)})};

    // Our relay 3 at 10, their relay 7 at 20 and 50 between them give 80. The simple list is empty
    // since the two sides have no group in common.
    auto result = negotiate_orb_groups(our_side({{{3, 7}, 50}}), theirs);
    EXPECT_EQ(
        json(result),
        R"({"simple":[],"multi":[{"left":1,"right":2,"status":[{"left":3,"right":7,"latency":80}],"latency":80}]})");

    // With no table entry for (3, 7) the pair is still offered, at the maximum latency, instead of
    // disappearing.
    result = negotiate_orb_groups(our_side({}), theirs);
    ASSERT_EQ(result.multi.size(), 1u);
    EXPECT_EQ(result.multi[0].latency, kMax);
    EXPECT_EQ(result.multi[0].status.at(0).latency, kMax);

    // Our relay 7, their relay 3: the table holds the pair as (3, 7).
    const auto swapped = ours({grp(1, {up(7, 10)})}, {{1, true}, {2, true}}, {{{3, 7}, 50}});
    result = negotiate_orb_groups(swapped, {grp(2, {up(3, 20)})});
    ASSERT_EQ(result.multi.size(), 1u);
    // left and right keep the side each relay belongs to, 7 for ours and 3 for theirs, although
    // the table key is ordered the other way.
    EXPECT_EQ(result.multi[0].status.at(0), (MultiOrbStatus{7, 3, 80}));
}

TEST(NegotiateMulti, WhichGroupPairsTakePart) {
    // Our groups 1, 2 (multi-hop) and 3 (not); the peer reports 1, 2, 3 and 4
    // (4 is unknown to us). Only relays connected on both sides give options.
    const auto our_side = ours({grp(1, {up(10, 1)}), grp(2, {down(20, 1)}), grp(3, {up(30, 1)})},
                               {{1, true}, {2, true}, {3, false}}, {{{10, 20}, 5}});
    // The peer's groups are given in descending order to show that the order of the report does
    // not carry over into the result.
    const std::vector<OrbGroupStatus> theirs{grp(4, {up(40, 1)}), grp(3, {up(30, 1)}), grp(2, {up(20, 1)}),
                                             grp(1, {up(10, 1)})};
    const auto result = negotiate_orb_groups(our_side, theirs);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const auto& m : result.multi)
        pairs.emplace_back(m.left, m.right);
    // Same ids never pair; 3 and 4 are not our multi-hop groups. (1, 2) costs
    // 1 + 1 + 5 = 7; (2, 1) has no option, our relay 20 being down.
    EXPECT_EQ(pairs, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}, {2, 1}}));
    EXPECT_EQ(result.multi[0].latency, 7u);
    // A pair of groups without options is still listed, so callers must expect an empty status
    // here.
    EXPECT_EQ(result.multi[1].latency, kMax);
    EXPECT_TRUE(result.multi[1].status.empty());
}

TEST(NegotiateMulti, OptionsRankedStablyInPairingOrder) {
    // Each route costs 10 + 10 plus the hop: (1, 9) comes to 21 and the other three to 25. Those
    // three must stay in pairing order, our relay first and then theirs: (1, 8), (2, 8), (2, 9).
    const auto our_side = ours({grp(1, {up(1, 10), up(2, 10)})}, {{1, true}, {5, true}},
                               {{{1, 8}, 5}, {{2, 8}, 5}, {{1, 9}, 1}, {{2, 9}, 5}});
    const auto result = negotiate_orb_groups(our_side, {grp(5, {up(8, 10), up(9, 10)})});
    ASSERT_EQ(result.multi.size(), 1u);
    EXPECT_EQ(result.multi[0].status, (std::vector<MultiOrbStatus>{{1, 9, 21}, {1, 8, 25}, {2, 8, 25}, {2, 9, 25}}));
    EXPECT_EQ(result.multi[0].latency, 21u);
}

TEST(Negotiate, AHugeReportIsBoundedToItsFirstGroupsAndRelays) {
    // Our relay 1000 of group 1 is past the first relays of the peer's group;
    // our group 7 is past its first groups.
    std::vector<OrbStatus> many;
    // Ids run upward from 1, so the relays kept after the cut are the lowest ids and relay 1 is
    // among them.
    for (std::uint32_t id = 1; id <= 100'000; ++id)
        many.push_back(up(id, 1));
    std::vector<OrbGroupStatus> theirs{grp(1, many)};
    // Together with group 1 these fill more than the allowed number of groups, which pushes group
    // 7, added last, out of the part that is negotiated.
    for (std::uint32_t id = 100; id < 100 + 2 * kMaxReportedGroups; ++id)
        theirs.push_back(grp(id, {up(1, 1)}));
    theirs.push_back(grp(7, {up(1, 1)}));
    const auto our_side = ours({grp(1, {up(1, 5), up(1000, 5)}), grp(7, {up(1, 5)})}, {{1, true}, {7, true}},
                               {{{1, 1}, 1}});
    const auto result = negotiate_orb_groups(our_side, theirs);
    // Group 7 is present on both sides, yet its entry was cut from the report, so only group 1 is
    // common.
    ASSERT_EQ(result.simple.size(), 1u);
    EXPECT_EQ(result.simple[0].id, 1u);
    ASSERT_EQ(result.simple[0].status.size(), 1u);  // relay 1 only, not 1000
    EXPECT_EQ(result.simple[0].status[0].id, 1u);
    // Two-relay options: our group 7 with the peer's group 1, bounded likewise.
    ASSERT_EQ(result.multi.size(), 1u);
    // Our group 7 has one connected relay, which is paired with each relay kept from the peer's
    // group 1. Pairs without a table entry count as well, since they are listed at the maximum
    // latency.
    EXPECT_EQ(result.multi[0].status.size(), kMaxReportedRelays);
}

TEST(Negotiate, SaturatingAdd) {
    // The four cases go past the ceiling, land on it, stop one below it, and start from it.
    EXPECT_EQ(saturating_add(4294967290u, 10), kMax);
    EXPECT_EQ(saturating_add(4294967290u, 5), kMax);
    EXPECT_EQ(saturating_add(4294967290u, 4), 4294967294u);
    EXPECT_EQ(saturating_add(kMax, 0), kMax);
}

TEST(Negotiate, ReadsTheRelaySnapshot) {
    auto snapshot = std::make_shared<SharedSnapshot>();
    // status and groups are filled by hand here, not through update_from: negotiation takes the
    // relay figures from status and only the multi_hop flag from groups.
    snapshot->value.status = {grp(1, {up(3, 10)}), grp(2, {up(4, 10)})};
    for (const auto& [id, multi_hop] : {std::pair{1u, true}, std::pair{2u, false}})
        snapshot->value.groups.emplace(id, OrbGroup{.best = std::nullopt,
                                                    .orbs = {},
                                                    .latency_gauge = group_latency_gauge(id),
                                                    .id = id,
                                                    .latency = kMax,
                                                    .multi_hop = multi_hop});
    snapshot->value.latencies = {{{3, 7}, 50}};
    // The channel is there only because the relay needs a sender; no task runs and no event is
    // sent.
    auto [tx, rx] = runtime::channel<Event>(1);
    const OrbRelay relay(std::move(tx), snapshot);

    const auto result = relay.negotiate_orb_groups({grp(1, {up(3, 1)}), grp(2, {up(7, 20)})});
    ASSERT_EQ(result.simple.size(), 2u);
    // 10 + 1 from relay 3. Group 2 shares no relay, ours being 4 and theirs 7, so it ranks second.
    EXPECT_EQ(result.simple[0].latency, 11u);
    // Their group 2 is not multi-hop on our side: no two-relay option.
    EXPECT_TRUE(result.multi.empty());
}

TEST(OrbStatusReports, LaterReportOfAPeerWinsAndUnnamedPeersKeepTheirEntries) {
    const DeviceID a{{1, 1, 1, 1, 1}}, b{{2, 2, 2, 2, 2}};
    const auto our_side = ours({grp(1, {up(3, 10)})});

    DeviceOrbStatusTable table;
    merge_orb_status(table, negotiate_reports(our_side, {{.status = {grp(1, {up(3, 5)})}, .id = a},
                                                         {.status = {grp(1, {up(3, 7)})}, .id = b}}));
    ASSERT_EQ(table.size(), 2u);
    // Our 10 plus the peer's 7.
    EXPECT_EQ(table.at(b).simple.at(0).latency, 17u);

    // A names only A, twice: A's later result holds, B's entry stays.
    merge_orb_status(table, negotiate_reports(our_side, {{.status = {grp(1, {up(3, 1)})}, .id = a},
                                                         {.status = {grp(1, {up(3, 2)})}, .id = a}}));
    // 10 + 2 from the second report; had the first one won, this would be 11.
    EXPECT_EQ(table.at(a).simple.at(0).latency, 12u);
    EXPECT_EQ(table.at(b).simple.at(0).latency, 17u);

    // An empty report changes nothing.
    merge_orb_status(table, negotiate_reports(our_side, {}));
    EXPECT_EQ(table.size(), 2u);
}

}  // namespace
