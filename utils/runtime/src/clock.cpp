#include "runtime/clock.hpp"

#include "clock_timers.hpp"

namespace runtime {

ManualClock::ManualClock(TimePoint start)
    : ticks_(start.time_since_epoch().count()), timers_(std::make_shared<detail::ClockTimers>()) {}

void ManualClock::advance(Duration d) {
    detail::Wakeups wake;
    // The tick moves under the timers' mutex, so a wait that is parking either
    // sees the new time or is parked before this fires.
    std::lock_guard lock(timers_->mutex);
    ticks_.fetch_add(d.count(), std::memory_order_acq_rel);
    timers_->fire(now(), wake);
}

void ManualClock::set(TimePoint t) {
    detail::Wakeups wake;
    std::lock_guard lock(timers_->mutex);
    ticks_.store(t.time_since_epoch().count(), std::memory_order_release);
    timers_->fire(now(), wake);
}

std::size_t ManualClock::waiters() const {
    std::lock_guard lock(timers_->mutex);
    return timers_->parked();
}

std::size_t ManualClock::waiters_at(TimePoint at) const {
    std::lock_guard lock(timers_->mutex);
    return timers_->parked_at(at);
}

}  // namespace runtime
