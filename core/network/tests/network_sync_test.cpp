// Peer synchronisation over the in-memory control plane: the two peer tables,
// agents made once per device, recompute requests only when the membership
// changes, Topology::batch_add's per-entry rejections, and override paths.

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "network_support.hpp"

namespace {

using namespace network_test;
using tarnwick_core::config::client::Candidate;
using tarnwick_core::config::network::OverridePath;
using tarnwick_core::config::network::PathKind;
using tarnwick_core::path::PathMeta;
using tarnwick_core::peer::Peer;

class PeerSync : public NetworkFixture {};

TEST_F(PeerSync, MembershipChangesAskForPathsAndTheCoreWideTableNeverShrinks) {
    Net net = join();
    const std::vector<DeviceID> abc = sorted({alice.id(), bob.id(), carol.id()});

    // First configuration: three new peers, three agents, one request naming all three.
    set_config_and_wait(net, config_of(kNet, {info_of(alice), info_of(bob), info_of(carol)}));
    auto members = net.members();
    EXPECT_EQ(ids_of(*members), abc);
    EXPECT_EQ(p2p->add_peer_calls(), 3u);
    auto everyone = topology.peers();
    EXPECT_EQ(ids_of(*everyone), abc);
    for (const auto& [id, peer] : *members) {
        EXPECT_EQ(everyone->at(id), peer) << "both tables share one Peer";
        ASSERT_NE(peer->agent, nullptr);
        EXPECT_EQ(peer->agent, p2p->agent(id));
    }
    auto taken = take_requests(net);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(sorted(taken[0]), abc);

    // The same configuration again: same objects updated in place, no agent, no request.
    set_config_and_wait(net, config_of(kNet, {info_of(alice), info_of(bob), info_of(carol)}));
    EXPECT_EQ(p2p->add_peer_calls(), 3u);
    for (const auto& [id, peer] : *net.members()) {
        EXPECT_EQ(members->at(id), peer);
        EXPECT_EQ(tarnwick_testing::p2p::recording(peer->agent).remote_candidate_updates(), 2u);
    }
    EXPECT_TRUE(take_requests(net).empty());

    // Carol leaves: gone from the network, kept core-wide, one request for the rest.
    set_config_and_wait(net, config_of(kNet, {info_of(alice), info_of(bob)}));
    EXPECT_EQ(ids_of(*net.members()), sorted({alice.id(), bob.id()}));
    EXPECT_EQ(ids_of(*topology.peers()), abc);
    taken = take_requests(net);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(sorted(taken[0]), sorted({alice.id(), bob.id()}));

    // Nobody left: an empty table and a request with an empty list.
    set_config_and_wait(net, config_of(kNet, {}));
    EXPECT_TRUE(net.members()->empty());
    taken = take_requests(net);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(taken[0].empty());

    // Carol comes back: the Peer (and agent) made at first, not a new one.
    set_config_and_wait(net, config_of(kNet, {info_of(carol)}));
    EXPECT_EQ(net.members()->at(carol.id()), members->at(carol.id()));
    EXPECT_EQ(p2p->add_peer_calls(), 3u);
}

TEST_F(PeerSync, TwoNetworksListingOneDeviceShareOnePeer) {
    Net first = join(kNet);
    Net second = join(kOtherNet);
    // Both configurations land at once; batch_lock serialises the two updates.
    configr->set_config(config_of(kNet, {info_of(alice), info_of(bob)}));
    configr->set_config(config_of(kOtherNet, {info_of(alice), info_of(carol)}));
    ASSERT_TRUE(eventually([&] { return first.members()->size() == 2 && second.members()->size() == 2; }));
    auto shared = topology.peers()->at(alice.id());
    EXPECT_EQ(first.members()->at(alice.id()), shared);
    EXPECT_EQ(second.members()->at(alice.id()), shared);
    EXPECT_EQ(ids_of(*topology.peers()), sorted({alice.id(), bob.id(), carol.id()}));
    EXPECT_EQ(p2p->agent_count(), 3u);
    EXPECT_EQ(p2p->add_peer_calls(), 3u);
}

TEST_F(PeerSync, BatchAddRejectsBadEntriesOneByOne) {
    logger::Capture log(logger::Level::Debug);

    PeerInfo renamed = info_of(alice);
    renamed.id = DeviceID{{1, 2, 3, 4, 5}};  // the server's id is not what files the peer
    PeerInfo short_key = info_of(bob);
    short_key.public_key.pop_back();
    PeerInfo zero_x25519 = info_of(carol);
    std::fill(zero_x25519.encryption_key.begin(), zero_x25519.encryption_key.end(), 0);
    const Candidate c1{std::nullopt, SocketAddr(boost::asio::ip::make_address("198.18.0.7"), 1000), 1, 10};
    const Candidate c2{std::nullopt, SocketAddr(boost::asio::ip::make_address("198.18.0.8"), 1000), 2, 10};
    PeerInfo duplicate = info_of(alice, {c1, c2, c1});

    auto accepted = rt.block_on(topology.batch_add({renamed, info_of(own), short_key, zero_x25519, duplicate}));

    // Alice is accepted twice (one Peer), under the id of her key.
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[0], accepted[1]);
    EXPECT_EQ(accepted[0]->id, alice.id());
    EXPECT_EQ(ids_of(*topology.peers()), std::vector<DeviceID>{alice.id()});
    // The later entry's candidates, equal ones merged.
    const auto handed = tarnwick_testing::p2p::recording(accepted[0]->agent).remote_candidates();
    EXPECT_EQ(handed, tarnwick_core::p2p::candidate::candidate_set({c1, c2}));
    EXPECT_EQ(handed.size(), 2u);

