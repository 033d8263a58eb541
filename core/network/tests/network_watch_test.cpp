// A network's watchers and lifecycle over the in-memory control plane: the
// configuration task, the ACL watcher, the P2P-state watcher (with a short
// injected period), the bounded recompute queue, and stop.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "network_support.hpp"
#include "runtime/watch.hpp"
#include "tarnwick_core/acl.hpp"
#include "tarnwick_core/listener.hpp"

namespace {

using namespace network_test;
using tarnwick_core::acl::Filters;
using tarnwick_core::config::ConfigError;
using tarnwick_core::config::network::AclAction;
using tarnwick_core::config::network::AclEntry;
using tarnwick_core::p2p::AgentState;
using tarnwick_core::path::Path;
using tarnwick_core::path::PathMeta;
using tarnwick_core::peer::Peer;

class NetworkWatch : public NetworkFixture {
protected:
    std::shared_ptr<Peer> make_peer(const Identity& who) {
        auto pub = who.public_identity().value();
        auto key = tarnwick_core::peer::derive_key(own, pub).value();
        return std::make_shared<Peer>(pub, key, p2p->add_peer(pub), pub.id(),
                                      tarnwick_core::config::network::DeviceType::Normal);
    }
    static PeerMap map_of(std::vector<std::shared_ptr<Peer>> peers) {
        PeerMap map;
        for (auto& p : peers)
            map.emplace(p->id, p);
        return map;
    }
};

TEST_F(NetworkWatch, AclFollowsEachConfigurationAndKeepsItsRulesOnABadList) {
    logger::Capture log(logger::Level::Warn);
    Net net = join();
    Configuration{net, configr}.enable_acl();
    const auto allow_all = *access::acl(net).rules();

    const std::vector<AclEntry> deny_ssh{{"*", "10.0.0.0/8", {}, {{22, 22}}, 6, AclAction::Deny}};
    NetworkConfig cfg = config_of(kNet, {});
    cfg.acl = deny_ssh;
    configr->set_config(cfg);
    const Filters expected = Filters::try_from(deny_ssh).value();
    ASSERT_TRUE(eventually([&] { return *access::acl(net).rules() == expected; }));
    ASSERT_FALSE(expected == allow_all);

    // A list with an unreadable address: logged, the rules in force stay.
    cfg.acl.push_back(AclEntry{"not-an-address", "*", {}, {}, 0, AclAction::Allow});
    configr->set_config(cfg);
    ASSERT_TRUE(
        eventually([&] { return log.count("ERROR tarnwick_core::network: parse acl rules failed") == 1; }));
    EXPECT_EQ(*access::acl(net).rules(), expected);

    // An empty list compiles to no rules at all.
    cfg.acl.clear();
    configr->set_config(cfg);
    ASSERT_TRUE(eventually([&] { return access::acl(net).rules()->rules().empty(); }));
    EXPECT_EQ(log.count("parse acl rules failed"), 1u);
}

TEST_F(NetworkWatch, AConfigurationErrorIsLoggedAndTheLastConfigurationStays) {
    logger::Capture log(logger::Level::Warn);
    Net net = join();
    set_config_and_wait(net, config_of(kNet, {info_of(alice)}));
    configr->push_config_error(kNet, ConfigError::Unknown());
    ASSERT_TRUE(eventually([&] {
        return log.count("WARN tarnwick_core::network: failed to watch network config: unknown error") == 1;
    }));
    ASSERT_TRUE(access::config(net).has_value());
    EXPECT_EQ(access::config(net)->peers.size(), 1u);
    EXPECT_EQ(net.members()->size(), 1u);
}

TEST_F(NetworkWatch, The129thQueuedRecomputeRequestIsDropped) {
    auto [gate_tx, gate_rx] = runtime::watch<bool>(false);
    tarnwick_testing::RecordingPathWorker gated;
    gated.gate = gate_rx;
    Net net = connect(kNet, options(gated));

    logger::Capture log(logger::Level::Trace);
    for (std::uint8_t i = 1; i <= 129; ++i)
        net.request_paths({DeviceID{{0, 0, 0, 0, i}}});
    EXPECT_TRUE(log.lines().empty()) << "a dropped request is not logged";

    // Once the worker has taken what was queued, everything before a marker
    // queued now: the first 128 requests in order, and no 129th.
    gate_tx.send(true);
    ASSERT_TRUE(eventually([&] { return requests->size() == 128; }));
    const auto held = take_requests(net);
    ASSERT_EQ(held.size(), 128u);
    for (std::size_t i = 0; i < held.size(); ++i) {
        const PathRequest expected{DeviceID{{0, 0, 0, 0, static_cast<std::uint8_t>(i + 1)}}};
        ASSERT_EQ(held[i], expected);
    }
}

TEST_F(NetworkWatch, APeerWithoutAgentStateIsRetriedEachPeriodAndSubscribedOnce) {
    logger::Capture log(logger::Level::Debug);
    Net net = connect();
    // Alice is a member but not (yet) in the core-wide table: the topology has
    // no agent-state receiver for her.
    auto a = make_peer(alice);
    access::set_members(net, map_of({a}));
    Configuration{net, configr}.enable_p2p();

    const std::string failed =
        fmt::format("WARN tarnwick_core::network: subscribe {} p2p state failed", alice.id().to_string());
    ASSERT_TRUE(eventually([&] { return log.count(failed) >= 3; }));

    access::set_peers(topology, map_of({a}));
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : requests->requests()) {
            if (r == PathRequest{alice.id()})
                return true;
        }
        return false;
    }));
    take_requests(net);
    const std::size_t warnings = log.count(failed);

    // State changes now reach the network: logged and a request for that peer.
    tarnwick_testing::p2p::recording(a->agent).set_state(AgentState::Connected);
    ASSERT_TRUE(eventually([&] {
        auto all = requests->requests();
        return std::count(all.begin(), all.end(), PathRequest{alice.id()}) == 2;
    }));
    EXPECT_EQ(log.count(fmt::format("DEBUG tarnwick_core::network: state change to Connected id=\"{}\"",
                                           alice.id().to_string())),
              1u);
    auto taken = take_requests(net);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], PathRequest{alice.id()});

    // Leaving and rejoining the network does not subscribe her again. Bob, a
    // member without agent state, is the probe: each pass warns about him once,
    // so three more warnings mean a whole pass started and ended after a change.
    auto b = make_peer(bob);
    const std::string bob_failed =
        fmt::format("WARN tarnwick_core::network: subscribe {} p2p state failed", bob.id().to_string());
    const auto passes_over = [&](std::size_t before) {
        return eventually([&] { return log.count(bob_failed) >= before + 3; });
    };
    access::set_members(net, map_of({b}));
    ASSERT_TRUE(passes_over(0));
    access::set_members(net, map_of({a, b}));
    ASSERT_TRUE(passes_over(log.count(bob_failed)));
    EXPECT_TRUE(take_requests(net).empty());
    EXPECT_EQ(log.count(failed), warnings);

    // The one subscription still delivers after the peer came back.
    tarnwick_testing::p2p::recording(a->agent).set_state(AgentState::Failed);
    ASSERT_TRUE(
        eventually([&] { return log.count("DEBUG tarnwick_core::network: state change to Failed") == 1; }));
}

