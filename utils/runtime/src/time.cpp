#include "runtime/time.hpp"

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

Interval::Interval(Duration period) : schedule_(period, std::chrono::steady_clock::now()) {}

Task<void> Interval::tick() {
    auto now = std::chrono::steady_clock::now();
    if (!schedule_.due(now)) {
        co_await sleep_until(schedule_.next());
        now = std::chrono::steady_clock::now();
    }
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    detail::throw_if_cancelled(cs);
    schedule_.fired(std::max(now, schedule_.next()));
}

void Interval::reset() {
    schedule_.reset(std::chrono::steady_clock::now());
}

bool Interval::is_ready() const {
    return schedule_.due(std::chrono::steady_clock::now());
}

Task<void> Interval::ready() const {
    const TimePoint at = schedule_.next();
    co_await sleep_until(at);
}

Task<void> Deadline::ready() const {
    const TimePoint at = at_;
    co_await sleep_until(at);
}

}  // namespace runtime
