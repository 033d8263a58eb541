// Datagrams per second of 1400-byte datagrams over loopback.
// Sending: one sendto each, sendmmsg batches, and UDP_SEGMENT batches (64
// datagrams per batch). The receiver is not read, so the kernel drops at its
// queue once full; the sender's cost per datagram (the whole trip through the
// stack) is what is measured.
// Receiving: recvmmsg of up to 32 messages while a thread sends segmented
// batches, with the receiver's UDP_GRO off (one datagram per message) and on
// (coalesced messages split back into datagrams).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <poll.h>

#include "os/udp_batch.hpp"
#include "os/udp_receive.hpp"

namespace {

constexpr std::size_t kSize = 1400;
// 64 datagrams of 1400 bytes make 89600 bytes, above the 65535-byte limit of an IPv4 packet, so a
// segmented batch has to be spread over more than one message.
constexpr std::size_t kBatch = 64;

// Two non-blocking UDP sockets, closed with the object, and the receiver's address. sa() points
// into the object, so the Pair must outlive every use of that pointer.
struct Pair {
    int sender = -1;
    int receiver = -1;
    sockaddr_in dst{};

    Pair() {
        sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        // 4 MiB. The FORCE option needs the network-administration capability; without it the
        // default buffer stays and the benchmark still runs.
        const int size = 4 << 20;
        (void)::setsockopt(sender, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
        // The port is left at 0, so bind picks a free one. getsockname then writes the chosen port
        // back into dst, which makes it usable as the destination.
        dst.sin_family = AF_INET;
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(receiver, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
        socklen_t len = sizeof dst;
        (void)::getsockname(receiver, reinterpret_cast<sockaddr*>(&dst), &len);
    }
    ~Pair() {
        ::close(sender);
        ::close(receiver);
    }
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&dst); }
};

void BM_Sendto(benchmark::State& state) {
    Pair pair;
    std::vector<std::uint8_t> bytes(kSize, 0xab);
    // One iteration sends a whole batch, so its time compares directly with an iteration of
    // send_batches().
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            const ssize_t n = ::sendto(pair.sender, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, pair.sa(),
                                       sizeof pair.dst);
            benchmark::DoNotOptimize(n);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

// Shared body of the two batch benchmarks; `segment` asks for UDP_SEGMENT.
void send_batches(benchmark::State& state, bool segment) {
    Pair pair;
    std::vector<std::vector<std::uint8_t>> storage(kBatch, std::vector<std::uint8_t>(kSize, 0xcd));
    std::vector<os::OutDatagram> datagrams;
    for (const auto& b : storage)
        datagrams.push_back({b, pair.sa(), sizeof pair.dst});
    os::SegmentOffload offload(segment && os::segmentation_supported(os::syscalls(), pair.sender));
    // Differs only when segmentation was asked for and is not supported. Skipping avoids reporting
    // plain sends under the segmentation name.
    if (offload.enabled() != segment) {
        state.SkipWithError("no UDP_SEGMENT on this kernel");
        return;
    }
    os::UdpBatchSender sender(offload);
    std::size_t calls = 0;
    for (auto _ : state) {
        const os::BatchSendResult r = sender.send(pair.sender, datagrams);
        calls += r.calls;
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
    // Average number of system calls for 64 datagrams, the figure that batching is meant to lower.
    state.counters["calls_per_batch"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
    // The offload can be switched off while sending. The timing would then mix both ways of
    // sending, so the run is marked as an error.
    if (!offload.enabled() && segment)
        state.SkipWithError("segmentation refused at run time");
}

void BM_Sendmmsg(benchmark::State& state) {
    send_batches(state, false);
}
void BM_UdpSegment(benchmark::State& state) {
    send_batches(state, true);
}

// The calling thread uses only the receiving socket and the feeder only the sending one.
void receive(benchmark::State& state, bool gro) {
    Pair pair;
    const int size = 16 << 20;
    (void)::setsockopt(pair.receiver, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    // Checked before the feeder starts, so this early return leaves no thread to join.
    if (gro && !os::enable_receive_offload(os::syscalls(), pair.receiver)) {
        state.SkipWithError("no UDP_GRO on this kernel");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread feeder([&pair, &stop] {
        std::vector<std::vector<std::uint8_t>> storage(kBatch, std::vector<std::uint8_t>(kSize, 0xef));
        std::vector<os::OutDatagram> datagrams;
        for (const auto& b : storage)
            datagrams.push_back({b, pair.sa(), sizeof pair.dst});
        // Both receive benchmarks feed segmented batches where the kernel supports them, so they
        // differ in the receiver's setting and not in the sender's.
        os::SegmentOffload offload(os::segmentation_supported(os::syscalls(), pair.sender));
        os::UdpBatchSender sender(offload);
        // Relaxed order is enough: the flag only ends the loop and publishes no other data.
        while (!stop.load(std::memory_order_relaxed))
            (void)sender.send(pair.sender, datagrams);
    });

    constexpr std::size_t kMessages = 32;
    // Each buffer has room for a coalesced message, and the same size is used with UDP_GRO off.
    std::vector<std::vector<std::uint8_t>> storage(kMessages, std::vector<std::uint8_t>(os::kGroBufferSize));
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<os::ReceivedMessage> msgs(kMessages);
    os::UdpBatchReceiver receiver(kMessages);
    std::int64_t datagrams = 0;
    std::int64_t calls = 0;
    for (auto _ : state) {
        auto n = receiver.receive(pair.receiver, buffers, msgs);
        ++calls;
        // Nothing was received: wait up to 100 ms for data instead of spinning. The empty call is
        // already counted, so it lowers datagrams_per_call.
        if (!n) {
            pollfd p{pair.receiver, POLLIN, 0};
            (void)::poll(&p, 1, 100);
            continue;
        }
        // Touches one byte of each datagram, so that the splitting is really carried out.
        for (std::size_t i = 0; i < *n; ++i)
            for (const os::Segment seg : os::GroSegments(msgs[i]))
                benchmark::DoNotOptimize(buffers[i][seg.offset]);
        // Counts datagrams, not messages: 14000 bytes coalesced from 1400-byte datagrams count as
        // ten.
        for (std::size_t i = 0; i < *n; ++i)
            datagrams += static_cast<std::int64_t>(os::GroSegments(msgs[i]).size());
    }
    // The flag must be set before the join, or the feeder would never end. The join must come
    // before `pair` and `stop` go out of scope, since the thread refers to both.
    stop = true;
    feeder.join();
    state.SetItemsProcessed(datagrams);
    state.counters["datagrams_per_call"] = static_cast<double>(datagrams) / static_cast<double>(calls);
}

void BM_RecvmmsgPlain(benchmark::State& state) {
    receive(state, false);
}
void BM_RecvmmsgGro(benchmark::State& state) {
    receive(state, true);
}

BENCHMARK(BM_Sendto)->MinTime(1.0);
BENCHMARK(BM_Sendmmsg)->MinTime(1.0);
BENCHMARK(BM_UdpSegment)->MinTime(1.0);
// The receiving thread may sleep in poll, which uses no CPU time. Rates are therefore based on
// wall-clock time, or waiting would make them look too high.
BENCHMARK(BM_RecvmmsgPlain)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_RecvmmsgGro)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