TEST_F(NetworkWatch, EveryPeersStatesReachTheWatcherInTheirOrder) {
    logger::Capture log(logger::Level::Debug);
    Net net = connect();
    std::vector<std::shared_ptr<Peer>> peers{make_peer(alice), make_peer(bob), make_peer(carol)};
    access::set_peers(topology, map_of(peers));
    access::set_members(net, map_of(peers));
    Configuration{net, configr}.enable_p2p();
    // Times a peer was named in a recompute request so far.
    const auto requested = [&](const DeviceID& id) {
        std::size_t n = 0;
        for (const auto& r : requests->requests())
            n += static_cast<std::size_t>(std::count(r.begin(), r.end(), id));
        return n;
    };
    // Subscribed: each peer named once.
    ASSERT_TRUE(eventually([&] {
        return std::all_of(peers.begin(), peers.end(), [&](const auto& p) { return requested(p->id) == 1; });
    }));

    // Interleaved bursts: each peer's states arrive, in the order they were set.
    const std::vector<std::pair<AgentState, std::string>> burst{
        {AgentState::Connected, "Connected"}, {AgentState::Failed, "Failed"}, {AgentState::Connected, "Connected"}};
    for (const auto& [state, name] : burst) {
        for (const auto& p : peers)
            tarnwick_testing::p2p::recording(p->agent).set_state(state);
    }
    for (const auto& p : peers) {
        const std::string id = fmt::format("id=\"{}\"", p->id.to_string());
        ASSERT_TRUE(eventually([&] { return requested(p->id) == 1 + burst.size(); })) << id;
        std::vector<std::string> seen;
        for (const auto& line : log.lines()) {
            if (line.find("state change to") != std::string::npos && line.find(id) != std::string::npos)
                seen.push_back(line);
        }
        ASSERT_EQ(seen.size(), burst.size()) << id;
        for (std::size_t i = 0; i < burst.size(); ++i)
            EXPECT_NE(seen[i].find("state change to " + burst[i].second + " "), std::string::npos) << seen[i];
    }
}

TEST_F(NetworkWatch, StopEndsEveryWatcherAndResetsTheListener) {
    Net net = join();
    Configuration c{net, configr};
    c.enable_orb();
    c.enable_p2p();
    c.enable_acl();
    ASSERT_EQ(net.task_handles().size(), 6u);  // path worker, sync, config, orb, p2p, acl

    class Listener final : public tarnwick_core::tarnwick::DataListener {
    public:
        runtime::Task<std::expected<void, tarnwick_core::error::Error>> on_data(
            DeviceID, std::vector<tarnwick_protocol::Buff>) override {
            co_return std::expected<void, tarnwick_core::error::Error>{};
        }
    };
    auto mine = std::make_shared<Listener>();
    net.subscribe(mine);
    EXPECT_EQ(access::listener(net), mine);
    const tarnwick_core::network::PathMap table{{alice.id(), Path{alice.id(), PathMeta::orb(2), std::nullopt}}};
    net.set_paths(table);
    set_config_and_wait(net, config_of(kNet, {info_of(alice)}));

    logger::Capture log(logger::Level::Debug);
    net.stop();
    EXPECT_TRUE(net.is_stopped());
    EXPECT_EQ(log.count("DEBUG tarnwick_core::network: stopped id="), 1u);
    EXPECT_TRUE(log.contains("0a0b0c0d"));
    EXPECT_NE(std::dynamic_pointer_cast<tarnwick_core::tarnwick::DefaultListener>(access::listener(net)), nullptr);
    ASSERT_TRUE(eventually([&] {
        for (const auto& h : net.task_handles()) {
            if (!h.is_finished())
                return false;
        }
        return true;
    }));
    EXPECT_EQ(net.paths(), table);

    // Every task has ended (above), so nothing reacts to configurations any
    // more; a second stop is harmless.
    auto members = net.members();
    configr->set_config(config_of(kNet, {info_of(bob)}));
    EXPECT_EQ(net.members(), members);
    net.stop();
    EXPECT_EQ(log.count("DEBUG tarnwick_core::network: stopped"), 2u);
}

}  // namespace
