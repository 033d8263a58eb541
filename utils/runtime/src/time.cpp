#include "runtime/time.hpp"

#include "clock_timers.hpp"

#include <boost/asio/steady_timer.hpp>

namespace runtime {

Task<void> sleep(Duration d) {
    Executor ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<void> sleep_until(TimePoint t) {
    Executor ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, t);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace {

// Parks the calling task on the clock's timers until the clock reaches `t`.
Task<void> park_until(const Clock& clock, std::shared_ptr<detail::ClockTimers> timers, TimePoint t) {
    auto entry = std::make_shared<detail::ClockTimers::Entry>();
    entry->at = t;
    auto node = std::make_shared<detail::WaitNode>();
    detail::ClockTimers* st = timers.get();
    // Captures by reference only: GCC 12 destroys a by-value capture of a
    // temporary lambda in a co_await expression twice.
    const std::shared_ptr<detail::ClockTimers::Entry>& parked = entry;
    co_await detail::async_wait(timers, entry->list, node, [&clock, st, &parked, t](detail::Wakeups&) {
        if (clock.now() >= t)
            return true;
        st->park(parked);
        return false;
    });
}

}  // namespace

Task<void> sleep_until(const Clock& clock, TimePoint t) {
    const auto* timers = clock.timers();
    if (timers == nullptr)
        return sleep_until(t);
    return park_until(clock, *timers, t);
}

Task<void> sleep(const Clock& clock, Duration d) {
    return sleep_until(clock, clock.now() + d);
}

IntervalSchedule::IntervalSchedule(Duration period, TimePoint start)
    : period_(period > Duration::zero() ? period : Duration(1)), next_(start) {}

void IntervalSchedule::fired(TimePoint now) {
    next_ += period_;
    if (next_ <= now) {
        // Late by one or more periods: skip to the grid point after now.
        const Duration behind = now - next_;
        next_ = now + (period_ - behind % period_);
    }
}

Interval::Interval(Duration period, const Clock& clock) : clock_(&clock), schedule_(period, clock.now()) {}

Task<void> Interval::tick() {
    auto now = clock_->now();
    if (!schedule_.due(now)) {
        co_await sleep_until(*clock_, schedule_.next());
        now = clock_->now();
    }
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    detail::throw_if_cancelled(cs);
    schedule_.fired(std::max(now, schedule_.next()));
}

void Interval::reset() {
    schedule_.reset(clock_->now());
}

bool Interval::is_ready() const {
    return schedule_.due(clock_->now());
}

Task<void> Interval::ready() const {
    const TimePoint at = schedule_.next();
    co_await sleep_until(*clock_, at);
}

Task<void> Deadline::ready() const {
    const TimePoint at = at_;
    co_await sleep_until(*clock_, at);
}

}  // namespace runtime
