// The network service calls against the TLS control-server fixture: the polled
// list of networks on a virtual clock, and the one-shot network and peer calls.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "api/client/network.pb.h"
#include "channel.hpp"
#include "network_api.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_testing/control_server.hpp"
#include "tls_server.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/test_pki.hpp"

namespace {

namespace net = api::client::network;
namespace core = tarnwick_core::config;
using tarnwick_testing::ControlServer;
using tarnwick_testing::Reply;
using tarnwick_testing::eventually;
namespace nw = tarnwick_config::network;

// Runs the network API against a scripted TLS control server and checks both what the calls return
// and what the server recorded. The fixture starts the server, connects a channel and builds the
// API with a 15-second poll interval on a manual clock. A test scripts a reply, drives the call to
// its end with rt_.block_on, then looks at the result and the recorded requests. The polling test
// must also see the poller waiting on the clock before it moves time on.
std::string raw(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}
const std::string kA = raw({1, 2, 3, 4});
const std::string kB = raw({5, 6, 7, 8});
// The result of try_from is dereferenced unchecked, so callers must pass exactly four bytes, as kA
// and kB do.
tarnwick_protocol::NetId net_id(const std::string& s) {
    return *tarnwick_protocol::NetId::try_from(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Holds one server, channel and API per test. The order in SetUp matters: the server must run
// before connect(), and the API is built from the connected channel.
class NetworkService : public ::testing::Test {
protected:
    void SetUp() override {
        tls_.start("nw");
        // A fatal assertion inside start() returns from that helper only, so SetUp has to look for
        // it and stop by itself.
        ASSERT_FALSE(HasFatalFailure());
        server_ = tls_.server.get();
        tls_.connect();
        // The next step dereferences tls_.channel, which a failed connect would not have made
        // usable.
        ASSERT_FALSE(HasFatalFailure());
        api_ = nw::make_network_api(*tls_.channel, "device-token-1", std::chrono::seconds(15), clock_);
    }
    void TearDown() override {
        // The API was built on tls_.channel, so it is dropped before the fixture behind it stops.
        api_.reset();
        tls_.stop();
    }
    // Counts what the server recorded since it started, so the numbers in a test add up and do not
    // restart after a clock step.
    std::size_t calls(std::string_view method) const { return server_->requests(method).size(); }

    runtime::ManualClock clock_;  // outlives the runtime's tasks
    // Members are destroyed from the bottom up, so rt_ goes before clock_; declaring the clock
    // below it would turn that round.
    runtime::Runtime rt_{2};
    tarnwick_config::testing::TlsServer tls_;
    // Borrowed from tls_.server in SetUp, which keeps ownership.
    ControlServer* server_ = nullptr;
    std::unique_ptr<core::NetworkConfigProvider> api_;
};

TEST_F(NetworkService, NetworksPollsOnTheClockAndEndsAfterAnError) {
    net::NetworksReply first;
    // One of the four ids has five bytes, so three entries are expected below, with kA twice.
    for (const auto& id : {kA, raw({1, 2, 3, 4, 5}), kA, kB})
        first.add_networks()->set_id(id);
    server_->script(std::string(nw::kGetNetworks), Reply::of(first));
    auto stream = rt_.block_on(api_->networks());

    // The first item comes from a call made at once; bad ids are left out, duplicates kept.
    auto item = rt_.block_on(stream.recv());
    // Two layers: the outer one tells whether the stream gave an item, the inner one whether that
    // item is a list or an error.
    ASSERT_TRUE(item && item->has_value());
    EXPECT_EQ(**item, (std::vector{net_id(kA), net_id(kA), net_id(kB)}));
    // Wait until the poller sleeps on the clock; advancing earlier would race with its
    // registration.
    ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1; }));
    EXPECT_EQ(calls(nw::kGetNetworks), 1u);
    auto recorded = server_->requests(nw::kGetNetworks);
    EXPECT_EQ(recorded[0].values("x-client-token"), std::vector<std::string>{"device-token-1"});

    // A consumer away for 40 s gets the missed ticks (15 s, 30 s) at once, one call each,
    // and then the schedule again (45 s). An empty reply is an empty list.
    clock_.advance(std::chrono::seconds(40));
    ASSERT_TRUE(eventually([&] { return calls(nw::kGetNetworks) == 3; }));
    for (int i = 0; i < 2; ++i) {
        item = rt_.block_on(stream.recv());
        ASSERT_TRUE(item && item->has_value());
        EXPECT_TRUE((*item)->empty());
    }
    ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1; }));
    // With the poller asleep again the count is still 3, so the 40 s jump caused two calls and no
    // more.
    EXPECT_EQ(calls(nw::kGetNetworks), 3u);
    // 40 + 5 = 45 s, the third tick of the original schedule. Ticks counted anew from 40 s would
    // not come before 55 s.
    clock_.advance(std::chrono::seconds(5));
    ASSERT_TRUE(eventually([&] { return calls(nw::kGetNetworks) == 4; }));
    item = rt_.block_on(stream.recv());
    ASSERT_TRUE(item && item->has_value());

    // A failed call gives one error item, then the end of the stream.
    server_->script(std::string(nw::kGetNetworks), Reply::status(14, "down"));
    // The failing reply is scripted before this wait, so it is in place when the clock goes from
    // 45 to 60 s.
    ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1; }));
    clock_.advance(std::chrono::seconds(15));
    item = rt_.block_on(stream.recv());
    ASSERT_TRUE(item && !item->has_value());
    EXPECT_EQ((*item).error().to_string(), "other");
    EXPECT_EQ((*item).error().source(), "rpc call failed");
    EXPECT_FALSE(rt_.block_on(stream.recv()).has_value());
    // One call at the start, two for the missed ticks, one at 45 s and the failed one at 60 s.
    EXPECT_EQ(calls(nw::kGetNetworks), 5u);
}

