// Clock seam for timers and timer-driven state machines.
//
// State machines take `now()` from a Clock (or take `now` as an argument) and
// return what to do next; the runtime's sleeps, Interval and Deadline wait on
// the Clock they are given. Production code passes SteadyClock (the default
// everywhere), tests pass a ManualClock and step it with advance(): every wait
// whose time has come is completed by that advance() call itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace runtime {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

namespace detail {
class ClockTimers;
}

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Where waits on this clock park; null means real time (Asio's steady timers).
    virtual const std::shared_ptr<detail::ClockTimers>* timers() const { return nullptr; }
};

// The monotonic system clock.
class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    // A process-wide instance for default arguments.
    static const SteadyClock& instance() {
        static const SteadyClock clock;
        return clock;
    }
};

// A clock that moves only when told to; safe to read and step from any thread.
// Waits on it (runtime::sleep(clock, d), Interval, Deadline) complete when
// advance() or set() reaches their time, never on their own. The clock must
// outlive the waits on it.
class ManualClock final : public Clock {
public:
    // Starts a day after the clock's epoch so that subtracting periods stays
    // clear of the epoch.
    explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(24));

    TimePoint now() const override { return TimePoint(Duration(ticks_.load(std::memory_order_acquire))); }
    const std::shared_ptr<detail::ClockTimers>* timers() const override { return &timers_; }

    // Moves the clock on and completes the waits that are then due.
    void advance(Duration d);
    void set(TimePoint t);

    // Number of tasks waiting on this clock now; a test waits for its task to
    // park before it advances the clock.
    std::size_t waiters() const;
    // Number of tasks waiting for exactly `at`: with the clock moved on in
    // between, tells a fresh wait from an older one still being cancelled.
    std::size_t waiters_at(TimePoint at) const;

private:
    std::atomic<Duration::rep> ticks_;
    std::shared_ptr<detail::ClockTimers> timers_;
};

}  // namespace runtime
