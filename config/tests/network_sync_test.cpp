// The configuration long poll against the TLS control-server fixture: requests,
// restarts on subscription changes, replies reaching the streams, and the
// back-off after a failed call on a virtual clock.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "api/client/network.pb.h"
#include "call.hpp"
#include "channel.hpp"
#include "client_api.hpp"
#include "logger/logger.hpp"
#include "network_api.hpp"
#include "network_shared.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_testing/control_server.hpp"
#include "tls_server.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/test_pki.hpp"

namespace {

namespace net = api::client::network;
using tarnwick_testing::ControlServer;
using tarnwick_testing::eventually;
using tarnwick_testing::Reply;
using tarnwick_testing::StreamScript;
namespace nw = tarnwick_config::network;

const std::string kNetA("\x01\x02\x03\x04", 4);
tarnwick_protocol::NetId net_a() {
    return *tarnwick_protocol::NetId::try_from(std::span(reinterpret_cast<const std::uint8_t*>(kNetA.data()), 4));
}

class NetworkSync : public ::testing::Test {
protected:
    void SetUp() override {
        tls_.start("sync");
        ASSERT_FALSE(HasFatalFailure());
        server_ = tls_.server.get();
        server_->set_default(std::string(nw::kSync), Reply::held());
        tls_.connect();
        ASSERT_FALSE(HasFatalFailure());
        auto [shared, worker] = nw::Shared::create(rt_.executor(), *tls_.channel, "device-token-1", clock_);
        shared_ = std::move(shared);
        worker_ = std::move(worker);
    }
    void TearDown() override {
        worker_.abort();
        tls_.stop();
    }
    std::vector<net::SyncRequest> syncs() const {
        std::vector<net::SyncRequest> out;
        for (const auto& r : server_->requests(nw::kSync))
            out.push_back(*r.as<net::SyncRequest>());
        return out;
    }
    bool syncs_are(std::size_t n) const { return server_->requests(nw::kSync).size() == n; }

    runtime::ManualClock clock_;
    runtime::Runtime rt_{2};
    tarnwick_config::testing::TlsServer tls_;
    ControlServer* server_ = nullptr;
    std::shared_ptr<nw::Shared> shared_;
    runtime::TaskHandle worker_;
};

TEST_F(NetworkSync, LongPollFollowsSubscriptionsAndReplies) {
    // Nothing subscribed: seq 0 and no ids, held by the server.
    ASSERT_TRUE(eventually([&] { return syncs_are(1); }));
    EXPECT_EQ(syncs()[0].seq(), 0u);
    EXPECT_EQ(syncs()[0].network_ids_size(), 0);
    EXPECT_EQ(server_->requests(nw::kSync)[0].values("x-client-token"), std::vector<std::string>{"device-token-1"});

    // The first subscription restarts the poll with its id; a second one does not.
    auto first = rt_.block_on(shared_->subscribe(net_a()));
    ASSERT_TRUE(eventually([&] { return syncs_are(2); }));
    EXPECT_EQ(syncs()[1].seq(), 0u);
    ASSERT_EQ(syncs()[1].network_ids_size(), 1);
    EXPECT_EQ(syncs()[1].network_ids(0), kNetA);
    ASSERT_TRUE(eventually([&] { return server_->open_calls() == 1; }));  // the first call was cancelled
    auto second = rt_.block_on(shared_->subscribe(net_a()));
    EXPECT_EQ(shared_->subscribers(net_a()), 2u);

    // An empty reply, then two change sets for A in one reply: seq counts replies,
    // and the stream gets both changes at once.
    net::SyncReply reply;
    auto* peers_part = reply.add_config();
    peers_part->set_network_id(kNetA);
    peers_part->mutable_address()->add_address("10.1.0.2/16");
    auto* acl_part = reply.add_config();
    acl_part->set_network_id(kNetA);
    acl_part->mutable_acl()->add_acl()->set_action(true);
    reply.add_config()->set_network_id("bad");
    server_->script(std::string(nw::kSync), Reply::of(reply));
    server_->release_held();
    auto item = rt_.block_on(first.recv());
    ASSERT_TRUE(item && item->has_value());
    EXPECT_EQ((*item)->address.size(), 1u);
    EXPECT_EQ((*item)->acl.size(), 1u);
    ASSERT_TRUE(eventually([&] { return syncs_are(4); }));
    EXPECT_EQ(syncs()[2].seq(), 1u);
    EXPECT_EQ(syncs()[3].seq(), 2u);
    auto again = rt_.block_on(second.recv());
    ASSERT_TRUE(again && again->has_value());
    EXPECT_TRUE(**again == **item);

    // A failed call: one WARN, seq back to 0, and the next call only after the pause.
    logger::Capture capture(logger::Level::Warn);
    server_->script(std::string(nw::kSync), Reply::status(14, "down"));
    server_->release_held();  // answers call 4; call 5 fails
    ASSERT_TRUE(eventually([&] { return syncs_are(5) && clock_.waiters() == 1; }));
    EXPECT_TRUE(capture.contains("WARN tarnwick_config: sync config failed"));
    EXPECT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(syncs_are(5));
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return syncs_are(6); }));
    EXPECT_EQ(syncs()[5].seq(), 0u);

    // The last stream going drops the id; the published map keeps A, so a new
    // stream gets its configuration at once.
    first = {};
    second = {};
    ASSERT_TRUE(eventually([&] { return shared_->subscribers(net_a()) == 0 && syncs_are(7); }));
    EXPECT_EQ(syncs()[6].network_ids_size(), 0);
    auto later = rt_.block_on(shared_->subscribe(net_a()));
    auto kept = rt_.block_on(later.recv());
    ASSERT_TRUE(kept && kept->has_value());
    EXPECT_TRUE(**kept == **item);
}

