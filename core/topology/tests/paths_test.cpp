// The topology's path operations over live peers, agents, relay options and the
// relay snapshot: what each agent, options table and relay lookup contributes
// to a computed path (the decision's own table is in core/path/decision), the
// fallback, the status reads, restart, the two-relay override conversion and
// the agent-state subscriptions.

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/task.hpp"
#include "tarnwick_core/path.hpp"
#include "tarnwick_core/topology.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/topology_paths.hpp"

namespace {

using tarnwick_core::SocketAddr;
using tarnwick_core::config::orb::DeviceOrbStatus;
using tarnwick_core::config::orb::MultiGroupStatus;
using tarnwick_core::config::orb::OrbGroupStatus;
using tarnwick_core::p2p::AgentState;
using tarnwick_core::p2p::location::LocationPrefer;
using tarnwick_core::p2p::location::LocationPreferExt;
using tarnwick_core::path::Path;
using tarnwick_core::path::PathMeta;
using tarnwick_identity::id::DeviceID;
using tarnwick_testing::PathTopology;
using Link = tarnwick_testing::p2p::RecordingAgent::Link;

const SocketAddr kDirect = PathTopology::addr("198.18.0.2", 41641);
const SocketAddr kOther = PathTopology::addr("198.18.0.3", 41641);
const SocketAddr kRelay1 = PathTopology::addr("198.18.1.1", 9000);
const SocketAddr kRelay2 = PathTopology::addr("198.18.1.2", 9000);
const SocketAddr kFallback = PathTopology::addr("198.18.1.9", 9000);

OrbGroupStatus simple(std::uint32_t group, std::uint32_t latency) {
    return {.id = group, .status = {{.id = group * 10, .latency = latency, .connected = true}}, .latency = latency};
}
MultiGroupStatus multi(std::uint32_t left, std::uint32_t right, std::uint32_t latency) {
    return {.left = left, .right = right, .status = {{left * 10, right * 10 + 1, latency}}, .latency = latency};
}

class TopologyPaths : public ::testing::Test {
protected:
    TopologyPaths() : rt_(1), world_(rt_.executor()) { world_.set_relays({{1, kRelay1}, {2, kRelay2}}); }

    // A peer whose agent is in `state` with `link`, and (when given) relay options.
    DeviceID peer(AgentState state, Link link, std::optional<DeviceOrbStatus> options = std::nullopt) {
        const DeviceID id = world_.add_peer();
        world_.agent(id).set_state(state);
        world_.agent(id).set_link(std::move(link));
        if (options)
            world_.set_options(id, *options);
        return id;
    }
    Path compute(const DeviceID& id, const tarnwick_core::path::OverrideMap& overrides = {}) {
        const std::vector<DeviceID> ids{id};
        auto paths = world_.topology().compute_paths_with_orb(ids, overrides);
        EXPECT_EQ(paths.size(), 1u);
        return paths.at(id);
    }

