// Splitting and coalescing costs: the checksum accumulator and the host-order
// sum against a plain 16-bit loop, splitting one 64 KB TCP frame, and coalescing a 32-frame batch
// (one in-order flow, four interleaved flows, no candidates). The counter
// copied_per_delivered is the bytes the operation copies per byte it hands on.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tarnwick_desktop/network/gro.hpp"
#include "tarnwick_desktop/network/gso.hpp"

namespace {

using namespace tarnwick_desktop::network;
using tarnwick_protocol::Buff;
using Bytes = std::vector<std::uint8_t>;

// Adds big-endian 16-bit words into 64 bits and leaves the carries unfolded. An odd last byte
// counts as the high half of a zero-padded word: bytes 01 02 03 give 0x0102 + 0x0300 = 0x0402.
std::uint64_t plain_sum16(std::span<const std::uint8_t> b) {
    std::uint64_t s = 0;
    std::size_t i = 0;
    // Comparing i + 1 with the size, rather than i with size - 1, keeps an empty span from
    // wrapping around.
    for (; i + 1 < b.size(); i += 2)
        s += static_cast<std::uint32_t>(b[i] << 8 | b[i + 1]);
    if (i < b.size())
        s += std::uint32_t{b[i]} << 8;
    return s;
}

// Writes the low 16 bits of v in network order and drops the rest, so a caller can pass a whole
// 32-bit value. The caller ensures that at + 1 is inside f.
void put16(Bytes& f, std::size_t at, std::uint32_t v) {
    f[at] = static_cast<std::uint8_t>(v >> 8);
    f[at + 1] = static_cast<std::uint8_t>(v);
}

// Ethernet + IPv4 + 20-byte TCP header + payload, lengths and checksums right.
Bytes tcp_frame(std::uint16_t src_port, std::uint32_t seq, std::size_t payload, std::uint8_t flags = 0x10,
                std::uint8_t protocol = 6) {
    Bytes f(54 + payload, 0xAB);
    // Length, checksum, source port and sequence fields start at zero. Both checksum fields must
    // still be zero when their sums are taken below.
    const std::uint8_t head[54] = {2,    0,    0,    0,     0,    2,    2,    0, 0,  0,
                                   0,    1,    8,    0,  // Ethernet
                                   0x45, 0,    0,    0,     0x12, 0x34, 0x40, 0, 64, protocol,
                                   0,    0,    10,   0,     0,    1,    10,   0, 0,  2,  // IPv4
                                   0,    0,    0x13, 0x88,  0,    0,    0,    0, 0,  0,
                                   0x13, 0x88, 0x50, flags, 0xFF, 0xFF, 0,    0, 0,  0};
    std::memcpy(f.data(), head, sizeof head);
    put16(f, 16, static_cast<std::uint32_t>(f.size() - 14));
    // Must follow the length write at offset 16, which this header sum covers.
    put16(f, 24, static_cast<std::uint16_t>(~gso::fold(gso::check_sum_no_fold({f.data() + 14, 20}, 0))));
    put16(f, 34, src_port);
    put16(f, 38, seq >> 16);
    put16(f, 40, seq);
    // The addresses go in as whole 32-bit numbers, because folding adds their halves anyway:
    // 0x14000003 folds to 0x1403, the same as 0x0A00 + 1 + 0x0A00 + 2.
    const std::uint64_t pseudo = 0x0A000001ull + 0x0A000002ull + 6 + (f.size() - 34);
    // Comes last because the sum covers the ports, the sequence number and the payload.
    put16(f, 50,
          static_cast<std::uint16_t>(~gso::fold(gso::check_sum_no_fold({f.data() + 34, f.size() - 34}, pseudo))));
    return f;
}

void BM_CheckSumNoFold(benchmark::State& state) {
    const Bytes data(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state)
        benchmark::DoNotOptimize(gso::check_sum_no_fold(data, 0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_CheckSumNoFold)->Arg(64)->Arg(1500)->Arg(9000)->Arg(65535);

void BM_CheckSum(benchmark::State& state) {
    const Bytes data(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state)
        benchmark::DoNotOptimize(gso::check_sum(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_CheckSum)->Arg(64)->Arg(1500)->Arg(9000)->Arg(65535);

void BM_PlainSum16(benchmark::State& state) {
    const Bytes data(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        // Exposes the buffer to the optimizer, which could otherwise compute the visible,
        // side-effect-free sum once and reuse it for every iteration.
        benchmark::DoNotOptimize(data.data());
        benchmark::DoNotOptimize(plain_sum16(data));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
// Of these sizes only 65535 is odd, so it alone reaches the trailing-byte branch.
BENCHMARK(BM_PlainSum16)->Arg(64)->Arg(1500)->Arg(9000)->Arg(65535);

void BM_FrameSplit64K(benchmark::State& state) {
    // The payload is 65481 bytes, which at 1448 per segment makes 45 full segments and one of 321.
    const Bytes frame = tcp_frame(40000, 1, 65535 - 54);
    std::size_t copied = 0;
    for (auto _ : state) {
        // The checksum start 34 plus offset 16 points at byte 50, the TCP checksum field. The
        // header is rebuilt for each iteration, so every split starts from the same values.
        VirtioNetHdr hdr{1, 1, 0, 1448, 34, 16};
        const std::vector<Buff> segs = gso::frame_split(frame, hdr);
        // Segment lengths include the repeated 54-byte headers, so the ratio ends above 1: (65481
        // + 46 * 54) / 65535 is about 1.04.
        for (const Buff& s : segs)
            copied += s.len();
        benchmark::DoNotOptimize(segs.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
    state.counters["copied_per_delivered"] =
        static_cast<double>(copied) / static_cast<double>(state.iterations() * frame.size());
}
BENCHMARK(BM_FrameSplit64K);

// 32 frames as the core delivers them (each in its own buffer with headroom).
void run_gro(benchmark::State& state, const std::vector<Bytes>& frames) {
    std::size_t copied = 0, delivered = 0;
    for (auto _ : state) {
        // handle_gro consumes its batch, so each iteration needs new buffers; making them is kept
        // out of the measured time.
        state.PauseTiming();
        std::vector<Buff> batch;
        batch.reserve(frames.size());
        for (const Bytes& f : frames)
            batch.push_back(Buff::copy_from_slice_with_headroom(f));
        state.ResumeTiming();
        const std::vector<Buff> out = gro::handle_gro(std::move(batch));
        benchmark::DoNotOptimize(out.data());
        for (const Buff& b : out) {
            // Output buffers start with a virtio-net header, which is not counted as delivered
            // frame bytes.
            delivered += b.len() - kVirtioNetHdrLen;
            // Byte 1 of that header is gso_type, which is zero on a frame passed through unmerged.
            if (b.bytes()[1] != 0)
                copied += b.len();  // merged frames are assembled; single frames get their header in place
        }
    }
    state.counters["copied_per_delivered"] = static_cast<double>(copied) / static_cast<double>(delivered);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames.size()));
}

void BM_HandleGroOneFlow(benchmark::State& state) {
    std::vector<Bytes> frames;
    // Sequence numbers advance by exactly one payload (1, 1449, 2897 and so on), so each frame
    // continues the one before it.
    for (std::uint32_t k = 0; k < 32; ++k)
        frames.push_back(tcp_frame(40000, 1 + k * 1448, 1448));
    run_gro(state, frames);
}
BENCHMARK(BM_HandleGroOneFlow);

void BM_HandleGroFourFlows(benchmark::State& state) {
    std::vector<Bytes> frames;
    // Segments are the outer loop, so neighbours of one flow sit four places apart in the batch;
    // swapping the loops would give four contiguous runs instead.
    for (std::uint32_t k = 0; k < 8; ++k)
        for (std::uint16_t flow = 0; flow < 4; ++flow)
            frames.push_back(tcp_frame(static_cast<std::uint16_t>(40000 + flow), 1 + k * 1448, 1448));
    run_gro(state, frames);
}
BENCHMARK(BM_HandleGroFourFlows);

void BM_HandleGroNoCandidates(benchmark::State& state) {
    std::vector<Bytes> frames;
    // Same sizes and sequence steps as the one-flow case, with only the protocol argument changed.
    for (std::uint32_t k = 0; k < 32; ++k)
        frames.push_back(tcp_frame(40000, 1 + k * 1448, 1448, 0x10, 17));  // UDP
    run_gro(state, frames);
}
BENCHMARK(BM_HandleGroNoCandidates);

}  // namespace

// Defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
