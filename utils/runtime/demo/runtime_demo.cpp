// runtime-demo: starts the runtime, moves numbers from producer tasks through
// a bounded queue to a consumer, publishes progress on a watch value and the
// end on a broadcast queue, and prints a short summary. Exits 1 if anything
// went missing. It uses the runtime alone (no module above it).
#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int kProducers = 4;
constexpr int kEach = 5000;
constexpr std::size_t kQueue = 64;
constexpr int kSubscribers = 3;

runtime::Task<void> produce(runtime::Sender<std::uint64_t> tx, int first) {
    for (int i = 0; i < kEach; ++i) {
        // Waits while the queue is full, which paces the producers to the consumer; an error means
        // the queue is closed, so the remaining numbers are not sent.
        auto sent = co_await tx.send(static_cast<std::uint64_t>(first + i));
        if (!sent)
            co_return;
    }
}

// Owns the only Receiver and both result senders. The total goes out once, after the queue is
// closed and drained, while the running count is published after each batch.
runtime::Task<void> consume(runtime::Receiver<std::uint64_t> rx, runtime::WatchSender<std::uint64_t> progress,
                            runtime::BroadcastSender<std::uint64_t> finished) {
    std::vector<std::uint64_t> batch;
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    for (;;) {
        batch.clear();
        const std::size_t n = co_await rx.recv_many(batch, 32);
        // With a limit of 32, zero can only mean closed and drained.
        if (n == 0)
            break;
        for (auto v : batch)
            sum += v;
        count += n;
        progress.send(count);
    }
    (void)finished.send(sum);
}

// Forwards the one broadcast total; if the broadcast queue closes without a value, nothing is
// forwarded.
runtime::Task<void> listen(runtime::BroadcastReceiver<std::uint64_t> rx, runtime::Sender<std::uint64_t> out) {
    auto got = co_await rx.recv();
    if (got)
        (void)out.try_send(*got);
}

struct Summary {
    std::uint64_t items = 0;
    std::uint64_t sum = 0;
    int listeners_told = 0;
    std::uint64_t ticks = 0;
};

runtime::Task<Summary> run_demo(runtime::Executor ex) {
    auto [tx, rx] = runtime::channel<std::uint64_t>(ex, kQueue);
    auto [progress_tx, progress_rx] = runtime::watch<std::uint64_t>(ex, 0);
    // Each listener sends at most one value, so with room for kSubscribers their try_send() never
    // finds the queue full.
    auto [told_tx, told_rx] = runtime::channel<std::uint64_t>(ex, kSubscribers);

    auto [finished_tx, finished_rx] = runtime::broadcast<std::uint64_t>(ex, kSubscribers);

    std::vector<runtime::TaskHandle> tasks;
    // Subscribe before the consumer starts and takes finished_tx: a receiver gets only values sent
    // after it subscribed.
    for (int s = 0; s < kSubscribers; ++s)
        tasks.push_back(runtime::spawn(ex, listen(finished_tx.subscribe(), told_tx)));
    tasks.push_back(runtime::spawn(ex, consume(std::move(rx), std::move(progress_tx), std::move(finished_tx))));
    // Each producer gets its own block of numbers: 0 to 4999, 5000 to 9999, and so on up to 19999,
    // without gaps or overlap.
    for (int p = 0; p < kProducers; ++p)
        tasks.push_back(runtime::spawn(ex, produce(tx, p * kEach)));
    { auto last = std::move(tx); }  // the queue closes when the producers are done

    Summary out;
    runtime::Interval interval(std::chrono::milliseconds(100));
    for (;;) {
        const std::size_t which = co_await runtime::select(progress_rx, interval);
        // The index follows the argument order, so 1 is the interval; the tick itself is taken by
        // tick().
        if (which == 1) {
            co_await interval.tick();
            ++out.ticks;
            continue;
        }
        const bool alive = co_await progress_rx.changed();
        // Read before the check of alive, so that the last published count is kept when the loop
        // ends.
        out.items = progress_rx.borrow();
        if (!alive)
            break;  // the consumer is done
    }
    for (int s = 0; s < kSubscribers; ++s) {
        auto sum = co_await told_rx.recv();
        if (!sum)
            break;
        // The listeners all forward copies of the same total, so overwriting it loses nothing.
        out.sum = *sum;
        ++out.listeners_told;
    }
    for (auto& t : tasks)
        co_await t.join();
    co_return out;
}

}  // namespace

int main() {
    runtime::Runtime rt;
    const Summary s = rt.block_on(run_demo(rt.executor()));
    const std::uint64_t n = std::uint64_t{kProducers} * kEach;
    // The sum of 0 to n - 1: for n = 20000 that is 20000 * 19999 / 2 = 199990000.
    const std::uint64_t want_sum = n * (n - 1) / 2;
    const bool ok = s.items == n && s.sum == want_sum && s.listeners_told == kSubscribers;
    fmt::print(
        "runtime-demo: {} threads; {} producers sent {} items through a queue of {}; "
        "consumer summed {} ({}); {} bus listeners told; {} progress ticks\n",
        rt.threads(), kProducers, s.items, kQueue, s.sum, s.sum == want_sum ? "correct" : "WRONG", s.listeners_told,
        s.ticks);
    return ok ? 0 : 1;
}
