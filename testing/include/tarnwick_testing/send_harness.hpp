#pragma once
// SendHarness: drives a network's send path the way the host side's packet
// pipeline (tarnwick_desktop::network::linux) does, for the core's own tests and
// benchmarks, which cannot link the host side. Frames come from an OS thread
// (the caller, in place of the TAP reader):
//
//   submit_batch(peer, frames) -> ProcessBuffVec to the sealing threads
//                                 (process_buff_vec, N threads), SendBuffVec to
//                                 the ordered send task (send_data_buff_vec),
//                                 which sends batches in submission order
//   submit_send_half(batch)    -> only the send half; the caller holds or runs
//                                 the sealing half (tests of slow sealing)
//
// The ordered send task never spins on a batch's completion flag: the sealing
// thread that finishes the batch wakes it (BatchCompletion::on_done). The
// network's `stopped` flag has no notifier, so a watcher task looks at it every
// `stop_poll` and wakes the send task once it is set; from then on the task
// stops waiting and hands unfinished batches to send_data_buff_vec, which
// releases them without sending (after their sealing thread lets go of them).
//
// close() ends the input; the threads and tasks finish what is queued. The
// destructor closes, joins the threads and waits a bounded time for the tasks
// before aborting them. Thread-safe: submit from any non-runtime thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "tarnwick_core/ethernet.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_core/network/seal_queue.hpp"
#include "tarnwick_protocol/batch.hpp"
#include "tarnwick_protocol/buff.hpp"

namespace tarnwick_testing::send {

using tarnwick_identity::id::DeviceID;
using tarnwick_protocol::BatchCompletion;
using tarnwick_protocol::Buff;
using tarnwick_protocol::ProcessBuffVec;
using tarnwick_protocol::SendBuffVec;

inline constexpr const char* kThreadsEnvVar = "PROCESS_BUFF_THREADS";

// PROCESS_BUFF_THREADS when it is a positive decimal count, else the number of
// processors (at least 1).
std::size_t sealing_threads();

// What the harness did, readable while it runs.
struct SendStats {
    std::atomic<std::uint64_t> batches_submitted{0};
    std::atomic<std::uint64_t> batches_sealed{0};    // done and sealed when the send task took them
    std::atomic<std::uint64_t> batches_unsealed{0};  // failed on the sealing side, or given up at stop
    std::atomic<std::uint64_t> batch_errors{0};      // send_data_buff_vec errors
    std::atomic<std::uint64_t> frames_sealed{0};     // frames of sealed batches
    // Batches the send task is finished with; waitable (std::atomic::wait).
    std::atomic<std::uint64_t> batches_handled{0};
};

// A wake-up for the ordered send task: one slot, so wake-ups that come while
// one is pending merge. The task re-checks what it waits for after each.
struct Wake {};

// Waits until the batch is done; false when the network stopped first. The
// sealing side's drop of the batch posts a wake-up (no spinning, no timer per
// batch); the harness's stop watcher posts one when the network stops.
inline runtime::Task<bool> wait_batch_done(const std::shared_ptr<BatchCompletion>& completion,
                                           const tarnwick_core::network::Network& net,
                                           const runtime::Sender<Wake>& wake_tx, runtime::Receiver<Wake>& wake_rx) {
    if (completion->is_done())
        co_return true;
    completion->on_done([wake_tx] { (void)wake_tx.try_send(Wake{}); });
    for (;;) {
        if (completion->is_done())
            co_return true;
        if (net.is_stopped())
            co_return false;
        std::optional<Wake> woken = co_await wake_rx.recv();
        if (!woken)
            co_return completion->is_done();
    }
}

// Counts a batch the send task has waited for: sealed, or not (failed or given up).
inline void count_batch(SendStats& stats, const SendBuffVec& batch) {
    if (batch.completion && batch.completion->is_done() && batch.completion->is_sealed()) {
        stats.batches_sealed.fetch_add(1, std::memory_order_relaxed);
        stats.frames_sealed.fetch_add(batch.buffs.size(), std::memory_order_relaxed);
    } else {
        stats.batches_unsealed.fetch_add(1, std::memory_order_relaxed);
    }
}

// Batches one send_data_buff_vecs call takes at most.
inline constexpr std::size_t kSendGather = 64;

// The ordered send task: batches in queue order, each sent once its sealing is
// done. Batches queued behind the awaited one whose sealing is done as well go
// with it, so that their datagrams share system calls.
inline runtime::Task<void> ordered_send(tarnwick_core::network::Network net, runtime::Receiver<SendBuffVec> rx,
                                        runtime::Sender<Wake> wake_tx, runtime::Receiver<Wake> wake_rx,
                                        std::shared_ptr<SendStats> stats) {
    std::vector<SendBuffVec> ready;
    ready.reserve(kSendGather);
    std::optional<SendBuffVec> held;  // taken from the queue, not done yet
    for (;;) {
        std::optional<SendBuffVec> next = std::move(held);
        held.reset();
        if (!next) {
            next = co_await rx.recv();
            if (!next)
                co_return;
        }
        // No copy of the batch's flag outlives the batch here: a test that saw
        // it handled may check that the flag went with it.
        const bool done = co_await wait_batch_done(next->completion, net, wake_tx, wake_rx);
        (void)done;
        count_batch(*stats, *next);
        ready.clear();
        ready.push_back(std::move(*next));
        while (ready.size() < kSendGather) {
            std::optional<SendBuffVec> more = rx.try_recv();
            if (!more)
                break;
            if (!more->completion->is_done()) {
                held = std::move(more);
                break;
            }
            count_batch(*stats, *more);
            ready.push_back(std::move(*more));
        }
        const tarnwick_core::network::Network::BatchSendReport report =
            co_await net.send_data_buff_vecs(std::span<SendBuffVec>(ready));
        stats->batch_errors.fetch_add(report.failed, std::memory_order_relaxed);
        const std::size_t handled = ready.size();
        ready.clear();
        stats->batches_handled.fetch_add(handled, std::memory_order_release);
        stats->batches_handled.notify_all();
    }
}

// Nothing tells when a network stops but its flag, so one task looks at it
// every `period` and wakes the send task once it is set.
inline runtime::Task<void> watch_stop(tarnwick_core::network::Network net, runtime::Sender<Wake> wake_tx,
                                      runtime::Duration period) {
    while (!net.is_stopped())
        co_await runtime::sleep(period);
    (void)wake_tx.try_send(Wake{});
}

namespace detail {
inline runtime::Task<void> signal_when_done(runtime::Task<void> body, std::shared_ptr<std::promise<void>> done) {
    co_await std::move(body);
    done->set_value();
}
}  // namespace detail

class SendHarness {
public:
    // Batches a sealing thread takes per visit to the queue at most.
    static constexpr std::size_t kSealTake = 16;

