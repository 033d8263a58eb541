// The packet pipeline in process: a network over the in-memory transport with
// one peer, frames handed in as the TAP reader hands them, datagrams read back
// at the peer's endpoint (a probe datagram marks "everything sent so far", so
// "nothing was sent" needs no timeout).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "pipeline_state.hpp"
#include "read_retry.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_core/aead.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_core/p2p_stand_in.hpp"
#include "tarnwick_core/peer.hpp"
#include "tarnwick_core/topology.hpp"
#include "tarnwick_core/transport/memory.hpp"
#include "tarnwick_desktop/network/gro.hpp"
#include "tarnwick_desktop/network/linux.hpp"
#include "tarnwick_desktop/network/virtio_net_hdr.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_protocol/packet.hpp"
#include "tarnwick_testing/core_access.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/frames.hpp"

namespace {

namespace aead = tarnwick_core::crypto::chacha20;
namespace frames = tarnwick_testing::frames;
namespace linux_ = tarnwick_desktop::network::linux;
namespace detail = tarnwick_desktop::network::linux::detail;
using namespace std::chrono_literals;
using tarnwick_core::MemoryHub;
using tarnwick_core::MemoryTransport;
using tarnwick_core::SocketAddr;
using tarnwick_core::path::Path;
using tarnwick_core::path::PathMeta;
using tarnwick_desktop::network::kGsoTcpV4;
using tarnwick_desktop::network::kGsoTcpV6;
using tarnwick_desktop::network::kVirtioNeedsCsum;
using tarnwick_desktop::network::VirtioNetHdr;
using tarnwick_identity::Identity;
using tarnwick_identity::id::DeviceID;
using tarnwick_protocol::Buff;
using tarnwick_protocol::NetId;
using tarnwick_protocol::PacketKind;
using tarnwick_testing::eventually;
using Network = tarnwick_core::network::Network;
using Bytes = std::vector<std::uint8_t>;

const NetId kNet{{0x0a, 0x0b, 0x0c, 0x0d}};
constexpr frames::MacBytes kPeerMac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr frames::MacBytes kOwnMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr frames::MacBytes kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

SocketAddr addr(const char* ip, std::uint16_t port) {
    return SocketAddr(boost::asio::ip::make_address(ip), port);
}

// One TAP read: the virtio-net header, then the frame.
Bytes read_of(const VirtioNetHdr& hdr, const Bytes& frame) {
    Bytes out(tarnwick_desktop::network::kVirtioNetHdrLen);
    hdr.encode(std::span<std::uint8_t, tarnwick_desktop::network::kVirtioNetHdrLen>(out.data(), out.size()));
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

Bytes payload_of(std::size_t n, std::uint8_t seed = 0) {
    Bytes p(n);
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<std::uint8_t>(seed + i * 7);
    return p;
}

Bytes udp_to(const frames::MacBytes& dst, std::size_t payload, std::uint8_t seed = 0) {
    frames::Ipv4Frame ip;
    ip.dst_mac = dst;
    ip.src_mac = kOwnMac;
    return frames::udp(ip, 40000, 5000, payload_of(payload, seed));
}

std::vector<Buff> one(const Bytes& frame) {
    std::vector<Buff> v;
    v.push_back(Buff::copy_from_slice_with_headroom(frame));
    return v;
}

// A 64 KB TCP/IPv4 segmentation-offload frame as the kernel hands it over:
// headers for the whole payload, the TCP checksum field holding the pseudo-
// header sum (left to be completed per segment).
Bytes gso_tcp_frame(std::size_t payload) {
    frames::Ipv4Frame ip;
    ip.dst_mac = kPeerMac;
    ip.src_mac = kOwnMac;
    return frames::tcp(ip, 40000, 5000, frames::kAck, payload_of(payload));
}

struct Datagram {
    SocketAddr from;
    Bytes bytes;
};

runtime::Task<std::vector<Datagram>> drain(MemoryTransport rx, MemoryTransport probe) {
    const Bytes marker{0xde, 0xad};
    co_await probe.send(marker, rx.local_address());
    std::vector<Datagram> out;
    for (;;) {
        std::vector<Buff> buffs;
        for (std::size_t i = 0; i < tarnwick_core::kRecvBatch; ++i)
            buffs.push_back(Buff::with_capacity(2048));
        std::vector<std::size_t> lens(tarnwick_core::kRecvBatch);
        std::vector<SocketAddr> sources;
        auto got = co_await rx.recv_many(buffs, lens, sources);
        if (!got)
            co_return out;
        for (std::size_t i = 0; i < *got; ++i) {
            if (sources[i] == probe.local_address())
                co_return out;
            out.push_back(Datagram{sources[i], Bytes(buffs[i].bytes().begin(), buffs[i].bytes().end())});
        }
    }
}

struct Opened {
    PacketKind kind = PacketKind::Data;
    Bytes plain;
    bool authentic = false;
};

// --- PROCESS_BUFF_THREADS ------------------------------------------------------------

TEST(ProcessBuffThreads, ValuesAndMessages) {
    struct Case {
        const char* label;
        std::optional<std::string> value;
        std::size_t processors;
        std::optional<std::size_t> threads;
        std::string message;
    };
    const std::string var = "\"PROCESS_BUFF_THREADS\"";
    const Case cases[] = {
        {"unset: the processors", std::nullopt, 4, 4, ""},
        {"unset, processors unknown", std::nullopt, 0, 1, ""},
        {"plus sign", "+3", 4, 3, ""},
        {"the largest allowed", "256", 4, 256, ""},
        {"zero", "0", 4, std::nullopt, var + " cannot be set to 0"},
        {"letters", "abc", 4, std::nullopt, var + " must be usize, error: invalid digit found in string, value: abc"},
        {"minus", "-2", 4, std::nullopt, var + " must be usize, error: invalid digit found in string, value: -2"},
        {"blank", " 2", 4, std::nullopt, var + " must be usize, error: invalid digit found in string, value:  2"},
        {"lone plus", "+", 4, std::nullopt, var + " must be usize, error: invalid digit found in string, value: +"},
        {"empty", "", 4, std::nullopt, var + " must be usize, error: cannot parse integer from empty string, value: "},
        {"past 64 bits", "18446744073709551616", 4, std::nullopt,
         var + " must be usize, error: number too large to fit in target type, value: 18446744073709551616"},
        {"more than 256", "257", 4, std::nullopt, var + " cannot be more than 256, value: 257"},
        {"not UTF-8", std::string("4\xff"), 4, std::nullopt, var + " must be valid unicode, error: \"4\\xFF\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto got =
            linux_::threads_from(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt, c.processors);
        if (c.threads) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *c.threads);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, c.message);
            EXPECT_EQ(got.error().kind, linux_::SpawnError::Kind::InvalidThreads);
        }
    }
}

