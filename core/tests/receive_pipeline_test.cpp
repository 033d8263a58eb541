// The core object and its receive pipeline over the in-memory transport: sorting
// by kind, grouping per (network, peer), membership, ACL, ARP learning, the
// control queue, read order through the dispatch task, and what keeps reception
// going when a worker or a batch result is lost.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "receive_support.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_core/acl.hpp"
#include "tarnwick_core/arp.hpp"
#include "tarnwick_core/tarnwick.hpp"
#include "tarnwick_core/transport/memory.hpp"
#include "tarnwick_inner.hpp"
#include "runtime/clock.hpp"
#include "tarnwick_testing/p2p.hpp"
#include "tarnwick_testing/core_access.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/frames.hpp"
#include "tarnwick_testing/providers.hpp"

namespace {

using namespace receive_test;
using namespace std::chrono_literals;
using tarnwick_core::MemoryHub;
using tarnwick_core::MemoryTransport;
using tarnwick_core::SocketAddr;
using tarnwick_core::config::network::DeviceType;
using tarnwick_core::peer::Peer;
using tarnwick_core::topology::ControlPacket;
using tarnwick_core::topology::PeerMap;
using tarnwick_identity::Identity;
namespace tw = tarnwick_core::tarnwick;
namespace frames = tarnwick_testing::frames;
using Core = tw::Tarnwick;
using Net = tarnwick_core::network::Network;
using tarnwick_testing::eventually;
namespace access = tarnwick_testing::core_access;

const NetId kNet{{0x0a, 0x0b, 0x0c, 0x0d}};
const NetId kOtherNet{{0x01, 0x02, 0x03, 0x04}};
const frames::MacBytes kMacA{0x02, 0xaa, 0, 0, 0, 1};

// A frame from `src_mac` whose UDP payload says which one it is.
Bytes udp_frame(std::uint8_t tag, frames::MacBytes src_mac = kMacA) {
    frames::Ipv4Frame ip;
    ip.src_mac = src_mac;
    const Bytes payload{tag, tag, tag};
    return frames::udp(ip, 4000, 5000, payload);
}

runtime::Task<void> noop() {
    co_return;
}

runtime::Task<void> send_all(MemoryTransport from, SocketAddr to, std::vector<Bytes> datagrams) {
    for (const Bytes& d : datagrams) {
        auto sent = co_await from.send(d, to);
        (void)sent;
    }
}

class ReceivePipeline : public ::testing::Test {
protected:
    void TearDown() override { rt.stop(); }

    // Builds the core; the control queue's consumer only keeps the queue open, so
    // the test can look into it.
    void build(std::size_t workers = 1, tw::CoreOptions options = {}) {
        auto stash = control_stash;
        options.workers = workers;
        options.topology.control_consumer = [stash](runtime::Receiver<ControlPacket> rx) {
            *stash = std::move(rx);
            return noop();
        };
        options.p2p = tarnwick_testing::p2p::offline_settings();
        auto [built, loop] = Core::auto_(rt.executor(), own.clone().share(), core_end, configr, std::move(options));
        core.emplace(std::move(built));
        receive_loop.emplace(std::move(loop));
    }
    void start_receiving() { loop_handle = runtime::spawn(rt.executor(), std::move(*receive_loop)); }

    std::shared_ptr<Peer> make_peer(const Identity& who, DeviceType type = DeviceType::Normal) {
        auto pub = who.public_identity().value();
        auto key = tarnwick_core::peer::derive_key(own, pub).value();
        return std::make_shared<Peer>(pub, key, nullptr, pub.id(), type);
    }
    void set_known(std::vector<std::shared_ptr<Peer>> peers) {
        PeerMap map;
        for (auto& p : peers)
            map.emplace(p->id, p);
        access::set_peers(core->topology(), std::move(map));
    }
    static void set_members(const Net& net, std::vector<std::shared_ptr<Peer>> peers) {
        PeerMap map;
        for (auto& p : peers)
            map.emplace(p->id, p);
        access::set_members(net, std::move(map));
    }
    Net join(NetId id = kNet) {
        Net net = core->connect(id).value();
        net.subscribe(listener);
        return net;
    }
    // The datagram `from` sends to this device in network `net`.
    Bytes sealed(const Identity& from, const Bytes& frame, NetId net = kNet, bool relay = false) {
        auto key = tarnwick_core::peer::derive_key(from, own.public_identity().value()).value();
        return data_packet(key, from.id(), own.id(), net, frame, relay);
    }
    void send(std::vector<Bytes> datagrams) {
        rt.block_on(send_all(sender_end, core_end.local_address(), std::move(datagrams)));
    }
    // Preprocesses one batch synchronously, as a worker does.
    tw::PacketsContainer preprocess(std::vector<Bytes> datagrams) {
        std::vector<tw::IncomingPacket> batch;
        for (auto& d : datagrams)
            batch.push_back({sender_end.local_address(), to_buff(d)});
        return access::preprocess(*core, batch);
    }

