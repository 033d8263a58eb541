// Timers and clocks. The tick arithmetic is stepped with made-up time points;
// the real-timer tests use a period of an hour, so nothing depends on speed.
#include "test_support.hpp"

namespace runtime::test {
namespace {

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
        EXPECT_FALSE(s.due(t0 + st.fired_at));
    }
    s.reset(t0 + 91s);
    EXPECT_TRUE(s.due(t0 + 91s));
}

TEST(ManualClock, MovesOnlyWhenTold) {
    ManualClock clock;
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
        if (step == 2)
            interval->reset();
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

}  // namespace
}  // namespace runtime::test