    runtime::Runtime rt_;
    PathTopology world_;
};

// Each row reads one more thing through the live objects: the agent's state,
// latency, location and address, the peer's options, the relay snapshot.
TEST_F(TopologyPaths, ComputedFromAgentsOptionsAndRelays) {
    struct Row {
        const char* label;
        AgentState state;
        Link link;
        std::optional<DeviceOrbStatus> options;
        PathMeta kind;
        std::optional<SocketAddr> endpoint;
    };
    const auto global = LocationPreferExt{.prefer = LocationPrefer::Global, .is_cross_chn = false};
    const auto unknown_cross = LocationPreferExt{.prefer = LocationPrefer::Unknown, .is_cross_chn = true};
    const DeviceOrbStatus orb30{.simple = {simple(1, 30)}, .multi = {}};
    const Row rows[] = {
        {"30 against 30: the relay",
         AgentState::Connected,
         {30, kDirect, std::nullopt, {}},
         orb30,
         PathMeta::orb(1),
         kRelay1},
        {"29 against 30: direct, at the agent's address",
         AgentState::Connected,
         {29, kDirect, std::nullopt, {}},
         orb30,
         PathMeta::direct(),
         kDirect},
        {"Global 25 against 30: the relay",
         AgentState::Connected,
         {25, kDirect, global, {}},
         orb30,
         PathMeta::orb(1),
         kRelay1},
        {"Global 19 against 30: direct",
         AgentState::Connected,
         {19, kDirect, global, {}},
         orb30,
         PathMeta::direct(),
         kDirect},
        {"Unknown across the border, empty multi: direct",
         AgentState::Connected,
         {900, kDirect, unknown_cross, {}},
         orb30,
         PathMeta::direct(),
         kDirect},
        {"no relay options: direct",
         AgentState::Connected,
         {900, kDirect, std::nullopt, {}},
         std::nullopt,
         PathMeta::direct(),
         kDirect},
        {"best 0 counts as the largest value",
         AgentState::Connected,
         {900, kDirect, std::nullopt, {}},
         DeviceOrbStatus{.simple = {simple(1, 0)}, .multi = {}},
         PathMeta::direct(),
         kDirect},
        {"40 against 40: Orb",
         AgentState::Running,
         {},
         DeviceOrbStatus{{simple(1, 40)}, {multi(2, 3, 40)}},
         PathMeta::orb(1),
         kRelay1},
        {"39 against 40: MultiOrb through our group's relay",
         AgentState::Running,
         {},
         DeviceOrbStatus{{simple(1, 40)}, {multi(2, 3, 39)}},
         PathMeta::multi_orb(2, 31),
         kRelay2},
        {"not Connected, no options: Auto without endpoint",
         AgentState::Failed,
         {900, kDirect, std::nullopt, {}},
         std::nullopt,
         PathMeta::automatic(),
         std::nullopt},
    };
    for (const auto& r : rows) {
        const DeviceID id = peer(r.state, r.link, r.options);
        EXPECT_EQ(compute(id), (Path{id, r.kind, r.endpoint})) << r.label << ": got " << compute(id).debug();
    }
}

// A computation reads the relay options and the agent's link as they are now:
// each change of either after a computation changes the next one, both ways.
TEST_F(TopologyPaths, ChangedOptionsAndLinksReachTheNextComputation) {
    const DeviceID id = peer(AgentState::Connected, {30, kDirect, std::nullopt, {}});
    EXPECT_EQ(compute(id), (Path{id, PathMeta::direct(), kDirect}));
    world_.set_options(id, DeviceOrbStatus{.simple = {simple(1, 20)}, .multi = {}});
    EXPECT_EQ(compute(id), (Path{id, PathMeta::orb(1), kRelay1}));
    world_.set_options(id, DeviceOrbStatus{.simple = {simple(1, 40)}, .multi = {}});
    EXPECT_EQ(compute(id), (Path{id, PathMeta::direct(), kDirect}));
    world_.agent(id).set_link({50, kDirect, std::nullopt, {}});
    EXPECT_EQ(compute(id), (Path{id, PathMeta::orb(1), kRelay1}));
    world_.agent(id).set_link({10, kOther, std::nullopt, {}});
    EXPECT_EQ(compute(id), (Path{id, PathMeta::direct(), kOther}));
    world_.agent(id).set_state(AgentState::Failed);
    EXPECT_EQ(compute(id), (Path{id, PathMeta::orb(1), kRelay1}));
}

TEST_F(TopologyPaths, OverridesAndFallback) {
    const DeviceID no_address = peer(AgentState::Running, {});
    const DeviceID connected = peer(AgentState::Connected, {5, kDirect, std::nullopt, {}},
                                    DeviceOrbStatus{.simple = {simple(1, 90)}, .multi = {}});
    const DeviceID unknown = world_.add_peer();
    const tarnwick_core::path::OverrideMap overrides{{no_address, PathMeta::direct()},
                                                     {connected, PathMeta::automatic()}};

    // Direct without an address, and no relay fallback: the kind without endpoint.
    EXPECT_EQ(compute(no_address, overrides), (Path{no_address, PathMeta::direct(), std::nullopt}));
    EXPECT_EQ(world_.topology().get_fallback(no_address), std::nullopt);
    // With a relay fallback: Orb of the fallback group.
    world_.set_relays({{1, kRelay1}}, tarnwick_core::orb::Fallback{9, kFallback});
    EXPECT_EQ(compute(no_address, overrides), (Path{no_address, PathMeta::orb(9), kFallback}));
    EXPECT_EQ(world_.topology().get_fallback(no_address), (Path{no_address, PathMeta::orb(9), kFallback}));
    // Auto wins over a working direct link; the fallback of a Connected agent is direct.
    EXPECT_EQ(compute(connected, overrides), (Path{connected, PathMeta::automatic(), std::nullopt}));
    EXPECT_EQ(world_.topology().get_fallback(connected), (Path{connected, PathMeta::direct(), kDirect}));
    // A peer the table does not know gets no path, and the relay fallback.
    const DeviceID stranger{{0xee, 0, 0, 0, 1}};
    const std::vector<DeviceID> ids{stranger, unknown};
    const auto paths = world_.topology().compute_paths_with_orb(ids, {});
    EXPECT_FALSE(paths.contains(stranger));
    EXPECT_TRUE(paths.contains(unknown));
    EXPECT_EQ(world_.topology().get_fallback(stranger), (Path{stranger, PathMeta::orb(9), kFallback}));
}

TEST_F(TopologyPaths, StatusReadsAndRestart) {
    const tarnwick_core::p2p::CandidateStatus pair{.address = kDirect, .latency = 12, .connected = true};
    const DeviceID a = peer(AgentState::Connected, {12, kDirect, std::nullopt, {pair}},
                            DeviceOrbStatus{.simple = {simple(1, 30)}, .multi = {}});
    const DeviceID b = peer(AgentState::Running, {});

    const auto status = world_.topology().p2p_status();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status.at(a), (tarnwick_core::topology::P2PInfo{2, 12, {pair}, kDirect}));
    EXPECT_EQ(status.at(b), (tarnwick_core::topology::P2PInfo{3, 4294967295u, {}, std::nullopt}));