    runtime::Runtime rt{2};
    MemoryHub hub{rt.executor()};
    MemoryTransport core_end = hub.bind(SocketAddr(boost::asio::ip::make_address("198.18.0.1"), 41641)).value();
    MemoryTransport sender_end = hub.bind(SocketAddr(boost::asio::ip::make_address("198.18.0.2"), 41641)).value();
    Identity own = Identity::generate().value();
    Identity alice = Identity::generate().value();
    Identity bob = Identity::generate().value();
    std::shared_ptr<tarnwick_testing::FakeConfigr> configr = std::make_shared<tarnwick_testing::FakeConfigr>();
    std::shared_ptr<CapturingListener> listener = std::make_shared<CapturingListener>();
    std::shared_ptr<std::optional<runtime::Receiver<ControlPacket>>> control_stash =
        std::make_shared<std::optional<runtime::Receiver<ControlPacket>>>();
    std::optional<Core> core;
    std::optional<runtime::Task<void>> receive_loop;
    runtime::TaskHandle loop_handle;
};

// One batch: a binding message, a handshake and three data frames of one peer.
TEST_F(ReceivePipeline, SortsOneBatchByKindAndDeliversOneGroupInOrder) {
    build();
    auto a = make_peer(alice);
    set_known({a});
    Net net = join();
    set_members(net, {a});
    logger::Capture log(logger::Level::Debug);

    const std::vector<Bytes> sent_frames{udp_frame(1), udp_frame(2), udp_frame(3)};
    send({control_packet(PacketKind::Binding, alice.id(), own.id()),
          control_packet(PacketKind::Handshake, alice.id(), own.id()), sealed(alice, sent_frames[0]),
          sealed(alice, sent_frames[1]), sealed(alice, sent_frames[2])});
    start_receiving();

    ASSERT_TRUE(eventually([&] { return listener->count() >= 1; }));
    ASSERT_TRUE(eventually([&] { return control_stash->has_value() && (*control_stash)->size() == 1; }));
    auto calls = listener->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].peer, alice.id());
    EXPECT_EQ(calls[0].frames, sent_frames);

    auto control = (*control_stash)->try_recv();
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(control->kind, PacketKind::Binding);
    EXPECT_EQ(contents(control->buff), (Bytes{1, 2, 3, 4}));  // starts at the body
    EXPECT_EQ(control->source, sender_end.local_address());

    std::size_t warns = 0;
    for (const auto& line : log.lines())
        warns += line.find("client should not receive handshake packet") != std::string::npos;
    EXPECT_EQ(warns, 1u);
    // The first frame's source MAC now leads to the peer.
    EXPECT_EQ(net.lookup_mac(tarnwick_core::ethernet::mac::MAC{kMacA}), alice.id());
}

// A member sending from another member's MAC does not take the MAC over: the
// owner's unicast frames keep going to the owner; once the owner left, it moves.
TEST_F(ReceivePipeline, AMemberCannotTakeOverAnotherMembersMac) {
    build();
    auto a = make_peer(alice);
    auto b = make_peer(bob);
    set_known({a, b});
    Net net = join();
    set_members(net, {a, b});
    const tarnwick_core::ethernet::mac::MAC mac_a{kMacA};
    logger::Capture log(logger::Level::Warn);

    ASSERT_EQ(preprocess({sealed(alice, udp_frame(1))}).size(), 1u);
    EXPECT_EQ(net.lookup_mac(mac_a), alice.id());
    for (std::uint8_t i = 0; i < 3; ++i)
        (void)preprocess({sealed(bob, udp_frame(i, kMacA))});
    EXPECT_EQ(net.lookup_mac(mac_a), alice.id());
    EXPECT_TRUE(log.contains("mac address owned by another member"));

    set_members(net, {b});
    (void)preprocess({sealed(bob, udp_frame(9, kMacA))});
    EXPECT_EQ(net.lookup_mac(mac_a), bob.id());
}