// --- one TAP read into frames --------------------------------------------------------

TEST(FramesFromRead, SplitsCompletesOrPassesEachKindOfRead) {
    // 64 KB TCPv4 segmentation frame, 1310 bytes per segment.
    const std::size_t payload = 65000 - 54;
    const Bytes big = gso_tcp_frame(payload);
    VirtioNetHdr gso{kVirtioNeedsCsum, kGsoTcpV4, 54, 1310, 34, 16};
    const auto segments = linux_::frames_from_read(read_of(gso, big));
    ASSERT_EQ(segments.size(), (payload + 1309) / 1310);
    const auto seq_at = [](std::span<const std::uint8_t> b) {
        return std::uint32_t{b[38]} << 24 | std::uint32_t{b[39]} << 16 | std::uint32_t{b[40]} << 8 | b[41];
    };
    const std::uint32_t first_seq = seq_at(big);
    std::uint32_t expected_seq = first_seq;
    for (const Buff& s : segments) {
        const auto b = s.bytes();
        EXPECT_LE(b.size(), 14u + 20 + 20 + 1310);
        EXPECT_TRUE(tarnwick_desktop::network::gro::check_sum_valid(b, 20));
        EXPECT_EQ(seq_at(b), expected_seq);
        expected_seq += static_cast<std::uint32_t>(b.size() - 54);
        EXPECT_EQ(s.headroom(), tarnwick_protocol::kHeadroom);
    }
    EXPECT_EQ(expected_seq - first_seq, payload);

    // UDP with the checksum left to complete: the kernel's partial sum (the
    // pseudo-header) in the field, NEEDS_CSUM, gso_type 0.
    const Bytes udp = udp_to(kPeerMac, 333);  // with its full checksum, as reference
    Bytes partial = udp;
    const std::uint8_t pseudo[12] = {udp[26], udp[27], udp[28], udp[29], udp[30], udp[31],
                                     udp[32], udp[33], 0,       17,      udp[38], udp[39]};
    const std::uint16_t pseudo_sum = static_cast<std::uint16_t>(~frames::internet_checksum(pseudo));
    partial[40] = static_cast<std::uint8_t>(pseudo_sum >> 8);
    partial[41] = static_cast<std::uint8_t>(pseudo_sum);
    const auto completed = linux_::frames_from_read(read_of(VirtioNetHdr{kVirtioNeedsCsum, 0, 0, 0, 34, 6}, partial));
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(Bytes(completed[0].bytes().begin(), completed[0].bytes().end()), udp);
    // Sized to the frame, not to the read.
    EXPECT_EQ(completed[0].capacity(), udp.size() + tarnwick_protocol::kHeadroom);

    // TCPv6 segmentation (gso_type 4): whole and untouched, NEEDS_CSUM or not.
    const Bytes v6 = frames::ipv6(kPeerMac, kOwnMac, 6, payload_of(3000));
    const auto whole =
        linux_::frames_from_read(read_of(VirtioNetHdr{kVirtioNeedsCsum, kGsoTcpV6, 74, 1280, 54, 16}, v6));
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(Bytes(whole[0].bytes().begin(), whole[0].bytes().end()), v6);

    // Dropped: shorter than the header; checksum field outside the frame.
    EXPECT_TRUE(linux_::frames_from_read(Bytes(9, 0)).empty());
    EXPECT_TRUE(linux_::frames_from_read(
                    read_of(VirtioNetHdr{kVirtioNeedsCsum, 0, 0, 0, 34, static_cast<std::uint16_t>(udp.size())}, udp))
                    .empty());
}

