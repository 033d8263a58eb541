// The receive pipeline end to end on loopback: recvmmsg on the overlay's UDP
// socket, the process workers (header, grouping, opening, ARP, ACL) and the
// ordered dispatch to a listener that only counts. 1400-byte Ethernet frames,
// each sealed afresh as it is sent (the receiver's replay guard refuses a
// datagram it has seen), come from a plain blocking socket on the benchmark
// thread that keeps at most kWindow datagrams in flight, so the kernel never drops
// for lack of buffer space (a drop would only cost a resend, counted as "lost").
//
// BM_Receive/<workers>/<peers>/<runtime threads, 0: one per processor>/<offload>/<lane: the
// socket and the receive loop on the runtime's lane, as in production>: datagrams and
// Gbit (datagram bytes) per second, and the heap allocations per datagram; with one peer every batch is one listener
// call, so allocs/batch is exact there. rx_cpu_ns/datagram is the CPU time of
// every thread but the sender's per datagram: on a shared machine it varies less
// than the rates.
// BM_RecvBaseline: the same sender against a bare recvmmsg loop (the ceiling).
// BM_Preprocess/<peers>/<reused>: one full batch of 32 through the worker's
// preprocessing alone (no system calls), with its allocations per batch, into a
// fresh result map or (reused) one handed back as the dispatch task does.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "logger/logger.hpp"
#include "os/syscalls.hpp"
#include "os/udp_receive.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_core/aead.hpp"
#include "tarnwick_core/peer.hpp"
#include "tarnwick_core/tarnwick.hpp"
#include "tarnwick_core/transport/udp.hpp"
#include "tarnwick_inner.hpp"
#include "tarnwick_testing/p2p.hpp"
#include "tarnwick_testing/core_access.hpp"
#include "tarnwick_testing/frames.hpp"
#include "tarnwick_testing/providers.hpp"

// CPU time (user and system, in nanoseconds) of every thread of the process but
// the calling one (the benchmark thread, which seals, sends and spins): what
// receiving cost.
namespace {
double cpu_ns(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto ns = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}
double process_cpu_ns() {
    return cpu_ns(RUSAGE_SELF) - cpu_ns(RUSAGE_THREAD);
}
}  // namespace