// Anyone can send handshake packets to this device: the notice is rate-limited
// (5 lines per 10 s) and comes back with the count it held back.
TEST_F(ReceivePipeline, HandshakeNoticesAreRateLimited) {
    auto clock = std::make_shared<runtime::ManualClock>();
    tw::CoreOptions options;
    options.clock = clock;
    build(1, std::move(options));
    logger::Capture log(logger::Level::Warn);
    const auto notices = [&] {
        std::size_t n = 0;
        for (const auto& line : log.lines())
            n += line.find("client should not receive handshake packet") != std::string::npos;
        return n;
    };
    for (int i = 0; i < 200; ++i)
        (void)preprocess({control_packet(PacketKind::Handshake, alice.id(), own.id())});
    EXPECT_EQ(notices(), 5u);
    clock->advance(10s);
    (void)preprocess({control_packet(PacketKind::Handshake, alice.id(), own.id())});
    EXPECT_EQ(notices(), 6u);
    EXPECT_TRUE(log.contains("client should not receive handshake packet suppressed=195"));
}

TEST_F(ReceivePipeline, KeepsOnlyFramesOfJoinedNetworksMembersAndKnownDevices) {
    build();
    auto a = make_peer(alice);
    auto b = make_peer(bob);
    set_known({a, b});  // bob is known to the core (from another network) ...
    Net net = join();
    set_members(net, {a});  // ... but not a member of this one
    Identity stranger = Identity::generate().value();
    logger::Capture log(logger::Level::Debug);

    Bytes short_body = control_packet(PacketKind::Data, alice.id(), own.id(), {1, 2, 3});
    auto result =
        preprocess({sealed(bob, udp_frame(1)), sealed(alice, udp_frame(2), kOtherNet), sealed(stranger, udp_frame(3)),
                    short_body, sealed(alice, udp_frame(4)), sealed(alice, udp_frame(5), kNet, /*relay=*/true)});

    ASSERT_EQ(result.size(), 1u);
    ASSERT_TRUE(result.contains(kNet));
    const auto& groups = result.at(kNet);
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_TRUE(groups.contains(alice.id()));
    const auto& buffs = groups.at(alice.id()).buffs;
    ASSERT_EQ(buffs.size(), 2u);  // the kind-1 and the kind-7 frame, in arrival order
    EXPECT_EQ(contents(buffs[0]), udp_frame(4));
    EXPECT_EQ(contents(buffs[1]), udp_frame(5));
    EXPECT_TRUE(log.contains("network not found network=\"" + kOtherNet.to_string() + "\""));
}

// Workers reuse the result maps the dispatch task hands back: a reused map holds
// exactly this batch's groups, none left from an earlier batch, and no peer.
TEST_F(ReceivePipeline, AReusedResultMapHoldsOnlyThisBatchsGroups) {
    build();
    auto a = make_peer(alice);
    auto b = make_peer(bob);
    set_known({a, b});
    Net net = join();
    set_members(net, {a, b});
    const tw::Inner& inner = *core->inner();
    auto batch_of = [&](std::vector<Bytes> datagrams) {
        std::vector<tw::IncomingPacket> batch;
        for (auto& d : datagrams)
            batch.push_back({sender_end.local_address(), to_buff(d)});
        return batch;
    };
    auto next_result = [&](std::vector<Bytes> datagrams) {
        auto batch = batch_of(std::move(datagrams));
        tw::PacketsContainer result = inner.results.take().value_or(tw::PacketsContainer{});
        inner.preprocess_into(batch, result);
        return result;
    };

    auto first = next_result({sealed(alice, udp_frame(1)), sealed(bob, udp_frame(2, frames::MacBytes{2, 0xbb})),
                              sealed(bob, udp_frame(4), kOtherNet)});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first.at(kNet).size(), 2u);
    const long a_uses = a.use_count();
    inner.recycle_result(std::move(first));
    EXPECT_EQ(a.use_count(), a_uses - 1);  // the kept map holds no peer

    // Only alice this time: bob's group from the earlier batch is gone.
    auto second = next_result({sealed(alice, udp_frame(3)), sealed(alice, udp_frame(5))});
    ASSERT_EQ(second.size(), 1u);
    const auto& groups = second.at(kNet);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups.at(alice.id()).peer, a);
    ASSERT_EQ(groups.at(alice.id()).buffs.size(), 2u);
    EXPECT_EQ(contents(groups.at(alice.id()).buffs[0]), udp_frame(3));
    EXPECT_EQ(contents(groups.at(alice.id()).buffs[1]), udp_frame(5));
    inner.recycle_result(std::move(second));

    // Nothing deliverable: nothing left over either.
    Identity stranger = Identity::generate().value();
    EXPECT_TRUE(next_result({sealed(stranger, udp_frame(6))}).empty());
}

