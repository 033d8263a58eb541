// Per-datagram cost of the replay guard on the receive path: datagrams in order from
// one sender stream, from 8 streams in turn (a peer sealing on 8 threads), out of
// order within the window, replays (refused), and two receive workers on one peer.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "tarnwick_core/replay_window.hpp"

namespace {

using tarnwick_core::peer::ReplayGuard;

void BM_ReplayInOrder(benchmark::State& state) {
    const auto streams = static_cast<std::uint64_t>(state.range(0));
    ReplayGuard guard;
    std::uint64_t i = 0;
    for (auto _ : state) {
        const std::uint64_t stream = 0x9e3779b97f4a7c15ULL * (1 + i % streams);
        benchmark::DoNotOptimize(guard.accept(stream, static_cast<std::uint32_t>(i / streams)));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayInOrder)->Arg(1)->Arg(8)->Arg(16);

// Blocks of 32 counters arrive reversed: every datagram lands inside the window.
void BM_ReplayOutOfOrder(benchmark::State& state) {
    ReplayGuard guard;
    std::uint32_t i = 0;
    for (auto _ : state) {
        const std::uint32_t counter = (i & ~31u) + (31 - (i & 31));
        benchmark::DoNotOptimize(guard.accept(1, counter));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayOutOfOrder);

void BM_ReplayRefused(benchmark::State& state) {
    ReplayGuard guard;
    for (std::uint32_t c = 0; c < 2048; ++c)
        (void)guard.accept(1, c);
    std::uint32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(guard.accept(1, i++ & 2047));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayRefused);

// Two workers on one peer's guard, each with its own stream.
void BM_ReplayTwoWorkers(benchmark::State& state) {
    static ReplayGuard guard;
    const auto stream = static_cast<std::uint64_t>(state.threads() * 16 + state.thread_index());  // fresh per run
    std::uint32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(guard.accept(stream, i++));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayTwoWorkers)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
