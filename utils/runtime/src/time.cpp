#include "runtime/time.hpp"

#include "clock_timers.hpp"
#include "runtime/detail/wait_until.hpp"

#include <boost/asio/steady_timer.hpp>

#include <optional>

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

namespace detail {

namespace {

// One wait_until(): the waiter's handler, the node parked in the primitive's
// list, and the timer, which is either a node parked on a manual clock or an
// Asio timer. The first of them to fire takes the handler; it then withdraws
// the other, which completes nothing.
struct TimedWait {
    std::mutex mutex;  // guards `done` and `handler`; taken before any other lock
    bool done = false;
    Handler handler;
    boost::asio::any_io_executor executor;

    std::shared_ptr<Waitable> state;
    std::shared_ptr<WaitNode> node = std::make_shared<WaitNode>();

    std::shared_ptr<ClockTimers> timers;  // a manual clock's
    std::shared_ptr<WaitNode> timer_node;
    std::optional<boost::asio::steady_timer> timer;  // real time

    void finish(ErrorCode ec) {
        Handler h;
        {
            std::lock_guard lock(mutex);
            if (done)
                return;
            done = true;
            h.swap(handler);
        }
        // The nodes' handlers hold this wait: taken out here and dropped
        // outside the locks, which breaks that cycle.
        Handler dropped_node;
        Handler dropped_timer_node;
        {
            std::lock_guard lock(state->mutex);
            if (node->linked())
                node->list->remove(node.get());
            dropped_node.swap(node->handler);
        }
        if (timers) {
            Wakeups wake;
            std::lock_guard lock(timers->mutex);
            if (timer_node->linked()) {
                timer_node->list->remove(timer_node.get());
                timers->on_waiter_cancelled(wake);
            }
            dropped_timer_node.swap(timer_node->handler);
        }
        if (timer)
            timer->cancel();
        post_completion(std::move(h), executor, ec);
    }
};

struct WakeTimedWait {
    std::shared_ptr<TimedWait> wait;
    void operator()(ErrorCode) const { wait->finish({}); }
};

struct TimerFired {
    std::shared_ptr<TimedWait> wait;
    void operator()(ErrorCode ec) const {
        if (ec != boost::asio::error::operation_aborted)
            wait->finish({});
    }
};

struct CancelTimedWait {
    std::weak_ptr<TimedWait> wait;
    void operator()(boost::asio::cancellation_type_t) const {
        if (auto w = wait.lock())
            w->finish(boost::asio::error::operation_aborted);
    }
};

struct TimedWaitInitiation {
    std::shared_ptr<Waitable> state;
    WaitList* list;
    bool (*ready)(const Waitable&);
    const Clock* clock;
    TimePoint at;

    template <class H>
    void operator()(H&& h) {
        auto wait = std::make_shared<TimedWait>();
        wait->executor = boost::asio::get_associated_executor(h);
        // Handlers are swapped in, never move-assigned: Boost 1.81's
        // any_completion_handler move assignment wraps itself endlessly.
        Handler taken(std::forward<H>(h));
        wait->handler.swap(taken);
        wait->state = state;
        auto slot = wait->handler.get_cancellation_slot();
        if (slot.is_connected())
            slot.template emplace<CancelTimedWait>(CancelTimedWait{wait});

        bool finish_now = false;
        {
            // Held while both sides are set up, so that a side firing early
            // finds the other one in place to withdraw.
            std::lock_guard guard(wait->mutex);
            {
                std::lock_guard lock(state->mutex);
                finish_now = ready(*state);
                if (!finish_now) {
                    Handler woken(WakeTimedWait{wait});
                    wait->node->handler.swap(woken);
                    wait->node->executor = wait->executor;
                    list->push_back(wait->node.get());
                }
            }
            if (!finish_now) {
                if (const auto* timers = clock->timers()) {
                    wait->timers = *timers;
                    wait->timer_node = std::make_shared<WaitNode>();
                    auto entry = std::make_shared<ClockTimers::Entry>();
                    entry->at = at;
                    std::lock_guard lock(wait->timers->mutex);
                    finish_now = clock->now() >= at;
                    if (!finish_now) {
                        Handler fired(WakeTimedWait{wait});
                        wait->timer_node->handler.swap(fired);
                        wait->timer_node->executor = wait->executor;
                        entry->list.push_back(wait->timer_node.get());
                        wait->timers->park(std::move(entry));
                    }
                } else {
                    wait->timer.emplace(wait->executor, at);
                    wait->timer->async_wait(TimerFired{wait});
                }
            }
        }
        if (finish_now)
            wait->finish({});
    }
};

}  // namespace

Task<void> wait_until(std::shared_ptr<Waitable> state, WaitList& list, bool (*ready)(const Waitable&),
                      const Clock& clock, TimePoint at) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(ErrorCode)>(
        TimedWaitInitiation{std::move(state), &list, ready, &clock, at}, boost::asio::use_awaitable);
}

}  // namespace detail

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