TEST_F(ReceivePipeline, FramesOfANetworkJoinedOnlyAfterProcessingAreNotDelivered) {
    build();
    auto a = make_peer(alice);
    set_known({a});
    Net net = join();
    set_members(net, {a});
    auto result = preprocess({sealed(alice, udp_frame(1))});
    ASSERT_EQ(result.size(), 1u);

    // The network leaves the table before the dispatch task sees the batch.
    core->remove_network(kNet);
    auto [dispatch_tx, dispatch_rx] = runtime::channel<runtime::OneshotReceiver<tw::PacketsContainer>>(8);
    auto [reply_tx, reply_rx] = runtime::oneshot<tw::PacketsContainer>();
    reply_tx.send(std::move(result));
    rt.block_on(dispatch_tx.send(std::move(reply_rx))).value();
    dispatch_tx.close();
    auto dispatcher = runtime::spawn(rt.executor(), access::dispatch_task(*core, std::move(dispatch_rx)));
    ASSERT_TRUE(eventually([&] { return dispatcher.is_finished(); }));
    EXPECT_EQ(listener->count(), 0u);
}

// A writer holding the network's shard makes the worker drop that network's
// frames with a warning instead of waiting.
TEST_F(ReceivePipeline, BusyNetworkShardDropsItsFramesWithAWarning) {
    build();
    auto a = make_peer(alice);
    set_known({a});
    Net net = join();
    set_members(net, {a});
    logger::Capture log(logger::Level::Warn);
    tw::PacketsContainer result;
    {
        auto writer = access::lock_network_shard(*core, kNet);
        std::thread worker([&] { result = preprocess({sealed(alice, udp_frame(1))}); });
        worker.join();
    }
    EXPECT_TRUE(result.empty());
    EXPECT_TRUE(log.contains("WARN tarnwick_core: network table is locked"));
    // Once the writer is done the same frame goes through.
    EXPECT_EQ(preprocess({sealed(alice, udp_frame(1))}).size(), 1u);
}

TEST_F(ReceivePipeline, InboundAclAppliesToNormalPeersOnly) {
    build();
    auto normal = make_peer(alice, DeviceType::Normal);
    auto system = make_peer(bob, DeviceType::System);
    set_known({normal, system});
    Net net = join();
    set_members(net, {normal, system});
    access::acl(net).set_rules(tarnwick_core::acl::Filters{});  // refuses every frame it checks
    logger::Capture log(logger::Level::Trace);

    frames::Ipv4Frame ip;
    const Bytes syn = frames::tcp(ip, 40000, 22, frames::kSyn);
    const Bytes arp = frames::arp(kMacA, {10, 0, 0, 1}, {10, 0, 0, 2});  // not IPv4: passes unfiltered
    auto result = preprocess({sealed(alice, syn), sealed(alice, arp), sealed(bob, syn)});

    const auto& groups = result.at(kNet);
    ASSERT_EQ(groups.at(alice.id()).buffs.size(), 1u);
    EXPECT_EQ(contents(groups.at(alice.id()).buffs[0]), arp);
    ASSERT_EQ(groups.at(bob.id()).buffs.size(), 1u);
    EXPECT_EQ(contents(groups.at(bob.id()).buffs[0]), syn);
    EXPECT_TRUE(log.contains("filter 10.0.0.1:40000 -> 10.0.0.2:22 (TCP) false"));
}