TEST_F(NetworkSync, LargeAndMalformedRepliesFromTheServer) {
    ASSERT_TRUE(eventually([&] { return syncs_are(1); }));
    auto stream = rt_.block_on(shared_->subscribe(net_a()));
    ASSERT_TRUE(eventually([&] { return syncs_are(2); }));

    // 10,000 peers in one change set, sent as raw bytes: all arrive, in order.
    net::SyncReply large;
    auto* part = large.add_config();
    part->set_network_id(kNetA);
    auto* peers = part->mutable_peers();
    for (int i = 0; i < 10000; ++i) {
        auto* p = peers->add_peers();
        std::string id(5, '\0');
        id[0] = 0x10;
        id[3] = static_cast<char>(i >> 8);
        id[4] = static_cast<char>(i & 0xff);
        p->set_id(id);
        p->set_public_key(std::string(32, 'p'));
        p->set_encryption_key(std::string(32, 'e'));
    }
    server_->script(std::string(nw::kSync), Reply::bytes(large.SerializeAsString()));
    server_->release_held();
    auto item = rt_.block_on(stream.recv());
    ASSERT_TRUE(item && item->has_value());
    ASSERT_EQ((*item)->peers.size(), 10000u);
    EXPECT_EQ((*item)->peers[9999].id.bytes[4], 9999 & 0xff);
    ASSERT_TRUE(eventually([&] { return syncs_are(4); }));
    EXPECT_EQ(syncs()[3].seq(), 2u);

    // Bytes that do not decode (a length running past the end, a declared field
    // with the wrong wire type) fail the call: nothing is applied, seq starts over
    // after the pause.
    const std::vector<std::string> malformed{std::string("\x12\x05\x0a", 3), std::string("\x12\x02\x0a\x01", 4),
                                             std::string("\x12\x02\x42\x00", 4)};
    std::size_t calls = 4;
    for (const auto& bytes : malformed) {
        logger::Capture capture(logger::Level::Warn);
        server_->script(std::string(nw::kSync), Reply::bytes(bytes));
        server_->release_held();  // answers the held call; the next gets the bytes
        ASSERT_TRUE(eventually([&] { return syncs_are(calls + 1) && clock_.waiters() == 1; }));
        EXPECT_TRUE(capture.contains("sync config failed"));
        clock_.advance(std::chrono::minutes(1));
        calls += 2;
        ASSERT_TRUE(eventually([&] { return syncs_are(calls); }));
        EXPECT_EQ(syncs()[calls - 1].seq(), 0u);
    }
    // The stream saw the empty replies only; the large configuration stays.
    for (;;) {
        auto next = stream.try_recv();
        if (!next)
            break;
        ASSERT_TRUE(next->has_value());
        EXPECT_EQ((*next)->peers.size(), 10000u);
    }
}