    auto copy = world_.topology().get_orb_status();
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy.at(a).simple.front().latency, 30u);
    copy.clear();  // a copy: the table itself is untouched
    EXPECT_EQ(world_.topology().get_orb_status().size(), 1u);

    world_.topology().restart_agent(a);
    world_.topology().restart_agent(DeviceID{{0xee, 0, 0, 0, 1}});  // unknown: nothing
    EXPECT_EQ(world_.agent(a).restarts(), 1u);
    EXPECT_EQ(world_.agent(b).restarts(), 0u);
}

// Both groups of a two-relay override must match the pair: combining our group
// with a relay chosen for another of our groups gives a route that our relay
// cannot forward.
TEST_F(TopologyPaths, ConvertMultiOrbPathMatchesBothGroups) {
    const auto kMax = tarnwick_core::config::orb::kUnknownLatency;
    const DeviceID id = peer(AgentState::Running, {},
                             DeviceOrbStatus{.simple = {},
                                             .multi = {{.left = 5, .right = 2, .status = {{50, 8, 10}}, .latency = 10},
                                                       {.left = 1, .right = 2, .status = {{10, 9, 20}}, .latency = 20},
                                                       {.left = 1, .right = 3, .status = {}, .latency = kMax}}});
    const auto& t = world_.topology();
    EXPECT_EQ(t.convert_multi_orb_path(id, 1, 2), PathMeta::multi_orb(1, 9));
    EXPECT_EQ(t.convert_multi_orb_path(id, 7, 2), std::nullopt);                 // only groups 5 and 1 of ours reach 2
    EXPECT_EQ(t.convert_multi_orb_path(id, 1, 3), std::nullopt);                 // the pair has no option
    EXPECT_EQ(t.convert_multi_orb_path(world_.add_peer(), 1, 2), std::nullopt);  // no options at all
}

TEST_F(TopologyPaths, TwoSubscriptionsBothSeeLaterStates) {
    const DeviceID id = peer(AgentState::Running, {});
    auto first = world_.topology().subscribe_p2p_state(id);
    auto second = world_.topology().subscribe_p2p_state(id);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(world_.topology().subscribe_p2p_state(DeviceID{{0xee, 0, 0, 0, 1}}));
    world_.agent(id).set_state(AgentState::Connected);
    for (auto* rx : {&*first, &*second}) {
        auto got = rx->try_recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, AgentState::Connected);
    }
}

}  // namespace
