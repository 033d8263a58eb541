// Timers and clocks. The tick arithmetic is stepped with made-up time points;
// the real-timer tests use a period of an hour, so nothing depends on speed.
#include "test_support.hpp"

#include <future>
#include <thread>

namespace runtime::test {
namespace {

// The steps share one schedule, so each starts from the grid point left by the one before. With a
// 10s period, the tick taken at 57s was due at 30s; the points 40s and 50s are dropped and the
// next is 60s, not 67s.
TEST(IntervalSchedule, SkipsMissedTicksAndResetsToNow) {
    const TimePoint t0 = ManualClock().now();
    IntervalSchedule s(10s, t0);
    struct Step {
        const char* what;
        Duration fired_at;     // tick taken at t0 + this
        Duration next_expect;  // next tick then due at t0 + this
    };
    const Step steps[] = {
        {"first tick at once", 0s, 10s},
        {"on time", 10s, 20s},
        {"a little late keeps the grid", 23s, 30s},
        {"late by several periods: one tick, then the next grid point", 57s, 60s},
        {"exactly on a later grid point", 80s, 90s},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        ASSERT_TRUE(s.due(t0 + st.fired_at));
        s.fired(t0 + st.fired_at);
        EXPECT_EQ(s.next(), t0 + st.next_expect);
        // Taking a late tick uses up the missed ones too: the same instant is not due a second
        // time, so no burst follows.
        EXPECT_FALSE(s.due(t0 + st.fired_at));
    }
    s.reset(t0 + 91s);
    EXPECT_TRUE(s.due(t0 + 91s));
}

TEST(ManualClock, MovesOnlyWhenTold) {
    ManualClock clock;
    // Both names refer to one object: the clock is moved through `clock` and read through the
    // const interface that waits take.
    const Clock& c = clock;
    const TimePoint start = c.now();
    EXPECT_EQ(c.now(), start);
    clock.advance(1500ms);
    EXPECT_EQ(c.now() - start, 1500ms);
    clock.set(start);
    EXPECT_EQ(c.now(), start);
}

class TimeTest : public RuntimeTest {};

// Gives, for each step, whether tick() won a race against a short sleep.
Task<std::vector<bool>> tick_steps(Interval* interval) {
    std::vector<bool> out;
    for (int step = 0; step < 3; ++step) {
        // Without the reset, the third tick would still be almost an hour away and the sleep would
        // win, as in the second step.
        if (step == 2)
            interval->reset();
        // The order of the operands fixes the index: 0 is the tick, 1 the sleep.
        auto race = interval->tick() || sleep(5ms);
        auto r = co_await std::move(race);
        out.push_back(r.index() == 0);
    }
    co_return out;
}

TEST_F(TimeTest, IntervalTicksAtOnceFirstAndAfterReset) {
    Interval interval(std::chrono::hours(1));
    // 1st: immediate; 2nd: an hour away, the sleep wins; 3rd: immediate after reset.
    EXPECT_EQ(run(tick_steps(&interval)), (std::vector<bool>{true, false, true}));
    EXPECT_FALSE(interval.is_ready());
}

Task<void> sleep_a_little() {
    co_await sleep(1ms);
}

TEST_F(TimeTest, SleepAndDeadlineComplete) {
    run(sleep_a_little());
    Deadline d(1ms);
    run(d.ready());
    EXPECT_TRUE(d.is_ready());
}

// Virtual time: waits on a ManualClock complete inside advance(), never on their own.
class VirtualTimeTest : public RuntimeTest {
protected:
    // Destroyed before the base's `rt`, so a test must end its tasks that wait on this clock
    // before it returns.
    ManualClock clock;