// --- heap allocation counter (every thread) ---------------------------------------------
namespace {
std::atomic<std::uint64_t> g_allocations{0};
thread_local bool g_not_counted = false;  // set while the sender seals: not the receiver's cost
void* counted_alloc(std::size_t n, std::size_t align) {
    if (!g_not_counted)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = nullptr;
    if (align <= alignof(std::max_align_t))
        p = std::malloc(n == 0 ? 1 : n);
    else if (posix_memalign(&p, align, n == 0 ? 1 : n) != 0)
        p = nullptr;
    if (!p)
        throw std::bad_alloc();
    return p;
}
}  // namespace
void* operator new(std::size_t n) {
    return counted_alloc(n, 0);
}
void* operator new[](std::size_t n) {
    return counted_alloc(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
    return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return counted_alloc(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

namespace {

using namespace std::chrono_literals;
using tarnwick_core::SocketAddr;
using tarnwick_core::UdpTransport;
using tarnwick_core::peer::Peer;
using tarnwick_identity::Identity;
using tarnwick_protocol::Buff;
using tarnwick_protocol::NetId;
namespace tw = tarnwick_core::tarnwick;
namespace access = tarnwick_testing::core_access;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFrameSize = 1400;
constexpr std::size_t kWindow = 2048;        // datagrams in flight at most
constexpr std::size_t kPerIteration = 4096;  // datagrams delivered per benchmark iteration
constexpr std::size_t kVariants = 32;        // distinct frames per peer
const NetId kNet{{0x0a, 0x0b, 0x0c, 0x0d}};

class CountingListener final : public tw::DataListener {
public:
    runtime::Task<std::expected<void, tarnwick_core::error::Error>> on_data(tarnwick_identity::id::DeviceID,
                                                                            std::vector<Buff> frames) override {
        std::uint64_t bytes = 0;
        for (const Buff& f : frames)
            bytes += f.len();
        frames_.fetch_add(frames.size(), std::memory_order_relaxed);
        bytes_.fetch_add(bytes, std::memory_order_relaxed);
        calls_.fetch_add(1, std::memory_order_relaxed);
        co_return std::expected<void, tarnwick_core::error::Error>{};
    }
    std::uint64_t frames() const { return frames_.load(std::memory_order_relaxed); }
    std::uint64_t calls() const { return calls_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> calls_{0};
};

Bytes frame_bytes(std::size_t i) {
    tarnwick_testing::frames::Ipv4Frame ip;
    ip.src_mac = {0x02, 0xaa, 0, 0, 0, static_cast<std::uint8_t>(i)};
    Bytes payload(kFrameSize - 42, static_cast<std::uint8_t>(i));
    return tarnwick_testing::frames::udp(ip, 4000, 5000, payload);
}

// Seals `frame` from `from` to `to` under `key` with a fresh nonce into `out`.
void seal_into(const tarnwick_core::peer::PacketKey& key, const Identity& from, const Identity& to, const Bytes& frame,
               Bytes& out) {
    Buff sealed = Buff::copy_from_slice_with_headroom(frame);
    auto nonce = tarnwick_core::crypto::chacha20::encrypt_in_place(key, sealed).value();
    out.clear();
    const std::uint64_t id = tarnwick_protocol::next_packet_id();
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
    out.push_back(1);
    out.insert(out.end(), from.id().bytes.begin(), from.id().bytes.end());
    out.insert(out.end(), to.id().bytes.begin(), to.id().bytes.end());
    out.insert(out.end(), kNet.bytes.begin(), kNet.bytes.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed.bytes().begin(), sealed.bytes().end());
}

// A joined network whose members are `peers` fresh devices; datagram n comes from
// peer n % peers (interleaved peer by peer) and is sealed when it is made.
struct Scene {
    Identity own = Identity::generate().value();
    std::vector<Identity> remotes;
    std::vector<tarnwick_core::peer::PacketKey> keys;  // remote -> own
    std::vector<Bytes> frames;

    explicit Scene(std::size_t peers) {
        for (std::size_t p = 0; p < peers; ++p) {
            remotes.push_back(Identity::generate().value());
            keys.push_back(tarnwick_core::peer::derive_key(remotes.back(), own.public_identity().value()).value());
        }
        for (std::size_t v = 0; v < kVariants; ++v)
            frames.push_back(frame_bytes(v));
    }

    // Datagram n, sealed now (never sent before).
    void make(std::size_t n, Bytes& out) const {
        const std::size_t p = n % remotes.size();
        seal_into(keys[p], remotes[p], own, frames[(n / remotes.size()) % frames.size()], out);
    }
    std::size_t datagram_size() const {
        Bytes d;
        make(0, d);
        return d.size();
    }

    void install(const tw::Tarnwick& core, const tarnwick_core::network::Network& net) {
        tarnwick_core::topology::PeerMap map;
        for (const Identity& r : remotes) {
            auto pub = r.public_identity().value();
            auto key = tarnwick_core::peer::derive_key(own, pub).value();
            map.emplace(pub.id(), std::make_shared<Peer>(pub, key, nullptr, pub.id(),
                                                         tarnwick_core::config::network::DeviceType::Normal));
        }
        access::set_peers(core.topology(), map);
        access::set_members(net, map);
    }
};

// Sends from a blocking loopback socket, sendmmsg in batches of 32, or (segmented)
// each batch as one UDP_SEGMENT message, which a receiver with UDP_GRO gets whole.
class Sender {
public:
    Sender(std::uint16_t port, const Scene& scene, bool segmented = false)
        : scene_(scene), slots_(32), segmented_(segmented) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        int size = 16 * 1024 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        dst_.sin_family = AF_INET;
        dst_.sin_port = htons(port);
        dst_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~Sender() { ::close(fd_); }

    // Sends `count` datagrams (fewer when the socket refuses); gives how many went.
    std::size_t send(std::size_t count) {
        mmsghdr msgs[32];
        iovec iov[32];
        count = std::min<std::size_t>(count, 32);
        g_not_counted = true;
        for (std::size_t i = 0; i < count; ++i) {
            Bytes& d = slots_[i];
            scene_.make(next_++, d);
            iov[i] = {const_cast<std::uint8_t*>(d.data()), d.size()};
            std::memset(&msgs[i], 0, sizeof(mmsghdr));
            msgs[i].msg_hdr.msg_name = &dst_;
            msgs[i].msg_hdr.msg_namelen = sizeof(dst_);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        g_not_counted = false;
        if (segmented_ && count > 1) {
            alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
            msghdr h{};
            h.msg_name = &dst_;
            h.msg_namelen = sizeof(dst_);
            h.msg_iov = iov;
            h.msg_iovlen = count;
            h.msg_control = control;
            h.msg_controllen = sizeof(control);
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto size = static_cast<std::uint16_t>(iov[0].iov_len);
            std::memcpy(CMSG_DATA(c), &size, sizeof(size));
            return ::sendmsg(fd_, &h, 0) < 0 ? 0 : count;
        }
        const int sent = ::sendmmsg(fd_, msgs, static_cast<unsigned>(count), 0);
        return sent < 0 ? 0 : static_cast<std::size_t>(sent);
    }

private:
    const Scene& scene_;
    std::vector<Bytes> slots_;
    bool segmented_;
    int fd_ = -1;
    sockaddr_in dst_{};
    std::size_t next_ = 0;
};

// Runs the benchmark's iterations: each one sends until kPerIteration more
// datagrams were counted by `delivered`, never more than kWindow in flight.
// Gives the number of datagrams that had to be sent again, and sets the counters
// sender_idle, the share of the time the sender waited for the receiver (near 0:
// the sender, not the receiver, was the limit), and sender_cpu, the share of the
// time the sender's thread was on a processor (well below 1 - sender_idle: it
// was kept off by other threads, on a loaded machine often the receiver's).
template <class Delivered>
std::uint64_t drive(benchmark::State& state, Sender& sender, Delivered delivered) {
    std::uint64_t sent = delivered();
    std::uint64_t lost = 0;
    std::chrono::steady_clock::duration idle{};
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_ns(RUSAGE_THREAD);
    for (auto _ : state) {
        const std::uint64_t target = delivered() + kPerIteration;
        sent = std::max<std::uint64_t>(sent, delivered());
        auto last_progress = std::chrono::steady_clock::now();
        std::uint64_t last_seen = delivered();
        while (delivered() < target) {
            const std::uint64_t seen = delivered();
            const std::uint64_t in_flight = sent > seen ? sent - seen : 0;
            const std::uint64_t wanted = target - seen;
            if (in_flight < kWindow && in_flight < wanted) {
                sent += sender.send(std::min<std::uint64_t>({32, kWindow - in_flight, wanted - in_flight}));
                continue;
            }
            if (seen != last_seen) {
                last_seen = seen;
                last_progress = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - last_progress > 200ms) {
                lost += sent - seen;  // dropped somewhere: send them again
                sent = seen;
                last_progress = std::chrono::steady_clock::now();
            }
            const auto before = std::chrono::steady_clock::now();
            std::this_thread::yield();
            idle += std::chrono::steady_clock::now() - before;
        }
    }
    const auto total = std::chrono::steady_clock::now() - start;
    state.counters["sender_idle"] = std::chrono::duration<double>(idle) / std::chrono::duration<double>(total);
    state.counters["sender_cpu"] =
        (cpu_ns(RUSAGE_THREAD) - cpu_start) / std::chrono::duration<double, std::nano>(total).count();
    return lost;
}

void BM_Receive(benchmark::State& state) {
    const auto workers = static_cast<std::size_t>(state.range(0));
    const auto peers = static_cast<std::size_t>(state.range(1));
    logger::set_level(logger::Level::Error);

    Scene scene(peers);
    runtime::Runtime rt(static_cast<std::size_t>(state.range(2)));
    const bool offload = state.range(3) != 0;
    // The production setup: the socket and the receive loop on the runtime's lane.
    const runtime::Executor receive = state.range(4) != 0 ? rt.lane_executor() : rt.executor();
    auto transport = UdpTransport::create(receive, SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0),
                                          {.send_offload = offload, .receive_offload = offload});
    if (!transport) {
        state.SkipWithError("cannot bind a loopback socket");
        return;
    }
    tw::CoreOptions options;
    options.p2p = tarnwick_testing::p2p::offline_settings();
    options.workers = workers;
    auto configr = std::make_shared<tarnwick_testing::FakeConfigr>();
    auto [core, loop] = tw::Tarnwick::auto_(rt.executor(), scene.own.clone().share(), *transport, configr, options);
    auto net = core.connect(kNet).value();
    auto listener = std::make_shared<CountingListener>();
    net.subscribe(listener);
    scene.install(core, net);
    auto loop_handle = runtime::spawn(receive, std::move(loop));

    Sender sender(transport->local_port().value(), scene, offload);
    const std::size_t datagram_size = scene.datagram_size();
    std::uint64_t lost = 0;
    std::uint64_t delivered_total = 0;
    const std::uint64_t frames_before = listener->frames();
    const std::uint64_t calls_before = listener->calls();
    const std::uint64_t allocs_before = g_allocations.load();
    const double cpu_before = process_cpu_ns();

    lost = drive(state, sender, [&] { return listener->frames(); });
    const double cpu = process_cpu_ns() - cpu_before;
    delivered_total = listener->frames() - frames_before;
    const std::uint64_t calls = listener->calls() - calls_before;
    const std::uint64_t allocs = g_allocations.load() - allocs_before;
    loop_handle.abort();
    core.topology().stop();

    state.counters["datagrams"] = benchmark::Counter(static_cast<double>(delivered_total), benchmark::Counter::kIsRate);
    state.counters["Gbit"] =
        benchmark::Counter(static_cast<double>(delivered_total * datagram_size * 8) / 1e9, benchmark::Counter::kIsRate);
    state.counters["allocs/datagram"] = static_cast<double>(allocs) / static_cast<double>(delivered_total);
    state.counters["datagrams/call"] = static_cast<double>(delivered_total) / static_cast<double>(calls);
    state.counters["rx_cpu_ns/datagram"] = cpu / static_cast<double>(delivered_total);
    if (peers == 1)
        state.counters["allocs/batch"] = static_cast<double>(allocs) / static_cast<double>(calls);
    state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_Receive)
    ->ArgNames({"workers", "peers", "threads", "offload", "lane"})
    ->Args({1, 1, 0, 0, 0})
    ->Args({2, 1, 0, 0, 0})
    ->Args({1, 16, 0, 0, 0})
    ->Args({2, 16, 0, 0, 0})
    ->Args({1, 1, 0, 1, 0})
    ->Args({2, 1, 0, 1, 0})
    ->Args({2, 16, 0, 1, 0})
    ->Args({1, 1, 0, 1, 1})
    ->Args({2, 1, 0, 1, 1})
    ->Args({2, 16, 0, 1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The ceiling: the same sender against a thread that only calls recvmmsg (32 at
// a time) and counts, without the core. With offload: segmented sends, UDP_GRO
// on, and each message counted as the datagrams its segment size gives.
void BM_RecvBaseline(benchmark::State& state) {
    const bool offload = state.range(0) != 0;
    Scene scene(1);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (offload && !os::enable_receive_offload(os::syscalls(), fd)) {
        state.SkipWithError("no UDP_GRO");
        return;
    }
    int size = 16 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    timeval timeout{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    std::atomic<std::uint64_t> counted{0};
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        if (offload) {
            std::vector<std::vector<std::uint8_t>> bufs(32, std::vector<std::uint8_t>(os::kGroBufferSize));
            std::vector<std::span<std::uint8_t>> spans(bufs.begin(), bufs.end());
            std::vector<os::ReceivedMessage> messages(32);
            os::UdpBatchReceiver rx(32);
            while (!done.load()) {
                auto n = rx.receive(fd, spans, messages);
                if (!n) {
                    std::this_thread::yield();
                    continue;
                }
                std::uint64_t datagrams = 0;
                for (std::size_t i = 0; i < *n; ++i)
                    datagrams += os::GroSegments(messages[i]).size();
                counted.fetch_add(datagrams, std::memory_order_relaxed);
            }
            return;
        }
        std::vector<std::vector<std::uint8_t>> bufs(32, std::vector<std::uint8_t>(2048));
        mmsghdr msgs[32];
        iovec iov[32];
        while (!done.load()) {
            for (int i = 0; i < 32; ++i) {
                iov[i] = {bufs[i].data(), bufs[i].size()};
                std::memset(&msgs[i], 0, sizeof(mmsghdr));
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(fd, msgs, 32, MSG_WAITFORONE, nullptr);
            if (n > 0)
                counted.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        }
    });
    Sender sender(ntohs(addr.sin_port), scene, offload);
    const double cpu_before = process_cpu_ns();
    const std::uint64_t lost = drive(state, sender, [&] { return counted.load(std::memory_order_relaxed); });
    const double cpu = process_cpu_ns() - cpu_before;
    done = true;
    receiver.join();
    ::close(fd);
    const auto total = static_cast<double>(state.iterations() * kPerIteration);
    state.counters["datagrams"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
    state.counters["Gbit"] =
        benchmark::Counter(total * static_cast<double>(scene.datagram_size()) * 8 / 1e9, benchmark::Counter::kIsRate);
    state.counters["rx_cpu_ns/datagram"] = cpu / total;
    state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_RecvBaseline)->ArgNames({"offload"})->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Preprocess(benchmark::State& state) {
    const auto peers = static_cast<std::size_t>(state.range(0));
    const bool reused = state.range(1) != 0;
    logger::set_level(logger::Level::Error);
    Scene scene(peers);
    runtime::Runtime rt(1);
    auto transport = UdpTransport::create(rt.executor(), SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0));
    tw::CoreOptions options;
    options.p2p = tarnwick_testing::p2p::offline_settings();
    options.workers = 1;
    auto [core, loop] = tw::Tarnwick::auto_(rt.executor(), scene.own.clone().share(), *transport,
                                            std::make_shared<tarnwick_testing::FakeConfigr>(), options);
    auto net = core.connect(kNet).value();
    scene.install(core, net);
    const SocketAddr from(boost::asio::ip::make_address("127.0.0.1"), 9);

    std::uint64_t allocs = 0;
    std::size_t next = 0;
    Bytes datagram;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<tw::IncomingPacket> batch;
        batch.reserve(tarnwick_core::kRecvBatch);
        for (std::size_t i = 0; i < tarnwick_core::kRecvBatch; ++i) {
            g_not_counted = true;
            scene.make(next++, datagram);
            g_not_counted = false;
            Buff b = Buff::with_capacity(tarnwick_protocol::kRecvBuffSize);
            b.append(datagram);
            batch.push_back({from, std::move(b)});
        }
        const std::uint64_t before = g_allocations.load();
        state.ResumeTiming();
        tw::PacketsContainer result;
        if (reused) {
            // As a worker does: the map the dispatch task handed back.
            result = core.inner()->results.take().value_or(tw::PacketsContainer{});
            core.inner()->preprocess_into(batch, result);
        } else {
            result = access::preprocess(core, batch);
        }
        benchmark::DoNotOptimize(result);
        state.PauseTiming();
        allocs += g_allocations.load() - before;
        if (reused)
            core.inner()->recycle_result(std::move(result));
        result.clear();
        batch.clear();
        state.ResumeTiming();
    }
    core.topology().stop();
    state.counters["allocs/batch"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tarnwick_core::kRecvBatch));
}
BENCHMARK(BM_Preprocess)->ArgNames({"peers", "reused"})->Args({1, 0})->Args({16, 0})->Args({1, 1})->Args({16, 1});

}  // namespace

BENCHMARK_MAIN();
