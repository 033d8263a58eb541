// The relay-status watcher on the process-wide buses. Its own executable,
// because the buses are process-wide; each test waits until its watcher has
// subscribed and, at the end, until it has let go again.

#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "network_support.hpp"
#include "tarnwick_core/buses.hpp"

namespace {

using namespace network_test;
using tarnwick_core::config::client::ClientOrbStatus;
using tarnwick_core::peer::Peer;
using tarnwick_core::topology::ORB_CHANGED;
using tarnwick_core::topology::ORB_STATUS;

class OrbWatcher : public NetworkFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(ORB_STATUS().receiver_count(), 0u);
        net.emplace(connect());
        PeerMap members;
        for (const Identity* who : {&alice, &bob}) {
            auto pub = who->public_identity().value();
            members.emplace(pub.id(),
                            std::make_shared<Peer>(pub, tarnwick_core::peer::derive_key(own, pub).value(), nullptr,
                                                   pub.id(), tarnwick_core::config::network::DeviceType::Normal));
        }
        access::set_members(*net, std::move(members));
        Configuration{*net, configr}.enable_orb();
        ASSERT_TRUE(
            eventually([] { return ORB_STATUS().receiver_count() == 1 && ORB_CHANGED().receiver_count() == 1; }));
    }
    void TearDown() override {
        net->stop();
        EXPECT_TRUE(
            eventually([] { return ORB_STATUS().receiver_count() == 0 && ORB_CHANGED().receiver_count() == 0; }));
        NetworkFixture::TearDown();
    }

    static ClientOrbStatus status_of(DeviceID id) { return ClientOrbStatus{{}, id}; }

    std::optional<Net> net;
};

// The watcher reacts on its own task: wait for the requests themselves, then
// check that nothing else was asked.
TEST_F(OrbWatcher, StatusListsAskForTheMembersTheyNameInListOrder) {
    const DeviceID stranger{{9, 9, 9, 9, 9}};
    (void)ORB_STATUS().send({status_of(stranger)});
    (void)ORB_STATUS().send({status_of(bob.id()), status_of(stranger), status_of(alice.id())});
    ASSERT_TRUE(eventually([&] { return requests->size() >= 2; }));
    auto taken = take_requests(*net);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_TRUE(taken[0].empty()) << "a list naming only other networks' devices still asks, with no id";
    EXPECT_EQ(taken[1], (PathRequest{bob.id(), alice.id()}));
}

TEST_F(OrbWatcher, ARelayChangeAsksForEveryMemberAlsoAfterLostNotices) {
    const std::vector<DeviceID> everyone = sorted({alice.id(), bob.id()});
    (void)ORB_CHANGED().send(events::Unit{});
    ASSERT_TRUE(eventually([&] { return requests->size() >= 1; }));
    auto taken = take_requests(*net);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(sorted(taken[0]), everyone);

    // More notices than the bus holds: the watcher hears of the loss and goes on
    // listening to both buses.
    for (int i = 0; i < 40; ++i)
        (void)ORB_CHANGED().send(events::Unit{});
    (void)ORB_STATUS().send({status_of(alice.id())});
    std::vector<PathRequest> seen;
    ASSERT_TRUE(eventually([&] {
        seen = requests->requests();
        return std::count(seen.begin(), seen.end(), PathRequest{alice.id()}) == 1;
    }));
    std::size_t changes = 0;
    for (std::size_t i = 2; i < seen.size(); ++i) {  // after the first request and its marker
        if (seen[i] == PathRequest{alice.id()})
            continue;
        EXPECT_EQ(sorted(seen[i]), everyone);
        ++changes;
    }
    EXPECT_LE(changes, 40u);
}

// A two-relay override that arrived before any relay status stood as Auto; the
// first relay status that gives the pair an option converts it.
class TwoRelayOverride : public NetworkFixture {};

