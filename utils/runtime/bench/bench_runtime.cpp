// Throughput of the runtime's queues.
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>

namespace {

// Each item is taken back before the next is sent, so the queue never fills and no task has to
// wait.
void BM_ChannelTrySendTryRecv(benchmark::State& state) {
    auto [tx, rx] = runtime::channel<int>(1024);
    for (auto _ : state) {
        (void)tx.try_send(1);
        benchmark::DoNotOptimize(rx.try_recv());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelTrySendTryRecv);

runtime::Task<void> produce(runtime::Sender<int> tx, int n) {
    for (int i = 0; i < n; ++i)
        (void)co_await tx.send(i);
}

runtime::Task<long> consume_one_by_one(runtime::Receiver<int> rx) {
    long sum = 0;
    for (;;) {
        auto v = co_await rx.recv();
        if (!v)
            break;
        sum += *v;
    }
    co_return sum;
}

runtime::Task<long> consume_batches(runtime::Receiver<int> rx) {
    long sum = 0;
    std::vector<int> batch;
    for (;;) {
        // recv_many() appends, so without this the values of earlier rounds would be summed again.
        batch.clear();
        std::size_t n = co_await rx.recv_many(batch, 32);
        if (n == 0)
            break;
        for (int v : batch)
            sum += v;
    }
    co_return sum;
}

// Items moved between two tasks on a pool of two threads; range(0): queue
// capacity, range(1): 1 = recv_many batches of 32.
void BM_ChannelBetweenTasks(benchmark::State& state) {
    runtime::Runtime rt(2);
    constexpr int kItems = 20000;
    for (auto _ : state) {
        auto [tx, rx] = runtime::channel<int>(static_cast<std::size_t>(state.range(0)));
        // The only Sender moves into the producer, so the queue closes once that task is gone and
        // the consumer's loop can end.
        runtime::spawn(rt.executor(), produce(std::move(tx), kItems));
        long sum = state.range(1) ? rt.block_on(consume_batches(std::move(rx)))
                                  : rt.block_on(consume_one_by_one(std::move(rx)));
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
// The first two runs differ only in how items are taken, the last two only in capacity. Wall time
// counts because the work also runs on the pool's threads.
BENCHMARK(BM_ChannelBetweenTasks)->Args({64, 0})->Args({64, 1})->Args({1024, 1})->UseRealTime();

void BM_BroadcastSendTwoReceivers(benchmark::State& state) {
    auto [tx, rx] = runtime::broadcast<int>(16);
    auto other = tx.subscribe();
    for (auto _ : state) {
        (void)tx.send(1);
        // Both receivers read in every round, so neither falls behind the ring of 16 and gets
        // Lagged.
        benchmark::DoNotOptimize(rx.try_recv());
        benchmark::DoNotOptimize(other.try_recv());
    }
    // Counts values sent, not the two deliveries of each.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastSendTwoReceivers);

}  // namespace

BENCHMARK_MAIN();