    // Waits (bounded) until `n` tasks are parked on the clock.
    bool parked(std::size_t n) {
        // The limit is in real time, since the virtual clock stands still while this polls.
        const auto limit = std::chrono::steady_clock::now() + kGuard;
        // The count must match exactly, which lets `parked(0)` check that waits have gone; more
        // than `n` waiters also end in false.
        while (clock.waiters() != n) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    bool ended(const TaskHandle& h) { return run(joined(h)); }
};

// The task keeps only raw pointers, so the clock and the counter must outlive it. The counter is
// atomic because a runtime thread may raise it while the test thread reads it.
Task<void> sleep_then_count(const Clock* clock, Duration d, std::atomic<int>* done) {
    co_await sleep(*clock, d);
    done->fetch_add(1);
}

TEST_F(VirtualTimeTest, SleepEndsWhenTheClockReachesItsTime) {
    std::atomic<int> done{0};
    TaskHandle h = spawn(ex(), sleep_then_count(&clock, 10s, &done));
    // The 10s count from the moment the task calls sleep. Moving the clock earlier would shift the
    // end of the wait, and 9s + 1s would no longer reach it.
    ASSERT_TRUE(parked(1));
    clock.advance(9s);
    EXPECT_EQ(clock.waiters(), 1u);  // advance() completes due waits itself: this one is not due
    clock.advance(1s);
    EXPECT_EQ(clock.waiters(), 0u);
    ASSERT_TRUE(ended(h));
    EXPECT_EQ(done.load(), 1);

    // A wait whose time has already come does not park; set() fires like advance().
    run(sleep(clock, 0s));
    h = spawn(ex(), sleep_then_count(&clock, 1h, &done));
    ASSERT_TRUE(parked(1));
    clock.set(clock.now() + 2h);
    ASSERT_TRUE(ended(h));
    // The counter carries on from the first wait, hence 2.
    EXPECT_EQ(done.load(), 2);
}

Task<int> race_two_sleeps(const Clock* clock) {
    auto race = sleep(*clock, 10s) || sleep(*clock, 5s);
    auto r = co_await std::move(race);
    co_return static_cast<int>(r.index());
}

Task<int> interval_ticks(Interval* interval, int n) {
    for (int i = 0; i < n; ++i)
        co_await interval->tick();
    co_return n;
}

Task<std::size_t> select_deadline(Receiver<int>* rx, const Deadline* d) {
    std::size_t which = co_await select(*rx, *d);
    co_return which;
}

TEST_F(VirtualTimeTest, RacesIntervalsAndDeadlinesFollowTheClock) {
    {
        SCOPED_TRACE("the earlier sleep wins; the loser leaves the clock");
        // `run` blocks until the task ends, so it goes to another thread and leaves this one free
        // to move the clock.
        auto f = std::async(std::launch::async, [this] { return run(race_two_sleeps(&clock)); });
        ASSERT_TRUE(parked(2));
        clock.advance(5s);
        EXPECT_EQ(f.get(), 1);
        // Only 5s have passed, so the 10s sleep can't have ended by time; it has to be withdrawn
        // when it loses.
        EXPECT_TRUE(parked(0));
    }
    {
        SCOPED_TRACE("an interval ticks at once, then once per period of virtual time");
        Interval interval(1min, clock);
        auto f = std::async(std::launch::async, [&] { return run(interval_ticks(&interval, 3)); });
        // The first tick completes without parking, so the wait seen here is for the second. Three
        // ticks therefore need only two advances.
        ASSERT_TRUE(parked(1));
        clock.advance(1min);
        // The next wait must be parked before the clock moves again, or the third tick would not
        // be waiting for that minute.
        ASSERT_TRUE(parked(1));
        EXPECT_FALSE(interval.is_ready());
        clock.advance(1min);
        EXPECT_EQ(f.get(), 3);
    }
    {
        SCOPED_TRACE("a deadline becomes ready for select at its time");
        // `tx` stays in scope and sends nothing, so the deadline, index 1 in the select, is what
        // ends the wait.
        auto [tx, rx] = channel<int>(1);
        Deadline d(30s, clock);
        EXPECT_FALSE(d.is_ready());
        auto f = std::async(std::launch::async, [&, rx = &rx] { return run(select_deadline(rx, &d)); });
        ASSERT_TRUE(parked(1));
        clock.advance(30s);
        EXPECT_EQ(f.get(), 1u);
        EXPECT_TRUE(d.is_ready());
    }
}

// True stands for an item or a closed queue, false for the time running out.
Task<bool> ready_until(Receiver<int>* rx, const Clock* clock, TimePoint at) {
    co_return co_await rx->ready_until(*clock, at);
}

TEST_F(VirtualTimeTest, ReadyUntilEndsOnAnItemOrAtItsTime) {
    struct Case {
        const char* what;
        int queued_before;   // items queued before the wait starts
        bool close_before;   // the queue is closed before the wait starts
        Duration until;      // the wait's time, from now
        bool park;           // the wait parks on the clock
        // Zero means nothing is sent; any other number is the item itself.
        int send_while_parked;
        Duration advance;    // the clock moved while parked
        bool expect;
    };
    const Case cases[] = {
        {"an item already queued: at once", 1, false, 1h, false, 0, 0s, true},
        {"a closed queue: at once", 0, true, 1h, false, 0, 0s, true},
        {"its time already come: at once", 0, false, 0s, false, 0, 0s, false},
        {"an item while parked", 0, false, 1h, true, 7, 0s, true},
        {"the clock reaches its time", 0, false, 1h, true, 0, 1h, false},
        {"the clock passes its time", 0, false, 1h, true, 0, 2h, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [tx, rx] = channel<int>(4);
        for (int i = 0; i < c.queued_before; ++i)
            ASSERT_TRUE(tx.try_send(i).has_value());
        if (c.close_before)
            tx.close();
        // `at` is computed here on the test thread, before the wait starts, so a later advance
        // can't shift it. It is relative to now because the clock keeps its time from case to
        // case.
        auto f = std::async(std::launch::async,
                            [&, rx = &rx, at = clock.now() + c.until] { return run(ready_until(rx, &clock, at)); });
        // Cases that don't park must finish with the clock untouched.
        if (c.park) {
            ASSERT_TRUE(parked(1));
            if (c.send_while_parked != 0) {
                ASSERT_TRUE(tx.try_send(c.send_while_parked).has_value());
            }
            if (c.advance != 0s)
                clock.advance(c.advance);
        }
        EXPECT_EQ(f.get(), c.expect);
        EXPECT_TRUE(parked(0)) << "the losing side leaves the clock";
        // Nothing of the wait stays behind on the queue: a later item is
        // still there to be received.
        EXPECT_EQ(rx.size(), static_cast<std::size_t>(c.queued_before + (c.send_while_parked != 0)));
    }
}

TEST_F(VirtualTimeTest, ReadyUntilEndsWhenItsTaskIsAborted) {
    auto [tx, rx] = channel<int>(1);
    // This is the owning pointer despite its name. It is moved into the task below, so `weak`
    // expires only once the task's frame is destroyed.
    auto weak_probe = std::make_shared<int>(0);
    std::weak_ptr<int> weak = weak_probe;
    auto waiter = [](Receiver<int> rx, const Clock* clock, std::shared_ptr<int> probe) -> Task<void> {
        (void)co_await rx.ready_until(*clock, clock->now() + 1h);
        ++*probe;
    };
    TaskHandle h = spawn(ex(), waiter(rx, &clock, std::move(weak_probe)));
    ASSERT_TRUE(parked(1));
    h.abort();
    ASSERT_TRUE(ended(h));
    EXPECT_TRUE(parked(0));
    // The end of the task and the release of its frame need not coincide, so this polls instead of
    // checking once.
    EXPECT_TRUE(run(released(weak))) << "the aborted wait let its task's frame go";
    ASSERT_TRUE(tx.try_send(1).has_value());
    EXPECT_EQ(rx.size(), 1u);
}

Task<bool> ready_within(Receiver<int>* rx, Duration d) {
    co_return co_await rx->ready_until(SteadyClock::instance(), SteadyClock::instance().now() + d);
}

Task<bool> send_later(Sender<int> tx, Receiver<int>* rx) {
    auto wait = ready_within(rx, std::chrono::hours(1));
    // The sender is a parameter, not a capture, so the coroutine's own frame holds it across the
    // sleep.
    auto send = [](Sender<int> tx) -> Task<void> {
        co_await sleep(1ms);
        (void)tx.try_send(1);
    };
    // Both sides must finish; the sending side has no value, so the result is the answer of the
    // wait.
    auto both = std::move(wait) && send(std::move(tx));
    auto r = co_await std::move(both);
    co_return r;
}

TEST_F(TimeTest, ReadyUntilOnTheSteadyClock) {
    auto [tx, rx] = channel<int>(1);
    // This wait leaves the queue empty and open, so the next line can use the same channel.
    EXPECT_FALSE(run(ready_within(&rx, 1ms))) << "nothing queued: its time ends it";
    EXPECT_TRUE(run(send_later(tx, &rx))) << "an item ends it long before its hour";
}

}  // namespace
}  // namespace runtime::test
