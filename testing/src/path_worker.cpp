/*
 * Supplies a path worker body that records requests in a shared log instead of acting on them.
 * body() copies log, gate and hold into the callable, so the coroutine never refers back to the
 * RecordingPathWorker. With hold set the worker parks at once; with a gate it takes nothing until
 * the gate turns true.
 */
#include "tarnwick_testing/path_worker.hpp"

#include <chrono>

#include "runtime/time.hpp"

namespace tarnwick_testing {

namespace {

runtime::Task<void> hold_forever() {
    for (;;)
        co_await runtime::sleep(std::chrono::hours(24));
}

runtime::Task<void> record_requests(runtime::Receiver<PathRequest> rx, std::shared_ptr<PathRequestLog> log,
                                    std::optional<runtime::WatchReceiver<bool>> gate, bool hold) {
    if (hold)
        co_await hold_forever();
    if (gate) {
        while (!gate->borrow_and_update()) {
            const bool open = co_await gate->changed();
            // The gate can no longer open, so the worker parks instead of returning, which keeps
            // rx alive in its frame.
            if (!open && !gate->borrow())
                co_await hold_forever();
        }
    }
    std::vector<PathRequest> taken;
    taken.reserve(tarnwick_core::network::kPathRequestTake);
    for (;;) {
        taken.clear();
        const std::size_t n = co_await rx.recv_many(taken, tarnwick_core::network::kPathRequestTake);
        if (n == 0)
            co_return;
        for (auto& request : taken)
            log->record(std::move(request));
    }
}

}  // namespace

tarnwick_core::network::PathWorker RecordingPathWorker::body() const {
    return [log = log, gate = gate, hold = hold](runtime::Receiver<PathRequest> rx) {
        return record_requests(std::move(rx), log, gate, hold);
    };
}

}  // namespace tarnwick_testing