// --- the reader's retry and the byte budget ------------------------------------------

TEST(ReadRetry, LogsTheFirstFailureOfARunAndBacksOff) {
    detail::ReadRetry retry;
    const long waits[] = {10, 20, 40, 80, 160, 320, 640, 1000, 1000};
    for (std::size_t i = 0; i < std::size(waits); ++i) {
        const auto step = retry.failed();
        EXPECT_EQ(step.log, i == 0) << i;
        EXPECT_EQ(step.wait.count(), waits[i]) << i;
    }
    EXPECT_TRUE(retry.succeeded());
    EXPECT_FALSE(retry.succeeded());
    const auto again = retry.failed();
    EXPECT_TRUE(again.log);
    EXPECT_EQ(again.wait.count(), 10);
}

TEST(ByteBudget, WaitsForRoomLetsALoneOversizeThroughAndEndsOnClose) {
    auto budget = std::make_shared<detail::ByteBudget>(1000);
    ASSERT_TRUE(budget->acquire(5000));  // nothing held: a huge read still passes
    budget->release(5000);
    ASSERT_TRUE(budget->acquire(800));
    std::atomic<int> state{0};
    std::thread waiter([&] {
        state = 1;
        state = budget->acquire(300) ? 2 : 3;
    });
    ASSERT_TRUE(eventually([&] { return state.load() == 1; }));
    budget->release(800);
    ASSERT_TRUE(eventually([&] { return state.load() == 2; }));
    waiter.join();
    EXPECT_EQ(budget->held(), 300u);
    std::thread closed_waiter([&] { state = budget->acquire(900) ? 4 : 5; });
    budget->close();
    closed_waiter.join();
    EXPECT_EQ(state.load(), 5);
}

// --- the pipeline with a network ------------------------------------------------------