    // A zero X25519 key is refused by OpenSSL either as a key or in the agreement.
    const std::size_t invalid = log.count("WARN tarnwick_core::topology: invalid public identity");
    const std::size_t failed =
        log.count("ERROR tarnwick_core::topology: failed to create peer error=\"Identity(");
    EXPECT_GE(invalid, 1u);
    EXPECT_EQ(invalid + failed, 2u);
    EXPECT_EQ(log.count("conflict"), 0u) << "own keys are skipped silently";
    EXPECT_EQ(p2p->add_peer_calls(), 1u);
}

TEST_F(PeerSync, SameIdWithAnotherKeyIsAConflictAndKeepsTheExistingPeer) {
    // A 40-bit id collision cannot be produced in a test: file Bob's Peer under
    // Alice's id, which is what the table holds after a real collision.
    auto bob_pub = bob.public_identity().value();
    auto alice_pub = alice.public_identity().value();
    auto squatter = std::make_shared<Peer>(bob_pub, tarnwick_core::peer::derive_key(own, bob_pub).value(), nullptr,
                                           alice.id(), tarnwick_core::config::network::DeviceType::Normal);
    PeerMap seeded;
    seeded.emplace(alice.id(), squatter);
    access::set_peers(topology, std::move(seeded));

    logger::Capture log(logger::Level::Warn);
    auto accepted = rt.block_on(topology.batch_add({info_of(alice), info_of(carol)}));

    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0]->id, carol.id());
    EXPECT_EQ(topology.peers()->at(alice.id()), squatter);
    EXPECT_EQ(squatter->identity().sign_raw()[0], bob_pub.sign_raw()[0]);
    const std::string expected =
        fmt::format("WARN tarnwick_core::topology: peer conflict detected, identity {} and {} has same id {}",
                    alice_pub.debug(), bob_pub.debug(), alice.id().to_string());
    EXPECT_EQ(log.lines(), std::vector<std::string>{expected});
}

TEST_F(PeerSync, OverridesAreReplacedWholeAndTheLaterEntryWins) {
    Net net = join();
    auto overrides = [&] {
        return access::overrides(net);
    };
    NetworkConfig cfg = config_of(kNet, {info_of(alice)});
    cfg.paths = {
        OverridePath{alice.id(), PathKind{PathKind::Orb{3}}},
        OverridePath{bob.id(), PathKind{PathKind::MultiOrb{1, 2}}},  // no negotiated option: Auto
        OverridePath{carol.id(), PathKind{PathKind::Direct{}}},
        OverridePath{alice.id(), PathKind{PathKind::Direct{}}},  // later entry for alice
    };
    set_config_and_wait(net, cfg);
    const tarnwick_core::network::OverrideMap expected{
        {alice.id(), PathMeta::direct()}, {bob.id(), PathMeta::automatic()}, {carol.id(), PathMeta::direct()}};
    ASSERT_TRUE(eventually([&] { return overrides() == expected; }));
    take_requests(net);

    // A map set by hand (the local API) lasts until the next configuration, which
    // replaces it whole; a change of overrides alone asks for no recomputation.
    access::set_overrides(net, {{bob.id(), PathMeta::orb(9)}});
    cfg.paths = {OverridePath{carol.id(), PathKind{PathKind::Auto{}}}};
    set_config_and_wait(net, cfg);
    const tarnwick_core::network::OverrideMap replaced{{carol.id(), PathMeta::automatic()}};
    ASSERT_TRUE(eventually([&] { return overrides() == replaced; }));
    EXPECT_TRUE(take_requests(net).empty());
}

}  // namespace

namespace {

// Without a worker of its own, a network runs the path worker: the request
// that peer synchronisation makes fills the path table from the topology, and
// a later request recomputes it.
TEST_F(PeerSync, TheNetworksPathWorkerFillsThePathTable) {
    tarnwick_core::network::Options o;
    o.path_worker_pause = 1ms;
    Net net = connect(kNet, std::move(o));
    Configuration{net, configr}.enable_network();
    set_config_and_wait(net, config_of(kNet, {info_of(alice)}));
    const DeviceID id = alice.id();
    ASSERT_TRUE(eventually([&] { return net.paths().contains(id); }));
    EXPECT_EQ(net.paths().at(id), (tarnwick_core::path::Path{id, PathMeta::automatic(), std::nullopt}));

    const SocketAddr direct(boost::asio::ip::make_address("198.18.0.2"), 41641);
    auto& agent = tarnwick_testing::p2p::recording(p2p->agent(id));
    agent.set_link({.latency = 3, .endpoint = direct, .location = std::nullopt, .candidates = {}});
    agent.set_state(tarnwick_core::p2p::AgentState::Connected);
    net.request_paths({id});
    EXPECT_TRUE(eventually([&] { return net.paths().at(id).endpoint == direct; }));
    EXPECT_EQ(net.paths().at(id), (tarnwick_core::path::Path{id, PathMeta::direct(), direct}));
}

}  // namespace