    struct Options {
        std::size_t threads = sealing_threads();
        std::size_t queue = 1024;  // batches waiting at most
        runtime::Duration stop_poll = std::chrono::milliseconds(20);
    };

    explicit SendHarness(tarnwick_core::network::Network net) : SendHarness(std::move(net), Options{}) {}
    SendHarness(tarnwick_core::network::Network net, Options options)
        : net_(std::move(net)), stats_(std::make_shared<SendStats>()) {
        const runtime::Executor executor = net_.executor();
        const std::size_t threads = options.threads == 0 ? 1 : options.threads;
        seal_queue_ = std::make_shared<tarnwick_core::network::SealQueue>(options.queue, threads);
        auto ordered = runtime::channel<SendBuffVec>(options.queue);
        ordered_tx_ = ordered.first;

        for (std::size_t i = 0; i < threads; ++i) {
            sealers_.emplace_back([net = net_, queue = seal_queue_]() {
                std::vector<ProcessBuffVec> work;
                work.reserve(kSealTake);
                while (queue->pop_some(work, kSealTake) > 0) {
                    for (ProcessBuffVec& batch : work)
                        net.process_buff_vec(std::move(batch));  // dropped inside: marks it done
                    work.clear();
                }
            });
        }
        auto wake = runtime::channel<Wake>(1);
        start(executor, ordered_send(net_, std::move(ordered.second), wake.first, std::move(wake.second), stats_));
        stop_watch_ = runtime::spawn(executor, watch_stop(net_, std::move(wake.first), options.stop_poll));
    }

    SendHarness(const SendHarness&) = delete;
    SendHarness& operator=(const SendHarness&) = delete;

    ~SendHarness() {
        stop_watch_.abort();
        close();
        join_sealers();
        // Every batch is done now, so aborting cannot free buffers under a sealer.
        for (auto& task : tasks_) {
            if (task.done.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
                task.handle.abort();
        }
    }

    const tarnwick_core::network::Network& network() const { return net_; }
    const SendStats& stats() const { return *stats_; }

    // One batch for `peer`; waits for room. False once closed.
    bool submit_batch(DeviceID peer, std::vector<Buff> frames) {
        auto halves = tarnwick_protocol::make_batch(peer, std::move(frames));
        // The send half goes first: the ordered task must meet batches in
        // submission order, whichever sealing thread finishes first.
        if (!ordered_tx_.blocking_send(std::move(halves.second)))
            return false;
        stats_->batches_submitted.fetch_add(1, std::memory_order_relaxed);
        // A closed sealing queue drops the half, which marks the batch done (unsealed).
        (void)seal_queue_->push(std::move(halves.first));
        return true;
    }

    // Only the send half of a batch whose sealing half the caller runs (or
    // holds) itself; it takes its turn in the send order like any batch.
    bool submit_send_half(SendBuffVec batch) {
        if (!ordered_tx_.blocking_send(std::move(batch)))
            return false;
        stats_->batches_submitted.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    // Blocks until the send task has handled `count` batches in all.
    void wait_handled(std::uint64_t count) const {
        for (std::uint64_t seen = stats_->batches_handled.load(std::memory_order_acquire); seen < count;
             seen = stats_->batches_handled.load(std::memory_order_acquire)) {
            stats_->batches_handled.wait(seen, std::memory_order_acquire);
        }
    }

    // No more input: the threads and tasks finish what is queued, then end.
    void close() {
        seal_queue_->close();
        ordered_tx_.close();
    }

    // close(), then waits until everything queued was handled (bounded).
    bool finish(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        close();
        join_sealers();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (auto& task : tasks_) {
            if (task.done.wait_until(deadline) != std::future_status::ready)
                return false;
        }
        return true;
    }

private:
    struct Started {
        runtime::TaskHandle handle;
        std::shared_future<void> done;
    };

    void start(const runtime::Executor& executor, runtime::Task<void> body) {
        auto done = std::make_shared<std::promise<void>>();
        std::shared_future<void> future = done->get_future().share();
        tasks_.push_back(Started{runtime::spawn(executor, detail::signal_when_done(std::move(body), done)), future});
    }

    void join_sealers() {
        for (auto& t : sealers_) {
            if (t.joinable())
                t.join();
        }
    }

    tarnwick_core::network::Network net_;
    std::shared_ptr<SendStats> stats_;
    std::shared_ptr<tarnwick_core::network::SealQueue> seal_queue_;
    runtime::Sender<SendBuffVec> ordered_tx_;
    std::vector<std::thread> sealers_;
    std::vector<Started> tasks_;
    runtime::TaskHandle stop_watch_;
};

}  // namespace tarnwick_testing::send