// After a long cut the pause has grown to the minute's cap. Another call getting
// through on the same channel (a unary call, a reply on the relay-status stream)
// ends the pause there and then, without the clock moving on; a success from
// before a pause began does not end it.
TEST_F(NetworkSync, AnotherCallGettingThroughEndsThePause) {
    ASSERT_TRUE(eventually([&] { return syncs_are(1); }));
    server_->set_default(std::string(nw::kSync), Reply::status(14, "down"));
    server_->release_held();  // answers call 1; every later call fails
    std::size_t calls = 2;
    // Pauses of 1, 2, 4, 8, 16 and 32 s (at most), then one of 30 to 60 s.
    for (int step = 0; step < 6; ++step) {
        ASSERT_TRUE(eventually([&] { return syncs_are(calls) && clock_.waiters() == 1; })) << step;
        clock_.advance(std::chrono::minutes(1));
        ++calls;
    }

    const tarnwick_config::utils::AuthInterceptor auth("device-token-1");
    const auto unary = [&] {
        tarnwick_config::utils::Metadata metadata;
        ASSERT_TRUE(auth.intercept(metadata));
        auto reply = rt_.block_on(tarnwick_config::detail::unary_call<net::NetworksReply>(
            *tls_.channel, std::string(nw::kGetNetworks), net::GetNetworksRequest(), metadata));
        ASSERT_TRUE(reply) << reply.error().error_message();
    };
    const auto stream_reply = [&] {
        namespace methods = tarnwick_testing::control_methods;
        server_->script_stream(std::string(methods::kSyncOrbStatus), StreamScript{{std::string()}, std::nullopt});
        auto [out, out_rx] = runtime::channel<tarnwick_core::config::OwnOrbStatus>(1);
        auto incoming = rt_.block_on(tarnwick_config::detail::open_orb_status(*tls_.channel, auth, std::move(out_rx)));
        auto item = rt_.block_on(incoming.recv());
        ASSERT_TRUE(item && item->has_value());
    };
    const std::vector<std::pair<const char*, std::function<void()>>> others = {{"unary call", unary},
                                                                               {"relay-status reply", stream_reply}};
    for (const auto& [label, other_call] : others) {
        SCOPED_TRACE(label);
        ASSERT_TRUE(eventually([&] { return syncs_are(calls) && clock_.waiters() == 1; }));
        clock_.advance(std::chrono::seconds(10));  // well inside the pause of at least 30 s
        EXPECT_TRUE(syncs_are(calls));
        other_call();
        ASSERT_FALSE(HasFatalFailure());
        ++calls;
        EXPECT_TRUE(eventually([&] { return syncs_are(calls); }));  // at once: the clock has not moved
    }

    // That call failed too and paused again: the successes came before this pause
    // began, so it runs its length (at least 30 s); one more call after it.
    ASSERT_TRUE(eventually([&] { return syncs_are(calls) && clock_.waiters() == 1; }));
    clock_.advance(std::chrono::seconds(29));
    EXPECT_TRUE(syncs_are(calls));
    clock_.advance(std::chrono::seconds(31));
    ASSERT_TRUE(eventually([&] { return server_->requests(nw::kSync).size() > calls && clock_.waiters() == 1; }));
    EXPECT_TRUE(syncs_are(calls + 1));
}

// A worker that takes no wake-up: its 32 slots fill, and the 33rd change is dropped
// with a WARN instead of waiting under the lock.
TEST(NetworkSyncWake, FullWakeChannelDropsTheNotify) {
    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::channel<nw::Shared::Wake>(nw::Shared::kWakeSlots);
    auto shared = std::make_shared<nw::Shared>(nw::Shared::Private{}, std::move(tx));
    std::vector<runtime::Receiver<tarnwick_core::config::NetworkConfigItem>> streams;
    for (std::uint8_t i = 0; i < nw::Shared::kWakeSlots; ++i) {
        const std::array<std::uint8_t, 4> raw{1, 2, 3, i};
        streams.push_back(rt.block_on(shared->subscribe(*tarnwick_protocol::NetId::try_from(raw))));
    }
    logger::Capture capture(logger::Level::Warn);
    streams.front() = {};
    const std::array<std::uint8_t, 4> first{1, 2, 3, 0};
    ASSERT_TRUE(eventually([&] { return shared->subscribers(*tarnwick_protocol::NetId::try_from(first)) == 0; }));
    EXPECT_TRUE(capture.contains("worker is busy, drop notify"));
    std::size_t queued = 0;
    while (rx.try_recv())
        ++queued;
    EXPECT_EQ(queued, nw::Shared::kWakeSlots);
    streams.clear();
}

// Subscriptions that come while replies keep coming in: the reply and the
// subscription's wake-up reach the worker together. The poll must start over
// with the new network whichever of the two it sees first; it used to lose the
// wake-up, poll on with the reply's seq and be held until the next change, so
// the network got no configuration.
TEST_F(NetworkSync, ASubscriptionWhileRepliesArriveStartsThePollOver) {
    ASSERT_TRUE(eventually([&] { return syncs_are(1); }));
    worker_.abort();
    ASSERT_TRUE(eventually([&] { return worker_.is_finished() && server_->open_calls() == 0; }));
    // Every poll is answered at once and the worker polls again.
    server_->set_default(std::string(nw::kSync), Reply::of(net::SyncReply()));
    for (int round = 0; round < 100; ++round) {
        auto [shared, worker] = nw::Shared::create(rt_.executor(), *tls_.channel, "device-token-1", clock_);
        runtime::ScopedTask keep(std::move(worker));
        const std::size_t before = server_->requests(nw::kSync).size();
        ASSERT_TRUE(eventually([&] { return server_->requests(nw::kSync).size() >= before + 3; })) << round;
        auto stream = rt_.block_on(shared->subscribe(net_a()));
        ASSERT_TRUE(eventually([&] {
            const auto all = syncs();
            return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(), [](const net::SyncRequest& r) {
                return r.seq() == 0 && r.network_ids_size() == 1;
            });
        }, std::chrono::seconds(5))) << round;
    }
}

TEST_F(NetworkSync, SubscribingAfterTheWorkerEnded) {
    ASSERT_TRUE(eventually([&] { return syncs_are(1); }));
    worker_.abort();
    ASSERT_TRUE(eventually([&] { return worker_.is_finished(); }));
    auto stream = rt_.block_on(shared_->subscribe(net_a()));
    EXPECT_FALSE(rt_.block_on(stream.recv()).has_value());
    // The count does not stay raised by a subscription that never lived.
    EXPECT_EQ(shared_->subscribers(net_a()), 0u);
}

}  // namespace