TEST_F(ReceivePipeline, FullControlQueueDropsTheBindingButNotTheData) {
    build();
    auto a = make_peer(alice);
    set_known({a});
    Net net = join();
    set_members(net, {a});
    ASSERT_TRUE(eventually([&] { return control_stash->has_value(); }));
    const auto& control_tx = core->topology().control_sender();
    for (std::size_t i = 0; i < tarnwick_core::topology::kControlQueueSize; ++i) {
        ASSERT_TRUE(control_tx.try_send(ControlPacket{SocketAddr{}, PacketKind::HandshakeReply, Buff{}}).has_value());
    }
    logger::Capture log(logger::Level::Debug);

    auto result = preprocess({control_packet(PacketKind::Binding, alice.id(), own.id()), sealed(alice, udp_frame(7))});

    EXPECT_EQ(result.at(kNet).at(alice.id()).buffs.size(), 1u);
    EXPECT_EQ((*control_stash)->size(), tarnwick_core::topology::kControlQueueSize);
    // Dropped without a log (the network's own watchers may log meanwhile).
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("packet"), std::string::npos) << line;
        EXPECT_EQ(line.find("queue"), std::string::npos) << line;
    }
    // Nothing in the queue is the binding message.
    while (auto item = (*control_stash)->try_recv())
        EXPECT_EQ(item->kind, PacketKind::HandshakeReply);
}

TEST_F(ReceivePipeline, ManyBatchesThroughTwoWorkersArriveInReadOrder) {
    build(/*workers=*/2);
    auto a = make_peer(alice);
    set_known({a});
    Net net = join();
    set_members(net, {a});
    start_receiving();

    // One datagram per send and a wait for the listener in between would be slow;
    // sending bursts makes batches of varying size that alternate between workers.
    constexpr int kFrames = 200;
    std::vector<Bytes> expected;
    for (int i = 0; i < kFrames; ++i) {
        Bytes frame = udp_frame(static_cast<std::uint8_t>(i));
        expected.push_back(frame);
        send({sealed(alice, frame)});
    }
    ASSERT_TRUE(eventually([&] {
        std::size_t n = 0;
        for (const auto& c : listener->calls())
            n += c.frames.size();
        return n == kFrames;
    }));
    std::vector<Bytes> got;
    for (const auto& c : listener->calls())
        got.insert(got.end(), c.frames.begin(), c.frames.end());
    EXPECT_EQ(got, expected);
}

// The dispatch task keeps read order even when a later batch is answered first,
// and a batch whose worker vanished costs only that batch.
TEST_F(ReceivePipeline, DispatchKeepsReadOrderAndSkipsLostBatches) {
    build();
    auto a = make_peer(alice);
    set_known({a});
    Net net = join();
    set_members(net, {a});
    logger::Capture log(logger::Level::Warn);

    auto result_with = [&](std::uint8_t tag) {
        auto r = preprocess({sealed(alice, udp_frame(tag))});
        EXPECT_EQ(r.size(), 1u);
        return r;
    };
    auto [dispatch_tx, dispatch_rx] = runtime::channel<runtime::OneshotReceiver<tw::PacketsContainer>>(8);
    auto dispatcher = runtime::spawn(rt.executor(), access::dispatch_task(*core, std::move(dispatch_rx)));

    auto lost1 = runtime::oneshot<tw::PacketsContainer>();
    auto first = runtime::oneshot<tw::PacketsContainer>();
    auto lost2 = runtime::oneshot<tw::PacketsContainer>();
    auto second = runtime::oneshot<tw::PacketsContainer>();
    for (auto* rx : {&lost1.second, &first.second, &lost2.second, &second.second}) {
        rt.block_on(dispatch_tx.send(std::move(*rx))).value();
    }
    { auto gone = std::move(lost1.first); }  // a worker ended without answering
    second.first.send(result_with(2));       // the later batch is ready first
    first.first.send(result_with(1));
    { auto gone = std::move(lost2.first); }
    ASSERT_TRUE(eventually([&] { return listener->count() == 2; }));
    auto calls = listener->calls();
    // Read order, although the second result was ready first.
    EXPECT_EQ(calls[0].frames, std::vector<Bytes>{udp_frame(1)});
    EXPECT_EQ(calls[1].frames, std::vector<Bytes>{udp_frame(2)});

    dispatch_tx.close();
    ASSERT_TRUE(eventually([&] { return dispatcher.is_finished(); }));
    std::size_t lost_lines = 0;
    for (const auto& line : log.lines())
        lost_lines += line.find("batch result lost") != std::string::npos;
    EXPECT_EQ(lost_lines, 1u);  // logged once, not once per lost batch
}