class PipelineTest : public ::testing::Test {
protected:
    PipelineTest()
        : transport_(*hub_.bind(addr("198.18.0.1", 41641))),
          probe_(*hub_.bind(addr("198.18.0.250", 9))),
          relay_(*hub_.bind(addr("198.18.0.9", 7000))),
          topology_(tarnwick_core::topology::Topology::create(rt_.executor(), transport_, own_.clone().share(),
                                                              std::make_shared<tarnwick_core::p2p::StandInManager>())),
          net_(*Network::connect(kNet, topology_.shared_identity(), topology_)) {
        auto pub = *peer_identity_.public_identity();
        peer_id_ = pub.id();
        peer_key_ = *tarnwick_core::peer::derive_key(peer_identity_, *own_.public_identity());
        members_[peer_id_] =
            std::make_shared<tarnwick_core::peer::Peer>(pub, *tarnwick_core::peer::derive_key(own_, pub), nullptr,
                                                        pub.id(), tarnwick_core::config::network::DeviceType::Normal);
        tarnwick_testing::core_access::set_members(net_, members_);
        set_path(PathMeta::direct(), peer_endpoint_);
        tarnwick_core::ethernet::mac::MAC mac;
        std::copy(kPeerMac.begin(), kPeerMac.end(), mac.bytes.begin());
        net_.learn_mac(mac, peer_id_, *net_.members());
    }

    ~PipelineTest() override {
        net_.stop();
        topology_.stop();
    }

    void set_path(PathMeta meta, std::optional<SocketAddr> endpoint) {
        net_.set_paths({{peer_id_, Path{peer_id_, meta, endpoint}}});
    }

    linux_::Pipeline start(std::size_t threads = 2) { return *linux_::Pipeline::start(net_, threads); }

    std::vector<Datagram> received(const MemoryTransport& at) { return rt_.block_on(drain(at, probe_)); }
    std::vector<Datagram> received() { return received(inbox_); }

    Opened open(const Datagram& d) const {
        Opened o;
        Buff b = Buff::with_capacity(d.bytes.size());
        (void)b.append(d.bytes);
        auto header = tarnwick_protocol::decode_header(b);
        if (!header)
            return o;
        o.kind = header->kind;
        if (header->kind == PacketKind::RelayData)
            (void)tarnwick_protocol::decode_multi_data(b);
        else
            (void)tarnwick_protocol::decode_data(b);
        aead::Nonce nonce;
        std::copy_n(b.data(), aead::kNonceLen, nonce.begin());
        b.advance(aead::kNonceLen);
        o.authentic = aead::decrypt_in_place(peer_key_, nonce, b).has_value();
        o.plain.assign(b.bytes().begin(), b.bytes().end());
        return o;
    }

    // The send task alone, over channels the test fills (sealing halves held here).
    struct SendSide {
        runtime::Sender<detail::SendItem> tx;
        std::shared_ptr<detail::Shared> shared;
    };
    SendSide send_task_alone() {
        auto [wake_tx, wake_rx] = runtime::channel<detail::Wake>(1);
        auto shared = std::make_shared<detail::Shared>(linux_::kMemoryBudget, wake_tx, nullptr);
        auto [tx, rx] = runtime::channel<detail::SendItem>(16);
        send_handle_ = runtime::spawn(rt_.executor(), detail::send_task(net_, std::move(rx), std::move(wake_rx), shared,
                                                                        std::make_unique<detail::Running>(shared)));
        return SendSide{tx, shared};
    }

    runtime::Runtime rt_{2};
    MemoryHub hub_{rt_.executor()};
    Identity own_ = *Identity::generate();
    Identity peer_identity_ = *Identity::generate();
    SocketAddr peer_endpoint_ = addr("198.18.0.2", 41641);
    MemoryTransport inbox_ = *hub_.bind(peer_endpoint_);
    MemoryTransport transport_;
    MemoryTransport probe_;
    MemoryTransport relay_;
    tarnwick_core::topology::Topology topology_;
    Network net_;
    DeviceID peer_id_;
    aead::Key peer_key_{};
    tarnwick_core::network::PeerMap members_;
    runtime::ScopedTask send_handle_;
};

