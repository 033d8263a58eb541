// Clock seam for timer-driven state machines.
//
// State machines take `now()` from a Clock (or take `now` as an argument) and
// return what to do next; production code passes SteadyClock, tests pass a
// ManualClock and step it with advance().
#pragma once

#include <atomic>
#include <chrono>

namespace runtime {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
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

// A clock that moves only when told to; safe to read from any thread.
class ManualClock final : public Clock {
public:
    // Starts a day after the clock's epoch so that subtracting periods stays
    // clear of the epoch.
    explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(24))
        : ticks_(start.time_since_epoch().count()) {}

    TimePoint now() const override { return TimePoint(Duration(ticks_.load(std::memory_order_acquire))); }
    void advance(Duration d) { ticks_.fetch_add(d.count(), std::memory_order_acq_rel); }
    void set(TimePoint t) { ticks_.store(t.time_since_epoch().count(), std::memory_order_release); }

private:
    std::atomic<Duration::rep> ticks_;
};

}  // namespace runtime
