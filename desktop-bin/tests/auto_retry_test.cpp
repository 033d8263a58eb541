// The start-up's retry decisions (AutoRetry) in virtual time: which attempt
// comes next, when to wake, when to warn, and how the pause grows.
#include "tarnwick/daemon/auto_retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace tarnwick::daemon {
namespace {

using namespace std::chrono_literals;
using Outcome = AutoRetry::Outcome;
using Step = AutoRetry::Step;

const runtime::TimePoint kStart = runtime::TimePoint{} + 24h;

Step attempt(std::size_t i) {
    return {.attempt = i, .wake = std::nullopt};
}
Step wake(runtime::Duration after_start) {
    return {.attempt = std::nullopt, .wake = kStart + after_start};
}

// One row: at `at` after the start, either ask next() (expecting `step`) or
// report `outcome` of `item` with jitter `random` (expecting `warn`).
struct Row {
    const char* label;
    runtime::Duration at;
    bool report;
    std::size_t item;
    Outcome outcome;
    Step step;
    bool warn;
};

Row next_at(const char* label, runtime::Duration at, Step step) {
    return {label, at, false, 0, Outcome::Done, step, false};
}
Row report_at(const char* label, runtime::Duration at, std::size_t item, Outcome outcome, bool warn) {
    return {label, at, true, item, outcome, {}, warn};
}

// Three saved networks; the jitter is 0 throughout, so each pause is half its
// base: 0.5 s, 1 s, 2 s, ...
TEST(AutoRetry, FirstPassInOrderThenGrowingRetriesUntilDoneOrDropped) {
    const std::vector<Row> rows = {
        next_at("all due at the start: the first in order", 0s, attempt(0)),
        report_at("a first failure warns", 0s, 0, Outcome::Failed, true),
        next_at("the second before the first's retry", 0s, attempt(1)),
        report_at("the second joins after 2 s", 2s, 1, Outcome::Done, false),
        next_at("the third still before the first's retry, due since 0.5 s", 2s, attempt(2)),
        report_at("the third fails", 2s, 2, Outcome::Failed, true),
        next_at("now the first's retry", 2s, attempt(0)),
        report_at("a second failure in a row does not warn", 2s, 0, Outcome::Failed, false),
        next_at("nothing due: wake for the third (2 s + 0.5 s)", 2s, wake(2500ms)),
        next_at("woken early: the same wake", 2400ms, wake(2500ms)),
        next_at("the third's retry", 2500ms, attempt(2)),
        report_at("the user disconnected it", 2500ms, 2, Outcome::Dropped, false),
        next_at("the first's retry after 1 s", 2500ms, wake(3s)),
        next_at("due", 3s, attempt(0)),
        report_at("a third failure: 2 s", 3s, 0, Outcome::Failed, false),
        next_at("wake at 5 s", 3s, wake(5s)),
        report_at("a report on a dropped item changes nothing", 4s, 2, Outcome::Failed, false),
        next_at("still 5 s", 4s, wake(5s)),
        report_at("joined at last", 5s, 0, Outcome::Done, false),
        next_at("every item done or dropped", 5s, Step{}),
    };
    AutoRetry plan(3, kStart);
    for (const Row& row : rows) {
        if (row.report)
            EXPECT_EQ(plan.report(row.item, row.outcome, kStart + row.at, 0), row.warn) << row.label;
        else
            EXPECT_EQ(plan.next(kStart + row.at), row.step) << row.label;
    }
    EXPECT_TRUE(plan.next(kStart + 5s).finished());
}

// The pause after the n-th failure in a row: 1 s doubling to 60 s, drawn
// from [base/2, base] by the jitter.
TEST(AutoRetry, PauseDoublesToSixtySecondsWithinItsJitter) {
    const std::vector<runtime::Duration> bases = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
    struct Jitter {
        const char* label;
        std::uint64_t random;  // given the base, gives the pause
        runtime::Duration (*pause)(runtime::Duration base);
    };
    const Jitter jitters[] = {
        {"lowest", 0, [](runtime::Duration b) { return b / 2; }},
        {"highest", 0, [](runtime::Duration b) { return b; }},
        {"any random value", 0xfedcba9876543210u, nullptr},
    };
    for (const Jitter& j : jitters) {
        AutoRetry plan(1, kStart);
        runtime::TimePoint now = kStart;
        for (std::size_t n = 0; n < bases.size(); ++n) {
            const runtime::Duration half = bases[n] / 2;
            // random % (half + 1) == half gives the whole base.
            const std::uint64_t random = j.label == std::string_view("highest")
                                             ? static_cast<std::uint64_t>(half.count())
                                             : j.random;
            EXPECT_EQ(plan.report(0, Outcome::Failed, now, random), n == 0) << j.label << " " << n;
            const Step step = plan.next(now);
            ASSERT_TRUE(step.wake) << j.label << " " << n;
            const runtime::Duration pause = *step.wake - now;
            if (j.pause) {
                EXPECT_EQ(pause, j.pause(bases[n])) << j.label << " failure " << n + 1;
            }
            EXPECT_GE(pause, half) << j.label << " failure " << n + 1;
            EXPECT_LE(pause, bases[n]) << j.label << " failure " << n + 1;
            EXPECT_EQ(plan.failures(0), n + 1);
            now = *step.wake;
            EXPECT_EQ(plan.next(now), attempt(0));
        }
    }
}

// Another call of the client getting through ends every pause that began
// before it (the server is back after a cut), but not the growth of the next
// pause, and moves neither an item that is not paused nor one done.
TEST(AutoRetry, AnotherCallGettingThroughEndsTheRunningPauses) {
    AutoRetry plan(3, kStart);
    // Item 0 fails three times in a row (pauses of 0.5, 1 and 2 s with no
    // jitter), item 1 once at 3.5 s, item 2 joins.
    EXPECT_TRUE(plan.report(0, Outcome::Failed, kStart, 0));
    EXPECT_FALSE(plan.report(0, Outcome::Failed, kStart + 500ms, 0));
    EXPECT_FALSE(plan.report(0, Outcome::Failed, kStart + 1500ms, 0));
    EXPECT_TRUE(plan.report(1, Outcome::Failed, kStart + 3500ms, 0));
    EXPECT_FALSE(plan.report(2, Outcome::Done, kStart + 3500ms, 0));
    EXPECT_EQ(plan.next(kStart + 3500ms), attempt(0));  // due since 3.5 s

    // A success while item 0 is due and item 1 paused: item 1 is due too.
    plan.other_call_succeeded(kStart + 3700ms);
    EXPECT_EQ(plan.next(kStart + 3700ms), attempt(0));
    EXPECT_FALSE(plan.report(0, Outcome::Failed, kStart + 3700ms, 0));  // its pause: 4 s
    EXPECT_EQ(plan.next(kStart + 3700ms), attempt(1));
    EXPECT_FALSE(plan.report(1, Outcome::Failed, kStart + 3700ms, 0));  // its pause: 1 s
    EXPECT_EQ(plan.next(kStart + 3700ms), wake(4700ms));

    // Item 0's pause (till 7.7 s) and item 1's end at the success; the next
    // failures pause as long as they would have.
    plan.other_call_succeeded(kStart + 4s);
    EXPECT_EQ(plan.next(kStart + 4s), attempt(0));
    EXPECT_FALSE(plan.report(0, Outcome::Failed, kStart + 4s, 0));
    EXPECT_EQ(plan.next(kStart + 4s), attempt(1));
    EXPECT_FALSE(plan.report(1, Outcome::Failed, kStart + 4s, 0));
    EXPECT_EQ(plan.next(kStart + 4s), wake(6s));   // item 1: 2 s
    plan.report(1, Outcome::Dropped, kStart + 4s, 0);
    EXPECT_EQ(plan.next(kStart + 4s), wake(12s));  // item 0: 8 s
    // A success recorded as at an instant before the pause began is not the heal.
    plan.other_call_succeeded(kStart + 3900ms);
    EXPECT_EQ(plan.next(kStart + 4s), wake(12s));
    EXPECT_EQ(plan.failures(0), 5u);
}

}  // namespace
}  // namespace tarnwick::daemon