// A worker whose queue is closed is reported once; its batches go to the other.
TEST_F(ReceivePipeline, EndedWorkerIsReportedOnceAndBypassed) {
    build();
    logger::Capture log(logger::Level::Error);
    auto [dead_tx, dead_rx] = runtime::channel<tw::ProcessContainer>(4);
    dead_rx.close();
    auto [live_tx, live_rx] = runtime::channel<tw::ProcessContainer>(64);
    auto [dispatch_tx, dispatch_rx] = runtime::channel<runtime::OneshotReceiver<tw::PacketsContainer>>(64);
    std::vector<access::WorkerSender> workers{dead_tx, live_tx};
    auto loop = runtime::spawn(rt.executor(), access::receive_loop(*core, std::move(workers), dispatch_tx));

    for (int i = 0; i < 4; ++i) {
        send({control_packet(PacketKind::Binding, alice.id(), own.id())});
        ASSERT_TRUE(eventually([&, i] { return dispatch_rx.size() == static_cast<std::size_t>(i + 1); }));
    }
    EXPECT_EQ(live_rx.size(), 4u);
    std::size_t lines = 0;
    for (const auto& line : log.lines())
        lines += line.find("process worker exited") != std::string::npos;
    EXPECT_EQ(lines, 1u);
    loop.abort();
}

// Run to completion: a read with nothing ahead of it is delivered by the receive
// loop itself; a backlog hands reads on, and while a handed-on batch is
// undelivered later reads are handed on too, so the listener sees read order.
TEST_F(ReceivePipeline, ReadsRunToCompletionUnlessABacklogOrABatchIsAhead) {
    build();
    auto a = make_peer(alice);
    set_known({a});
    Net net = join();
    set_members(net, {a});
    auto [worker_tx, worker_rx] = runtime::channel<tw::ProcessContainer>(8);
    auto [dispatch_tx, dispatch_rx] = runtime::channel<runtime::OneshotReceiver<tw::PacketsContainer>>(8);

    // Two datagrams queued before the loop's first read make one read of two:
    // "full" here, and no full read in a row is let through, so handed on
    // (nobody takes it yet).
    send({sealed(alice, udp_frame(1)), sealed(alice, udp_frame(2))});
    auto loop = runtime::spawn(rt.executor(), access::receive_loop(*core, {worker_tx}, dispatch_tx, 2, 0));
    ASSERT_TRUE(eventually([&] { return dispatch_rx.size() == 1u; }));
    // One datagram, but a batch is ahead of it: handed on as well.
    send({sealed(alice, udp_frame(3))});
    ASSERT_TRUE(eventually([&] { return dispatch_rx.size() == 2u; }));
    EXPECT_EQ(worker_rx.size(), 2u);
    EXPECT_EQ(listener->count(), 0u);

    // The test is the worker, so that it sees what reaches one.
    auto dispatcher = runtime::spawn(rt.executor(), access::dispatch_task(*core, std::move(dispatch_rx)));
    for (int i = 0; i < 2; ++i) {
        std::optional<tw::ProcessContainer> item = rt.block_on(worker_rx.recv());
        ASSERT_TRUE(item);
        (void)item->reply.send(access::preprocess(*core, item->packets));
    }
    ASSERT_TRUE(eventually([&] { return access::dispatched(*core) == 2u; }));
    EXPECT_EQ(listener->count(), 2u);
    // Everything delivered: the next small read is the loop's own.
    send({sealed(alice, udp_frame(4))});
    ASSERT_TRUE(eventually([&] { return listener->count() == 3u; }));
    EXPECT_EQ(worker_rx.size(), 0u);
    auto calls = listener->calls();
    EXPECT_EQ(calls[0].frames, (std::vector<Bytes>{udp_frame(1), udp_frame(2)}));
    EXPECT_EQ(calls[1].frames, std::vector<Bytes>{udp_frame(3)});
    EXPECT_EQ(calls[2].frames, std::vector<Bytes>{udp_frame(4)});
    loop.abort();
    dispatcher.abort();
}

