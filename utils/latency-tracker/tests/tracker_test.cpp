// The relay endpoint estimator (Tracker) and the check-pair estimator
// (LatencyTracker): empty values, eviction, the change rule with its
// thresholds and confidence, and the two different trims.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "latency_tracker/latency_tracker.hpp"
#include "latency_tracker/tracker.hpp"

namespace {

using latency_tracker::LatencyTracker;
using namespace latency_tracker::tracker;

Tracker with_received(std::initializer_list<std::uint32_t> values) {
    Tracker t;
    for (auto v : values)
        (void)t.track(Received{v});
    return t;
}

// Ten samples of `prev` (enough received outcomes), then `cur`.
std::optional<LatencyChange> change_after_ten(std::uint32_t prev, TrackStatus cur) {
    // EXPECT rather than ASSERT, because an ASSERT macro returns no value and so will not compile
    // in a function with a result. Repeating prev keeps the first ten outcomes silent: the first
    // nine are too few, and the tenth is no change.
    Tracker t;
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(t.track(Received{prev}).has_value());
    return t.track(cur);
}

// An empty estimator answers the same 1000 that a loss counts for, so an endpoint without samples
// does not look fast. The loss rate must be a plain 0; a 0/0 would give NaN and fail the
// comparison.
TEST(Tracker, EmptyGivesThousandAndNoLoss) {
    Tracker t;
    EXPECT_EQ(t.latency(), 1000u);
    EXPECT_EQ(t.lose_rate(), 0.0);
    LatencyTracker lt;
    EXPECT_EQ(lt.get_trimmed_mean(), 1000u);
}

TEST(Tracker, HundredAndFirstOutcomeDropsTheOldest) {
    Tracker t;
    (void)t.track(Lost{});
    // The loss went in first, so it is the oldest entry. These 99 replies fill the window to 100
    // without evicting it, giving a rate of 1/100; one more reply pushes it out.
    for (int i = 0; i < 99; ++i)
        (void)t.track(Received{5});
    EXPECT_EQ(t.samples().size(), 100u);
    EXPECT_DOUBLE_EQ(t.lose_rate(), 0.01);
    (void)t.track(Received{5});
    EXPECT_EQ(t.samples().size(), 100u);
    EXPECT_EQ(t.lose_rate(), 0.0);
    EXPECT_EQ(t.latency(), 5u);
}

TEST(Tracker, NineReceivedNeverReportWhateverTheLosses) {
    Tracker t;
    for (int i = 0; i < 8; ++i)
        EXPECT_FALSE(t.track(Received{20}).has_value());
    // The losses bring the history to 38 outcomes, so silence here shows that the minimum of ten
    // counts received outcomes only.
    for (int i = 0; i < 30; ++i)
        EXPECT_FALSE(t.track(Lost{}).has_value());
    // The ninth received outcome: a huge fall from 1000, still silent.
    EXPECT_FALSE(t.track(Received{1}).has_value());
    // The tenth received outcome can report (1 -> 100).
    EXPECT_TRUE(t.track(Received{100}).has_value());
}

TEST(Tracker, ThresholdInterpolation) {
    struct Row {
        std::uint32_t prev;
        double threshold;
    };
    // Between 5 and 50 the threshold falls in a straight line from 0.8 to 0.2, and it is flat
    // outside that range. For 35: 0.8 - (30/45) * 0.6 = 0.4.
    const Row rows[] = {
        {0, 0.8},
        {5, 0.8},
        {6, 0.8 + ((6.0 - 5.0) / -45.0) * 0.6000000000000001},
        {20, 0.6000000000000001},
        {35, 0.4},
        {49, 0.8 + (44.0 / -45.0) * 0.6000000000000001},
        {50, 0.2},
        {100, 0.2},
    };
    // The comparison is exact, so rearranging the formula in a mathematically equal way can still
    // fail here through a different rounding of the last bit.
    for (const auto& r : rows)
        EXPECT_EQ(Tracker::threshold_for(r.prev), r.threshold) << "prev " << r.prev;
    EXPECT_NEAR(Tracker::threshold_for(49), 0.213333, 1e-6);
    EXPECT_NE(Tracker::threshold_for(20), 0.6);
}

TEST(Tracker, ChangeReports) {
    struct Row {
        std::string label;
        std::uint32_t prev;
        TrackStatus cur;
        bool reports;
        double ratio;
        double threshold;
        Direction direction;
    };
    // The ratio is (cur - prev) / prev and keeps its sign: 20 to 1000 gives 980/20 = 49, 60 to 40
    // gives -20/60. Its size must be strictly above the threshold. A prev of 0 has no ratio, so it
    // stays silent. Rows with reports = false carry filler in the last three columns.
    const Row rows[] = {
        {"lost after 20 is a rise to 1000", 20, Lost{}, true, 49.0, 0.6000000000000001, Direction::Up},
        {"100 -> 120 equals the threshold", 100, Received{120}, false, 0, 0, Direction::Up},
        {"100 -> 121 exceeds it", 100, Received{121}, true, 0.21, 0.2, Direction::Up},
        {"60 -> 40 falls", 60, Received{40}, true, -1.0 / 3.0, 0.2, Direction::Down},
        {"prev 0 never reports", 0, Received{500}, false, 0, 0, Direction::Up},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        auto change = change_after_ten(r.prev, r.cur);
        // ASSERT stops the test on a mismatch, so the checks below read the change only when one
        // was both expected and returned.
        ASSERT_EQ(change.has_value(), r.reports);
        if (!change)
            continue;
        EXPECT_NEAR(change->ratio, r.ratio, 1e-12);
        EXPECT_EQ(change->threshold, r.threshold);
        EXPECT_EQ(change->direction, r.direction);
    }
}

TEST(Tracker, ConfidenceFollowsHistoryAndJitter) {
    // The ratio is 60/20 = 3, well above the 0.6 threshold for 20, so a change is certain to be
    // reported.
    auto change = change_after_ten(20, Received{80});
    ASSERT_TRUE(change.has_value());
    // Newest five 80, 20, 20, 20, 20: mean 32, population variance 576.
    EXPECT_DOUBLE_EQ(change->confidence, 0.11 / 1.576);
    // The variance is scaled by 1000 and inverted: 1 / (1 + 576/1000). The confidence above
    // multiplies this by 11/100, the filled share of the window, giving about 0.07.
    EXPECT_DOUBLE_EQ(Tracker::calculate_recent_variance({80, 20, 20, 20, 20}), 1.0 / 1.576);
    EXPECT_EQ(Tracker::calculate_recent_variance({7, 7, 7, 7, 7}), 1.0);
}

TEST(Tracker, TrimsDifferBetweenTheTwoEstimators) {
    // 25 values: Tracker drops one at each end, LatencyTracker two.
    // 25 values: one 0, 22 tens, two 1000s.
    std::vector<std::uint32_t> values{0};
    values.insert(values.end(), 22, 10);
    values.insert(values.end(), 2, 1000);
    ASSERT_EQ(values.size(), 25u);
    // Tracker: drops 0 and one 1000: (22*10 + 1000) / 23.
    EXPECT_EQ(Tracker::trim_latency(10, values), (22u * 10u + 1000u) / 23u);
    LatencyTracker lt;
    for (auto v : values)
        lt.add_measurement(v);
    // LatencyTracker: drops 0, 10 and both 1000s: 21 tens.
    EXPECT_EQ(lt.get_trimmed_mean(), 10u);

    // Cuts are per end, so n - 2 * cut values remain. The tracker_cut column is a tenth of n
    // rounded up, then halved rounding down: 30 gives 3 then 1, 31 gives 4 then 2. The other
    // column is a tenth of n rounded down.
    struct Row {
        std::size_t n;
        std::size_t tracker_cut;
        std::size_t latency_tracker_cut;
    };
    for (const Row r : {Row{10, 0, 1}, Row{11, 1, 1}, Row{30, 1, 3}, Row{31, 2, 3}, Row{91, 5, 9}}) {
        // n values 0..n-1 with one outlier at the top: the mean shows the cut.
        std::vector<std::uint32_t> v;
        for (std::size_t i = 0; i < r.n; ++i)
            v.push_back(static_cast<std::uint32_t>(i));
        std::uint64_t sum = 0;
        for (std::size_t i = r.tracker_cut; i < r.n - r.tracker_cut; ++i)
            sum += i;
        EXPECT_EQ(Tracker::trim_latency(10, v), sum / (r.n - 2 * r.tracker_cut)) << "n " << r.n;
        // Beyond kWindow the oldest values would be evicted, and an expected mean taken over
        // 0..n-1 would no longer match what the estimator holds.
        if (r.n <= LatencyTracker::kWindow) {
            LatencyTracker l;
            for (auto x : v)
                l.add_measurement(x);
            std::uint64_t s2 = 0;
            for (std::size_t i = r.latency_tracker_cut; i < r.n - r.latency_tracker_cut; ++i)
                s2 += i;
            EXPECT_EQ(l.get_trimmed_mean(), s2 / (r.n - 2 * r.latency_tracker_cut)) << "n " << r.n;
        }
    }
}

TEST(Tracker, MeansRoundDownAndLossCountsThousand) {
    EXPECT_EQ(with_received({1, 2}).latency(), 1u);
    Tracker t = with_received({10});
    (void)t.track(Lost{});
    // (10 + 1000) / 2 = 505: with two samples nothing is trimmed, so the loss weighs in fully.
    EXPECT_EQ(t.latency(), 505u);
    EXPECT_DOUBLE_EQ(t.lose_rate(), 0.5);
    LatencyTracker lt;
    lt.add_measurement(1);
    lt.add_measurement(2);
    EXPECT_EQ(lt.get_trimmed_mean(), 1u);
}

TEST(LatencyTracker, ClampsAndEvicts) {
    LatencyTracker lt;
    lt.add_measurement(5000);
    lt.add_measurement(std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(lt.samples(), (std::vector<std::uint32_t>{1000, 1000}));
    // With the two clamped values this makes 31 measurements, one more than fits, so exactly one
    // is evicted.
    for (std::uint32_t i = 0; i < 29; ++i)
        lt.add_measurement(i);
    EXPECT_EQ(lt.samples().size(), 30u);
    EXPECT_EQ(lt.samples().front(), 1000u);  // the 5000 went first
    // Both large values were stored as 1000, so the front alone cannot tell them apart; a 0 right
    // behind it shows that just one 1000 is left.
    EXPECT_EQ(lt.samples()[1], 0u);
}

}  // namespace

TEST(Tracker, NewestLostSeesARunOfLossesTheMeanHides) {
    struct Case {
        const char* label;
        std::vector<bool> lost;  // oldest first
        bool three_lost;
    };
    // 97 replies and 3 losses fill the window of 100 exactly, so nothing is evicted before the
    // checks.
    std::vector<bool> long_history(97, false);
    long_history.insert(long_history.end(), {true, true, true});
    const Case cases[] = {
        {"empty", {}, false},
        {"two losses only", {true, true}, false},
        {"three losses", {true, true, true}, true},
        {"a reply among the last three", {true, true, false, true, true}, false},
        {"after a long good history", long_history, true},
    };
    for (const auto& c : cases) {
        latency_tracker::tracker::Tracker t;
        for (bool lost : c.lost) {
            if (lost)
                (void)t.track(latency_tracker::tracker::Lost{});
            else
                (void)t.track(latency_tracker::tracker::Received{20});
        }
        // True needs at least three outcomes with the newest three all lost. In the mixed case the
        // newest three are reply, loss, loss, so the four losses in total do not count.
        EXPECT_EQ(t.newest_lost(3), c.three_lost) << c.label;
        // Asking about zero outcomes is false for every history, not true by default as an "all of
        // none" test would be.
        EXPECT_FALSE(t.newest_lost(0)) << c.label;
    }
    // The trimmed mean of that long history still shows a healthy endpoint.
    latency_tracker::tracker::Tracker t;
    for (bool lost : long_history)
        (void)(lost ? t.track(latency_tracker::tracker::Lost{}) : t.track(latency_tracker::tracker::Received{20}));
    // Even untrimmed, the mean would be (97 * 20 + 3 * 1000) / 100, about 49, so a fresh outage
    // has to be read from newest_lost().
    EXPECT_LT(t.latency(), 500u);
}