TEST_F(PipelineTest, ArpRequestIsFloodedAndTheUnicastReplyIsSealedAndSent) {
    auto pipeline = start();
    const Bytes request = frames::arp(kOwnMac, {10, 77, 0, 1}, {10, 77, 0, 2}, 1);
    ASSERT_EQ(Bytes(request.begin(), request.begin() + 6), Bytes(kBroadcast.begin(), kBroadcast.end()));
    ASSERT_TRUE(pipeline.submit(one(request)));
    Bytes reply = frames::arp(kOwnMac, {10, 77, 0, 1}, {10, 77, 0, 2}, 2);
    std::copy(kPeerMac.begin(), kPeerMac.end(), reply.begin());
    ASSERT_TRUE(pipeline.submit(one(reply)));
    ASSERT_TRUE(pipeline.finish(10s));

    EXPECT_EQ(pipeline.stats().floods.load(), 1u);
    EXPECT_EQ(pipeline.stats().batches_sent.load(), 1u);
    const auto got = received();
    ASSERT_EQ(got.size(), 2u);
    std::vector<Bytes> plains;
    for (const auto& d : got) {
        const Opened o = open(d);
        ASSERT_TRUE(o.authentic);
        plains.push_back(o.plain);
    }
    // The flood and the batch take different ways: either may arrive first.
    EXPECT_TRUE(std::find(plains.begin(), plains.end(), request) != plains.end());
    EXPECT_TRUE(std::find(plains.begin(), plains.end(), reply) != plains.end());
}

TEST_F(PipelineTest, SegmentationFrameLeavesAsOneOrderedBatchToOnePeer) {
    auto pipeline = start(4);
    const std::size_t payload = 65000 - 54;
    VirtioNetHdr gso{kVirtioNeedsCsum, kGsoTcpV4, 54, 1310, 34, 16};
    auto segments = linux_::frames_from_read(read_of(gso, gso_tcp_frame(payload)));
    const std::size_t count = segments.size();
    std::vector<Bytes> expected;
    for (const Buff& s : segments)
        expected.emplace_back(s.bytes().begin(), s.bytes().end());
    ASSERT_TRUE(pipeline.submit(std::move(segments)));
    ASSERT_TRUE(pipeline.finish(10s));
    EXPECT_EQ(pipeline.stats().batches_sent.load(), 1u);
    EXPECT_EQ(pipeline.stats().frames_sent.load(), count);
    const auto got = received();
    ASSERT_EQ(got.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(got[i].from, transport_.local_address());
        const Opened o = open(got[i]);
        ASSERT_TRUE(o.authentic) << i;
        EXPECT_EQ(o.plain, expected[i]) << i;
    }
}

TEST_F(PipelineTest, UnknownMacAndFailedSealingSendNothingAndLogNothing) {
    logger::Capture capture;
    auto pipeline = start();
    ASSERT_TRUE(pipeline.submit(one(udp_to({0x02, 0x99, 0x99, 0x99, 0x99, 0x99}, 40))));
    // A peer the ARP table still knows but the member table no longer has.
    tarnwick_testing::core_access::set_members(net_, {});
    ASSERT_TRUE(pipeline.submit(one(udp_to(kPeerMac, 40))));
    ASSERT_TRUE(pipeline.finish(10s));
    EXPECT_EQ(pipeline.stats().batches_sent.load(), 0u);
    EXPECT_EQ(pipeline.stats().batches_dropped.load(), 1u);
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(capture.lines().empty()) << ::testing::PrintToString(capture.lines());
}

TEST_F(PipelineTest, ShortFrameIsLoggedAndDropped) {
    logger::Capture capture;
    auto pipeline = start();
    ASSERT_TRUE(pipeline.submit(one(Bytes(11, 0x02))));
    ASSERT_TRUE(pipeline.finish(10s));
    EXPECT_TRUE(capture.contains("invalid ethernet header: InvalidEthernetFrame"))
        << ::testing::PrintToString(capture.lines());
    EXPECT_TRUE(received().empty());
}