// The loop hands reads on only while it is behind: after a run of full reads
// it asks the socket how full its queue is, and asks again after each further
// run; a queue the socket cannot report counts as behind.
TEST(BacklogRule, HandsOnOnlyWhileTheQueueFillsUp) {
    struct Read {
        std::size_t datagrams;
        std::optional<double> fill;  // the socket's answer, if asked
        bool asked;
        bool behind;
    };
    constexpr std::optional<double> kUnknown;
    const Read reads[] = {
        {2, 0.9, false, false}, {2, 0.9, false, false}, {2, 0.9, false, false},  // a run of three full reads
        {2, 0.1, true, false},                                                   // the window of a sender
        {2, 0.9, false, false}, {2, 0.9, false, false},
        {2, 0.6, true, true},                                                    // the queue grows
        {2, 0.0, false, true},  {2, 0.0, false, true},
        {2, 0.4, true, false},                                                   // drained below
        {2, 0.9, false, false}, {2, 0.9, false, false},
        {2, 0.5, true, true},   {1, 0.9, false, false},                          // a short read ends the run
        {2, 0.9, false, false}, {2, 0.9, false, false}, {2, 0.9, false, false},
        {2, kUnknown, true, true},
    };
    tw::BacklogRule rule(tw::RunToCompletion{2, 3, 0.5});
    for (std::size_t i = 0; i < std::size(reads); ++i) {
        SCOPED_TRACE(i);
        bool asked = false;
        EXPECT_EQ(rule.behind_after(reads[i].datagrams,
                                    [&] {
                                        asked = true;
                                        return reads[i].fill;
                                    }),
                  reads[i].behind);
        EXPECT_EQ(asked, reads[i].asked);
    }
}

// The runtime's stop aborts every task, the workers perhaps first: the loop
// then finds a worker's queue closed. That is the stop, not a failed worker,
// and nothing is logged at ERROR.
TEST_F(ReceivePipeline, AWorkerAbortedByTheStopIsNoFailure) {
    build();
    logger::Capture log(logger::Level::Error);
    auto [worker_tx, worker_rx] = runtime::channel<tw::ProcessContainer>(4);
    auto [dispatch_tx, dispatch_rx] = runtime::channel<runtime::OneshotReceiver<tw::PacketsContainer>>(64);
    auto worker = runtime::spawn(rt.executor(), access::process_worker(*core, std::move(worker_rx)));
    std::vector<access::WorkerSender> workers{std::move(worker_tx)};
    auto loop = runtime::spawn(rt.executor(), access::receive_loop(*core, std::move(workers), dispatch_tx));
    worker.abort();
    ASSERT_TRUE(eventually([&] { return worker.is_finished(); }));
    send({control_packet(PacketKind::Binding, alice.id(), own.id())});
    // The loop sees the closed queue and ends quietly.
    ASSERT_TRUE(eventually([&] { return loop.is_finished(); }));
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find("worker exited"), std::string::npos) << line;
}

TEST_F(ReceivePipeline, ConnectingAJoinedIdReplacesAndStopsTheOldNetwork) {
    build();
    Net first = join();
    Net second = join();
    EXPECT_TRUE(first.is_stopped());
    EXPECT_FALSE(second.is_stopped());
    ASSERT_TRUE(core->get_network(kNet).has_value());
    EXPECT_EQ(core->get_network(kNet)->inner(), second.inner());
    for (const auto& task : first.task_handles()) {
        EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
    }
    EXPECT_TRUE(core->switches().orb && core->switches().p2p && core->switches().acl);
}

