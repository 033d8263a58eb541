// Timers: sleep, a periodic Interval and a one-off Deadline.
//
// Interval and Deadline are also sources for runtime::select (is_ready() /
// ready()). Every timer reads and waits on the Clock it is given: the steady
// clock by default, a ManualClock in tests (advancing it completes the waits
// that are due, see clock.hpp). The tick arithmetic lives in IntervalSchedule
// so that tests can step it with any time points.
#pragma once

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace runtime {

// Suspends the calling task for `d` (on its current executor).
Task<void> sleep(Duration d);
// Suspends the calling task until `t` (steady clock).
Task<void> sleep_until(TimePoint t);
// Same on `clock` (which must outlive the wait).
Task<void> sleep(const Clock& clock, Duration d);
Task<void> sleep_until(const Clock& clock, TimePoint t);

// Tick arithmetic of an Interval: the first tick is due at `start`; missed
// ticks are skipped (no burst): after a late tick the next one is the first
// point of the period grid after it.
class IntervalSchedule {
public:
    IntervalSchedule(Duration period, TimePoint start);

    Duration period() const { return period_; }
    TimePoint next() const { return next_; }
    bool due(TimePoint now) const { return now >= next_; }
    // Records a tick taken at `now` (now >= next()).
    void fired(TimePoint now);
    // Makes the next tick due at `now`.
    void reset(TimePoint now) { next_ = now; }

private:
    Duration period_;
    TimePoint next_;
};

// Periodic ticks; the first tick completes at once. Used by one task at a time.
class Interval {
public:
    explicit Interval(Duration period, const Clock& clock = SteadyClock::instance());

    // Waits for the next tick. Cancel-safe: a cancelled tick() takes no tick.
    Task<void> tick();
    // Makes the next tick() complete at once.
    void reset();
    Duration period() const { return schedule_.period(); }

    // select() source: a tick is due now / wait until one is due, without taking it.
    bool is_ready() const;
    Task<void> ready() const;

private:
    const Clock* clock_;
    IntervalSchedule schedule_;
};

// A one-off point in time; a select() source that becomes ready at `at()`.
class Deadline {
public:
    explicit Deadline(Duration in, const Clock& clock = SteadyClock::instance())
        : clock_(&clock), at_(clock.now() + in) {}
    explicit Deadline(TimePoint at, const Clock& clock = SteadyClock::instance()) : clock_(&clock), at_(at) {}

    TimePoint at() const { return at_; }
    void reset(Duration in) { at_ = clock_->now() + in; }

    bool is_ready() const { return clock_->now() >= at_; }
    Task<void> ready() const;

private:
    const Clock* clock_;
    TimePoint at_;
};

}  // namespace runtime
