// Sealing plus the ordered send: batches of 1400-byte frames for one peer are
// sealed on 1, 2 or 4 threads (process_buff_vec) and sent in submission order
// by one task (send_data_buff_vec), driven by the send harness the way the
// host side's packet threads drive them. Two transports:
//   memory: the in-memory transport toward an address nobody holds (the
//           datagram is dropped at once), so the figure is the pipeline itself;
//   udp:    a UDP socket on loopback toward a socket that is never read (the
//           kernel drops what overflows), so the system calls are in it:
//           UDP_SEGMENT where the kernel has it (Udp) or sendmmsg (UdpSendmmsg),
//           consecutive finished batches sharing calls.
// Items are frames; bytes are frame bytes. cpu_us/frame: CPU time of all threads
// (the submitting one included) per frame; waits/frame: voluntary context switches.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "runtime/task.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_core/peer.hpp"
#include "tarnwick_core/topology.hpp"
#include "tarnwick_core/transport/memory.hpp"
#include "tarnwick_core/transport/udp.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_testing/core_access.hpp"
#include "tarnwick_testing/frames.hpp"
#include "tarnwick_testing/p2p.hpp"
#include "tarnwick_testing/send_harness.hpp"

namespace {

using tarnwick_core::SocketAddr;
using tarnwick_identity::Identity;
using tarnwick_protocol::Buff;

constexpr std::size_t kFrameSize = 1400;
constexpr std::size_t kFramesPerIteration = 512;

std::vector<std::uint8_t> frame() {
    tarnwick_testing::frames::Ipv4Frame ip;
    return tarnwick_testing::frames::udp(ip, 40000, 5001, std::vector<std::uint8_t>(kFrameSize - 42, 0x5a));
}

// CPU time of every thread of the process, and the times a thread gave up the
// processor to wait (futex sleeps, mostly).
struct Usage {
    double cpu_us = 0;
    double waits = 0;
};
Usage usage() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto us = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return {us(u.ru_utime) + us(u.ru_stime), static_cast<double>(u.ru_nvcsw)};
}

template <class T>
void run(benchmark::State& state, runtime::Runtime& rt, T transport, SocketAddr destination) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    const auto batch = static_cast<std::size_t>(state.range(1));
    const tarnwick_protocol::NetId net_id{{1, 2, 3, 4}};

    Identity own = *Identity::generate();
    Identity remote = *Identity::generate();
    auto pub = *remote.public_identity();
    auto topology = tarnwick_core::topology::Topology::create(
        rt.executor(), transport, own.clone().share(), std::make_shared<tarnwick_testing::p2p::RecordingManager>());
    auto net = *tarnwick_core::network::Network::connect(net_id, topology.shared_identity(), topology);
    tarnwick_core::network::PeerMap members;
    members[pub.id()] =
        std::make_shared<tarnwick_core::peer::Peer>(pub, *tarnwick_core::peer::derive_key(own, pub), nullptr, pub.id(),
                                                    tarnwick_core::config::network::DeviceType::Normal);
    tarnwick_testing::core_access::set_members(net, std::move(members));
    net.set_paths(
        {{pub.id(), tarnwick_core::path::Path{pub.id(), tarnwick_core::path::PathMeta::direct(), destination}}});

    const auto bytes = frame();
    std::uint64_t submitted = 0;
    const Usage before = usage();
    {
        using Harness = tarnwick_testing::send::SendHarness;
        Harness harness(net, Harness::Options{.threads = threads});
        for (auto _ : state) {
            for (std::size_t sent = 0; sent < kFramesPerIteration; sent += batch) {
                std::vector<Buff> frames;
                frames.reserve(batch);
                for (std::size_t i = 0; i < batch; ++i)
                    frames.push_back(Buff::copy_from_slice_with_headroom(bytes));
                harness.submit_batch(pub.id(), std::move(frames));
                ++submitted;
            }
            harness.wait_handled(submitted);
        }
        if (harness.stats().batches_sealed.load() != submitted)
            state.SkipWithError("a batch was not sealed");
    }
    const Usage after = usage();
    const auto frames = static_cast<double>(state.iterations() * kFramesPerIteration);
    state.counters["cpu_us/frame"] = (after.cpu_us - before.cpu_us) / frames;
    state.counters["waits/frame"] = (after.waits - before.waits) / frames;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFramesPerIteration));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFramesPerIteration * kFrameSize));
    net.stop();
    topology.stop();
}

void BM_SealAndSend_Memory(benchmark::State& state) {
    runtime::Runtime rt(2);
    tarnwick_core::MemoryHub hub(rt.executor());
    auto transport = *hub.bind(SocketAddr(boost::asio::ip::make_address("198.18.0.1"), 41641));
    run(state, rt, transport, SocketAddr(boost::asio::ip::make_address("198.18.0.2"), 41641));
}

void udp(benchmark::State& state, bool offload) {
    runtime::Runtime rt(2);
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    auto transport = *tarnwick_core::UdpTransport::create(rt.executor(), SocketAddr(loopback, 0),
                                                          {.send_offload = offload, .receive_offload = false});
    // Bound, never read: the kernel drops what its buffer cannot hold.
    auto sink = *tarnwick_core::UdpTransport::create(rt.executor(), SocketAddr(loopback, 0));
    run(state, rt, transport, sink.local_address());
}

void BM_SealAndSend_Udp(benchmark::State& state) {
    udp(state, true);
}

// The same with sendmmsg only (no UDP_SEGMENT).
void BM_SealAndSend_UdpSendmmsg(benchmark::State& state) {
    udp(state, false);
}

void args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"threads", "batch"});
    for (int threads : {1, 2, 4}) {
        for (int batch : {1, 16})
            b->Args({threads, batch});
    }
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_SealAndSend_Memory)->Apply(args);
BENCHMARK(BM_SealAndSend_Udp)->Apply(args);
BENCHMARK(BM_SealAndSend_UdpSendmmsg)->Apply(args);

}  // namespace

BENCHMARK_MAIN();