TEST_F(NetworkService, GetNetworkAndPeers) {
    // Only id, addresses and DNS servers are taken from the reply.
    net::Network network;
    network.set_id(kA);
    network.add_address("10.1.2.3/24");
    // Without a prefix length this entry is dropped, so one address is expected.
    network.add_address("10.1.2.4");
    network.add_dns("192.0.2.53");
    // Filled in so that the emptiness checks below show these parts being ignored, not merely
    // absent.
    network.add_acl()->set_action(true);
    network.add_paths()->set_id(raw({9, 9, 9, 9, 9}));
    server_->script(std::string(nw::kGetNetwork), Reply::of(network));
    auto got = rt_.block_on(api_->get_network(net_id(kA)));
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(got->id, net_id(kA));
    EXPECT_EQ(got->address, (std::vector{core::IpNetwork{boost::asio::ip::make_address("10.1.2.3"), 24}}));
    EXPECT_EQ(got->dns, std::vector{boost::asio::ip::make_address("192.0.2.53")});
    EXPECT_TRUE(got->acl.empty() && got->paths.empty() && got->peers.empty());
    EXPECT_TRUE(got->routes.ipv4.empty() && got->routes.ipv6.empty());
    auto request = server_->requests(nw::kGetNetwork).at(0);
    EXPECT_EQ(request.as<net::GetNetworkRequest>()->network_id(), kA);
    EXPECT_EQ(request.values("x-client-token"), std::vector<std::string>{"device-token-1"});

    // Failures: another network's record, an id of the wrong length, a status, no message.
    struct Case {
        const char* name;
        Reply reply;
        const char* source_part;
    };
    // Both copies start from the record accepted above, so only the id can make them fail.
    net::Network other = network;
    other.set_id(kB);
    net::Network short_id = network;
    short_id.set_id(raw({1, 2, 3}));
    const Case failures[] = {
        {"another network's record", Reply::of(other), "invalid id"},
        {"an id of three bytes", Reply::of(short_id), "invalid id"},
        {"a status", Reply::status(7, "denied"), "denied"},
        {"no message", Reply::missing(), "Missing response message."},
        {"bytes that do not decode", Reply::bytes(raw({0x0a, 0x7f})), ""},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        server_->script(std::string(nw::kGetNetwork), c.reply);
        auto failed = rt_.block_on(api_->get_network(net_id(kA)));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().to_string(), "other");
        // Must hold before the source is dereferenced in the search below.
        ASSERT_TRUE(failed.error().source());
        EXPECT_NE(failed.error().source()->find(c.source_part), std::string::npos) << *failed.error().source();
    }

    // Peers: the entry with a 4-byte id is left out, the others keep their order.
    net::NetworkPeers peers;
    for (int i : {1, 2, 3}) {
        auto* p = peers.add_peers();
        // Entry 2 gets four bytes; the others end in their own number, which the checks on
        // bytes[4] use to tell 1 and 3 apart.
        p->set_id(i == 2 ? raw({1, 2, 3, 4}) : raw({9, 9, 9, 9, i}));
        p->set_public_key(std::string(32, 'k'));
        p->set_encryption_key(std::string(32, 'e'));
    }
    server_->script(std::string(nw::kGetPeers), Reply::of(peers));
    auto got_peers = rt_.block_on(api_->get_peers(net_id(kB)));
    ASSERT_TRUE(got_peers) << got_peers.error().debug();
    ASSERT_EQ(got_peers->size(), 2u);
    EXPECT_EQ((*got_peers)[0].id.bytes[4], 1);
    EXPECT_EQ((*got_peers)[1].id.bytes[4], 3);
    EXPECT_EQ(server_->requests(nw::kGetPeers).at(0).as<net::GetPeersRequest>()->network_id(), kB);
    // A failed call must come back as an error, not as an empty peer list.
    server_->script(std::string(nw::kGetPeers), Reply::status(14, "down"));
    auto failed_peers = rt_.block_on(api_->get_peers(net_id(kB)));
    ASSERT_FALSE(failed_peers);
    EXPECT_EQ(failed_peers.error().to_string(), "other");
}

}  // namespace