TEST_F(ReceivePipeline, KeyUploadIsRetriedUntilItSucceeds) {
    configr->fail_next(tarnwick_testing::ProviderOp::RotateEncryptionKey, 2,
                       tarnwick_core::config::ConfigError::Other(std::string("control plane down")));
    logger::Capture log(logger::Level::Warn);
    auto clock = std::make_shared<runtime::ManualClock>();
    tw::CoreOptions options;
    options.key_upload_backoff = {1s, 4s};
    options.clock = clock;
    build(1, options);

    // Each retry waits on the core's clock, which moves only when stepped.
    ASSERT_TRUE(eventually([&] {
        clock->advance(1s);
        return configr->key_rotations().size() == 1;
    }));
    const auto rotation = configr->key_rotations().front();
    const auto pub = own.public_identity().value();
    EXPECT_EQ(rotation.key, Bytes(pub.derive_raw().begin(), pub.derive_raw().end()));
    EXPECT_EQ(rotation.number, 0u);
    // The first failure at ERROR (a crash report once those exist), later ones at WARN.
    std::vector<std::string> failures;
    for (const auto& line : log.lines()) {
        if (line.find("update encryption key failed") != std::string::npos)
            failures.push_back(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(failures, (std::vector<std::string>{"ERROR", "WARN"}));
}

// An attempt whose call never completes is abandoned at its deadline, and the
// next attempt goes out after the back-off.
TEST_F(ReceivePipeline, KeyUploadAttemptIsAbandonedAtItsDeadline) {
    configr->stall_next(tarnwick_testing::ProviderOp::RotateEncryptionKey, 1);
    logger::Capture log(logger::Level::Warn);
    auto clock = std::make_shared<runtime::ManualClock>();
    tw::CoreOptions options;
    options.key_upload_backoff = {1s, 1s};
    options.key_upload_attempt_timeout = 10s;
    options.clock = clock;
    build(1, options);

    // Short of the deadline the attempt is still waiting: no failure, no upload.
    clock->advance(9s);
    // One client provider each: the key upload, the relay-status sync and the candidate upload.
    ASSERT_TRUE(eventually([&] { return configr->live_clients() == 3; }));
    EXPECT_FALSE(log.contains("update encryption key failed"));
    ASSERT_TRUE(eventually([&] {
        clock->advance(1s);
        return configr->key_rotations().size() == 1;
    }));
    EXPECT_TRUE(log.contains("ERROR tarnwick_core: update encryption key failed error=\"timed out\""));
}

TEST_F(ReceivePipeline, KeyUploadStopsRetryingWhenTheTopologyStops) {
    configr->fail_next(tarnwick_testing::ProviderOp::RotateEncryptionKey, 1000000,
                       tarnwick_core::config::ConfigError::Other(std::string("control plane down")));
    logger::Capture log(logger::Level::Error);
    auto clock = std::make_shared<runtime::ManualClock>();
    tw::CoreOptions options;
    options.key_upload_backoff = {50ms, 50ms};
    options.clock = clock;
    build(1, options);
    ASSERT_TRUE(eventually([&] { return log.contains("update encryption key failed"); }));
    core->topology().stop();
    // The attempt waiting now sees the stop when its wait ends, and the upload
    // ends without another attempt: it lets go of its client provider.
    ASSERT_TRUE(eventually([&] {
        clock->advance(50ms);
        return configr->live_clients() == 0;
    }));
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(configr->key_rotations().empty());
}

struct ParallelCase {
    std::optional<std::string> value;
    std::size_t processors;
    std::size_t parallel;
    std::size_t workers;
};

TEST(ParallelNum, ValueAndWorkerCountTable) {
    const std::vector<ParallelCase> cases{
        {"0", 1, 0, 1},          {"1", 8, 1, 1},          {"+1", 1, 1, 1},
        {"2", 1, 2, 2},          {"8", 1, 8, 2},          {std::nullopt, 4, 4, 2},
        {std::nullopt, 1, 1, 1}, {std::nullopt, 0, 1, 1}, {"", 1, 1, 1},
        {"+", 1, 1, 1},          {"-1", 1, 1, 1},         {" 2", 1, 1, 1},
        {"2x", 4, 4, 2},         {"0x2", 1, 1, 1},        {"99999999999999999999999", 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>") + " on " + std::to_string(c.processors));
        const auto value = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
        const std::size_t parallel = tarnwick_core::utils::parallel_num_from(value, c.processors);
        EXPECT_EQ(parallel, c.parallel);
        EXPECT_EQ(tarnwick_core::utils::worker_count(parallel), c.workers);
    }
}

}  // namespace
