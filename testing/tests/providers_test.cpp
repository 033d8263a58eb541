// The fake control plane behaves as the core's tests rely on: config streams
// that re-yield on every change, scripted failures, recorded uploads and the
// relay-status exchange.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "tarnwick_testing/providers.hpp"

namespace {

using namespace tarnwick_testing;
using tarnwick_core::config::ConfigError;
using tarnwick_core::config::NetworkConfigItem;
using tarnwick_core::config::network::NetworkConfig;
using tarnwick_protocol::NetId;

// The four id bytes all equal `net`, and `marker` lands in the ACL entry's protocol field, where
// drain reads it back: config_of(2, 21) has id {2, 2, 2, 2} and drains as 21.
NetworkConfig config_of(std::uint8_t net, std::uint8_t marker) {
    NetworkConfig cfg;
    cfg.id = NetId{{net, net, net, net}};
    cfg.acl.push_back({"*", "*", {}, {}, marker, {}});
    return cfg;
}

// The markers of the configs queued in the stream now (error items give 0).
std::vector<int> drain(runtime::Receiver<NetworkConfigItem>& rx) {
    std::vector<int> out;
    // try_recv does not wait, so this sees only what is queued already; the tests count on
    // set_config having queued its items before it returns. A config must have at least one ACL
    // entry, as acl[0] is read unchecked.
    while (auto item = rx.try_recv())
        out.push_back(*item ? static_cast<int>((*item)->acl[0].protocol) : 0);
    return out;
}

// The shared pointer and the id are taken by value so that the coroutine frame owns them while it
// is suspended.
runtime::Task<runtime::Receiver<NetworkConfigItem>> open_config(std::shared_ptr<FakeConfigr> cp, NetId id) {
    auto provider = co_await cp->network();
    auto rx = co_await provider->config(id);
    co_return rx;
}

TEST(FakeConfigr, ConfigStreamYieldsTheHeldConfigOnEveryChangeOfTheMap) {
    runtime::Runtime rt(2);
    auto cp = std::make_shared<FakeConfigr>();
    const NetId a = config_of(1, 0).id, b = config_of(2, 0).id;

    auto rx = rt.block_on(open_config(cp, a));
    EXPECT_TRUE(drain(rx).empty());  // nothing held for a yet
    cp->set_config(config_of(2, 20));
    EXPECT_TRUE(drain(rx).empty());  // still nothing for a
    cp->set_config(config_of(1, 10));
    EXPECT_EQ(drain(rx), std::vector<int>{10});
    cp->set_config(config_of(2, 21));  // a change elsewhere re-yields a's config
    // The set above and this removal are two changes of the map, so a's unchanged config is queued
    // twice.
    cp->remove_config(b);
    EXPECT_EQ(drain(rx), (std::vector<int>{10, 10}));

    auto late = rt.block_on(open_config(cp, a));  // held already: yields at once
    EXPECT_EQ(drain(late), std::vector<int>{10});
    cp->push_config_error(a, ConfigError::Unknown());
    EXPECT_EQ(drain(rx), std::vector<int>{0});

    EXPECT_EQ(cp->open_config_streams(a), 2u);
    // Assigning an empty receiver drops the old one, which is how a stream closes here; the count
    // must then fall from 2 to 0.
    rx = {};
    late = {};
    EXPECT_EQ(cp->open_config_streams(a), 0u);
}

// Each key holds its loop index, so the recorded rotations show which of the three calls got
// through.
runtime::Task<std::vector<bool>> rotate_three(std::shared_ptr<FakeConfigr> cp) {
    auto client = co_await cp->client();
    std::vector<bool> ok;
    for (std::uint8_t i = 0; i < 3; ++i) {
        std::vector<std::uint8_t> key{i};
        auto r = co_await client->rotate_encryption_key(std::move(key), 0);
        ok.push_back(r.has_value());
    }
    co_return ok;
}

TEST(FakeConfigr, ScriptedFailuresHitTheNextCallsAndRecordNothing) {
    runtime::Runtime rt(1);
    auto cp = std::make_shared<FakeConfigr>();
    // Two failures against three calls: keys {0} and {1} are refused and leave no record, {2}
    // succeeds and is the only rotation recorded.
    cp->fail_next(ProviderOp::RotateEncryptionKey, 2, ConfigError::Other(std::string("rpc call failed")));
    EXPECT_EQ(rt.block_on(rotate_three(cp)), (std::vector<bool>{false, false, true}));
    const std::vector<KeyRotation> expected{KeyRotation{std::vector<std::uint8_t>{2}, 0}};
    EXPECT_EQ(cp->key_rotations(), expected);
}

// Keeps the sending end alive next to the receiving one, so the outgoing channel stays open while
// a test works with the exchange.
struct Exchange {
    runtime::Sender<tarnwick_core::config::OwnOrbStatus> outgoing;
    runtime::Receiver<tarnwick_core::config::ClientOrbStatusItem> incoming;
};

runtime::Task<Exchange> open_exchange(std::shared_ptr<FakeConfigr> cp) {
    auto client = co_await cp->client();
    auto [tx, rx] = runtime::channel<tarnwick_core::config::OwnOrbStatus>(32);
    auto incoming = co_await client->orb_status(std::move(rx));
    co_return Exchange{std::move(tx), std::move(incoming)};
}

// Waits until the stream ends, so the fake has to end it, as end_orb_status does, or block_on
// would not return. True stands for a report, false for an error.
runtime::Task<std::vector<bool>> read_all(runtime::Receiver<tarnwick_core::config::ClientOrbStatusItem> rx) {
    std::vector<bool> items;
    while (auto item = co_await rx.recv())
        items.push_back(item->has_value());
    co_return items;
}

TEST(FakeConfigr, OrbStatusRecordsOutgoingListsAndDeliversPushedReports) {
    runtime::Runtime rt(2);
    auto cp = std::make_shared<FakeConfigr>();
    Exchange ex = rt.block_on(open_exchange(cp));

    ASSERT_TRUE(ex.outgoing.try_send({{7, {{3, 25, true}}, 25}}).has_value());
    // The sent list is recorded some time after try_send returns, so poll for it: at most 500
    // rounds of 2 ms, about one second.
    for (int i = 0; i < 500 && cp->sent_orb_status().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // An ASSERT, because the next line indexes the first list and must not run when there is none.
    ASSERT_EQ(cp->sent_orb_status().size(), 1u);
    EXPECT_EQ(cp->sent_orb_status()[0][0].id, 7u);

    cp->push_orb_status(std::vector<tarnwick_core::config::client::ClientOrbStatus>{});
    cp->push_orb_status(std::unexpected(ConfigError::Unknown()));
    // Ending comes last: the two items queued before it must still be read. The empty list counts
    // as a report, hence {true, false}.
    cp->end_orb_status();
    EXPECT_EQ(rt.block_on(read_all(std::move(ex.incoming))), (std::vector<bool>{true, false}));

    // An exchange that cannot be opened: exactly one error item, then the end.
    cp->fail_next(ProviderOp::OrbStatus, 1, ConfigError::Unknown());
    Exchange failed = rt.block_on(open_exchange(cp));
    EXPECT_EQ(rt.block_on(read_all(std::move(failed.incoming))), std::vector<bool>{false});
    // The failed opening counts as a call too, which makes two.
    EXPECT_EQ(cp->orb_status_calls(), 2u);
}

}  // namespace
