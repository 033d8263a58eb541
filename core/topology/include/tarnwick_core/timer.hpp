#pragma once
// The core's timers (tarnwick_core::timer): every wait of the core's timer-driven
// loops goes through sleep_until on the injected clock, and their decisions are
// small state machines that take `now` (Backoff, RecvErrorPause, KeyUploadRetry,
// SubscribeTicker) so tests step them with a ManualClock.

#include <cstdint>
#include <memory>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace tarnwick_core::timer {

// The process-wide steady clock as a shared clock (not owned).
std::shared_ptr<const runtime::Clock> steady();

// Waits until `clock` reads `at` or later (none: the steady clock): the runtime's
// wait on that clock, so on a ManualClock it completes when advance() or set()
// reaches `at`, never on its own.
[[nodiscard]] runtime::Task<void> sleep_until(std::shared_ptr<const runtime::Clock> clock, runtime::TimePoint at);

// Exponential back-off between two bounds.
struct Backoff {
    runtime::Duration initial;
    runtime::Duration max;
    // initial, 2*initial, 4*initial, ... capped at max (attempt counts from 0).
    runtime::Duration delay(std::uint32_t attempt) const;
};

// Consecutive failures of one operation, each followed by a wait that grows by
// `backoff`; a success starts again at its initial wait.
class Retry {
public:
    explicit Retry(Backoff backoff) : backoff_(backoff) {}
    // A failure at `now`: when to try again.
    runtime::TimePoint on_failure(runtime::TimePoint now) { return now + backoff_.delay(failures_++); }
    void on_success() { failures_ = 0; }
    std::uint32_t failures() const { return failures_; }

private:
    Backoff backoff_;
    std::uint32_t failures_ = 0;
};

// A periodic pass: the first at `start`, then one per period after the previous
// one was due; passes that fall behind run one after the other (none skipped).
class Ticker {
public:
    Ticker(runtime::Duration period, runtime::TimePoint start) : period_(period), next_(start) {}
    // The pass due now was run: when the next one is due.
    runtime::TimePoint after_pass() { return next_ += period_; }
    runtime::TimePoint next() const { return next_; }

private:
    runtime::Duration period_;
    runtime::TimePoint next_;
};

}  // namespace tarnwick_core::timer