TEST_F(TwoRelayOverride, ConvertedAgainWhenRelayStatusArrives) {
    using tarnwick_core::config::network::OverridePath;
    using tarnwick_core::config::network::PathKind;
    using tarnwick_core::path::PathMeta;
    ASSERT_EQ(ORB_STATUS().receiver_count(), 0u);
    Net net = join();
    Configuration{net, configr}.enable_orb();
    ASSERT_TRUE(eventually([] { return ORB_STATUS().receiver_count() == 1; }));

    NetworkConfig cfg = config_of(kNet, {info_of(bob), info_of(alice)});
    cfg.paths = {OverridePath{bob.id(), PathKind{PathKind::MultiOrb{1, 2}}},
                 OverridePath{alice.id(), PathKind{PathKind::MultiOrb{1, 2}}}};
    set_config_and_wait(net, cfg);
    using Overrides = tarnwick_core::network::OverrideMap;
    const Overrides unconverted{{bob.id(), PathMeta::automatic()}, {alice.id(), PathMeta::automatic()}};
    ASSERT_TRUE(eventually([&] { return access::overrides(net) == unconverted; }));

    // A status naming bob but without the pair: still Auto.
    (void)ORB_STATUS().send({ClientOrbStatus{{}, bob.id()}});
    ASSERT_TRUE(eventually([&] { return !requests->requests().empty(); }));
    EXPECT_EQ(access::overrides(net), unconverted);

    // Once negotiated, a status naming only bob converts both; alice, converted
    // without being named, is asked for too, and bob only once.
    tarnwick_core::config::orb::DeviceOrbStatus negotiated;
    negotiated.multi = {{.left = 1, .right = 2, .status = {{.left = 10, .right = 21, .latency = 80}}, .latency = 80}};
    access::merge_orb_status(topology, {{bob.id(), negotiated}, {alice.id(), negotiated}});
    (void)ORB_STATUS().send({ClientOrbStatus{{}, bob.id()}});
    ASSERT_TRUE(eventually([&] {
        return access::overrides(net) ==
               Overrides{{bob.id(), PathMeta::multi_orb(1, 21)}, {alice.id(), PathMeta::multi_orb(1, 21)}};
    }));
    ASSERT_TRUE(eventually([&] {
        auto all = requests->requests();
        return std::find(all.begin(), all.end(), PathRequest{bob.id(), alice.id()}) != all.end();
    }));
    net.stop();
    EXPECT_TRUE(eventually([] { return ORB_STATUS().receiver_count() == 0; }));
}

// A pending conversion only fills in the entry it was made for: a later entry
// of the same configuration, an override set through the API or a
// configuration without the entry must stay as they are.
TEST_F(TwoRelayOverride, APendingConversionNeverOverwritesALaterSetting) {
    using tarnwick_core::config::network::OverridePath;
    using tarnwick_core::config::network::PathKind;
    using tarnwick_core::path::PathMeta;
    using Overrides = tarnwick_core::network::OverrideMap;
    ASSERT_EQ(ORB_STATUS().receiver_count(), 0u);
    Net net = join();
    Configuration{net, configr}.enable_orb();
    ASSERT_TRUE(eventually([] { return ORB_STATUS().receiver_count() == 1; }));
    set_config_and_wait(net, config_of(kNet, {info_of(bob)}));

    enum class Later { None, ApiDirect, ConfigWithoutEntry };
    struct Case {
        const char* label;
        bool later_direct_entry;  // the configuration lists bob again, as Direct
        Later later;
        Overrides expected;
    };
    const Case cases[] = {
        {"later configuration entry", true, Later::None, {{bob.id(), PathMeta::direct()}}},
        {"override set through the API", false, Later::ApiDirect, {{bob.id(), PathMeta::direct()}}},
        {"configuration without the entry", false, Later::ConfigWithoutEntry, {}},
    };
    std::uint32_t their_group = 2;
    for (const auto& c : cases) {
        ++their_group;  // a pair no earlier case negotiated
        NetworkConfig cfg = config_of(kNet, {info_of(bob)});
        cfg.paths = {OverridePath{bob.id(), PathKind{PathKind::MultiOrb{1, their_group}}}};
        if (c.later_direct_entry)
            cfg.paths.push_back(OverridePath{bob.id(), PathKind{PathKind::Direct{}}});
        configr->set_config(cfg);
        const Overrides first = c.later_direct_entry ? Overrides{{bob.id(), PathMeta::direct()}}
                                                     : Overrides{{bob.id(), PathMeta::automatic()}};
        ASSERT_TRUE(eventually([&] { return access::overrides(net) == first; })) << c.label;
        if (c.later == Later::ApiDirect)
            net.set_override_paths({{bob.id(), PathMeta::direct()}});
        if (c.later == Later::ConfigWithoutEntry) {
            configr->set_config(config_of(kNet, {info_of(bob)}));
            ASSERT_TRUE(eventually([&] { return access::overrides(net).empty(); })) << c.label;
        }

        // The pair is negotiated now; the status asks for bob's path after any conversion.
        tarnwick_core::config::orb::DeviceOrbStatus negotiated;
        negotiated.multi = {
            {.left = 1, .right = their_group, .status = {{.left = 10, .right = 21, .latency = 80}}, .latency = 80}};
        access::merge_orb_status(topology, {{bob.id(), negotiated}});
        const auto asked = requests->requests().size();
        (void)ORB_STATUS().send({ClientOrbStatus{{}, bob.id()}});
        ASSERT_TRUE(eventually([&] { return requests->requests().size() > asked; })) << c.label;
        EXPECT_EQ(access::overrides(net), c.expected) << c.label;
    }
    net.stop();
    EXPECT_TRUE(eventually([] { return ORB_STATUS().receiver_count() == 0; }));
}

}  // namespace