TEST_F(PipelineTest, BatchesLeaveInQueueOrderWhenTheSecondIsSealedFirst) {
    auto side = send_task_alone();
    const Bytes first = udp_to(kPeerMac, 100, 1);
    const Bytes second = udp_to(kPeerMac, 100, 2);
    auto [p1, s1] = tarnwick_protocol::make_batch(peer_id_, one(first));
    auto [p2, s2] = tarnwick_protocol::make_batch(peer_id_, one(second));
    auto f1 = std::make_shared<detail::Framed>();
    auto f2 = std::make_shared<detail::Framed>();
    ASSERT_TRUE(side.tx.try_send(detail::SendItem{std::move(s1), f1, {}}).has_value());
    ASSERT_TRUE(side.tx.try_send(detail::SendItem{std::move(s2), f2, {}}).has_value());

    net_.process_buff_vec(std::move(p2), f2->path);
    EXPECT_TRUE(received().empty());  // the second waits behind the first
    net_.process_buff_vec(std::move(p1), f1->path);
    ASSERT_TRUE(eventually([&] { return side.shared->stats.batches_sent.load() == 2; }));
    const auto got = received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(open(got[0]).plain, first);
    EXPECT_EQ(open(got[1]).plain, second);
}

TEST_F(PipelineTest, BatchGoesToThePathItWasFramedForWhenThePathChangesMeanwhile) {
    auto side = send_task_alone();
    const Bytes frame = udp_to(kPeerMac, 100);
    set_path(PathMeta::multi_orb(4, 9), relay_.local_address());
    auto [process, send] = tarnwick_protocol::make_batch(peer_id_, one(frame));
    auto framed = std::make_shared<detail::Framed>();
    net_.process_buff_vec(std::move(process), framed->path);
    // The path turns direct between sealing and sending.
    set_path(PathMeta::direct(), peer_endpoint_);
    ASSERT_TRUE(side.tx.try_send(detail::SendItem{std::move(send), framed, {}}).has_value());
    ASSERT_TRUE(eventually([&] { return side.shared->stats.batches_sent.load() == 1; }));

    EXPECT_TRUE(received().empty());  // no RelayData packet to the direct peer
    const auto at_relay = received(relay_);
    ASSERT_EQ(at_relay.size(), 1u);
    const Opened o = open(at_relay[0]);
    EXPECT_EQ(o.kind, PacketKind::RelayData);
    EXPECT_EQ(o.plain, frame);
}

TEST_F(PipelineTest, PendingBatchIsDroppedAtStopAndItsBuffersWaitForTheSealingSide) {
    auto side = send_task_alone();
    std::vector<Buff> buffs;
    for (int i = 0; i < 3; ++i)
        buffs.push_back(Buff::copy_from_slice_with_headroom(udp_to(kPeerMac, 100)));
    auto [process, send] = tarnwick_protocol::make_batch(peer_id_, std::move(buffs));
    std::weak_ptr<tarnwick_protocol::BatchCompletion> completion = send.completion;
    ASSERT_TRUE(
        side.tx.try_send(detail::SendItem{std::move(send), std::make_shared<detail::Framed>(), {}}).has_value());

    side.shared->network_stopped();  // what the pipeline's guard does at Network::stop
    ASSERT_TRUE(eventually([&] { return side.shared->stats.batches_dropped.load() == 1; }));
    // A sealing thread still writing into the batch is safe (the address
    // sanitizer would catch a release), and the buffers go only after it.
    for (Buff& b : process.buffs())
        b.bytes()[0] ^= 0xff;
    EXPECT_FALSE(completion.expired());
    { auto finished = std::move(process); }
    EXPECT_TRUE(completion.expired());
    EXPECT_TRUE(received().empty());
}

TEST_F(PipelineTest, NetworkStopEndsTheSendTasksWaitAndRunsTheStopHook) {
    std::atomic<bool> hook{false};
    linux_::Options options;
    options.on_stop = [&hook] {
        hook = true;
    };
    auto pipeline = *linux_::Pipeline::start(net_, 1, std::move(options));
    net_.stop();
    ASSERT_TRUE(eventually([&] { return hook.load(); }));
    EXPECT_TRUE(pipeline.closing());
    EXPECT_TRUE(pipeline.finish(10s));
}

}  // namespace
