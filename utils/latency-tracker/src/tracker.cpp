/*
 * Turns a bounded history of probe outcomes into a latency, a loss rate and change reports.
 * track() appends an outcome and then compares the two newest, while the queries read the same
 * history without changing it. Losses enter the latency figures as 1000 through latency_of(), so a
 * single lost probe can also set off a change report. Nothing is cached: each query works from the
 * held samples anew.
 */
#include "latency_tracker/tracker.hpp"

#include <algorithm>
#include <cmath>

namespace latency_tracker::tracker {

std::uint32_t latency_of(const TrackStatus& status) {
    if (const auto* r = std::get_if<Received>(&status))
        return r->ms;
    return kLostLatency;
}

// Low latencies need a larger relative change. For 23 ms the threshold is 0.56, so a move to 36 ms
// (ratio 0.565) is reported and one to 35 ms (0.522) is not.
double Tracker::threshold_for(std::uint32_t prev) {
    if (prev < 6)
        return 0.8;
    if (prev > 49)
        return 0.2;
    // Falls linearly from 0.8 at 5 ms to 0.2 at 50 ms; the factor is the
    // double result of 0.8 - 0.2 (0.6000000000000001), kept as computed.
    const double span = 0.8 - 0.2;
    return 0.8 + ((static_cast<double>(prev) - 5.0) / -45.0) * span;
}

double Tracker::calculate_recent_variance(const std::vector<std::uint32_t>& newest_first) {
    const std::size_t n = std::min<std::size_t>(5, newest_first.size());
    if (n == 0)
        return 1.0;
    double mean = 0;
    for (std::size_t i = 0; i < n; ++i)
        mean += static_cast<double>(newest_first[i]);
    mean /= static_cast<double>(n);
    double variance = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(newest_first[i]) - mean;
        variance += d * d;
    }
    variance /= static_cast<double>(n);
    // Example: 20, 20, 20, 20, 70 has mean 30 and variance 400, which gives 1 / 1.4, about 0.71.
    return variance > 0 ? 1.0 / (variance / 1000.0 + 1.0) : 1.0;
}

std::optional<LatencyChange> Tracker::track(TrackStatus status) {
    if (samples_.size() >= kMaxSamples)
        samples_.pop_front();
    samples_.push_back(status);

    const auto received = std::count_if(samples_.begin(), samples_.end(),
                                        [](const TrackStatus& s) { return std::holds_alternative<Received>(s); });
    // Losses do not count here. Passing this check also means that at least ten samples are held,
    // so the index of the previous one below is valid.
    if (static_cast<std::size_t>(received) < kMinReceived)
        return std::nullopt;

    const std::size_t n = std::min(kWindow, samples_.size());
    const std::uint32_t cur = latency_of(samples_[samples_.size() - 1]);
    const std::uint32_t prev = latency_of(samples_[samples_.size() - 2]);
    // A received 0 ms would be the divisor of the ratio.
    if (prev == 0)
        return std::nullopt;

    const double threshold = threshold_for(prev);
    // Converted before subtracting, since a drop in unsigned arithmetic would wrap around instead
    // of going negative.
    const double ratio = (static_cast<double>(cur) - static_cast<double>(prev)) / static_cast<double>(prev);
    if (!(std::fabs(ratio) > threshold))
        return std::nullopt;

    // The newest value is included, so a sudden jump lowers the confidence of its own report.
    std::vector<std::uint32_t> newest;
    for (std::size_t i = 0; i < 5 && i < n; ++i)
        newest.push_back(latency_of(samples_[samples_.size() - 1 - i]));
    const double jitter = calculate_recent_variance(newest);
    // With 50 samples held the confidence cannot exceed 0.5.
    const double history = std::min(static_cast<double>(n) / static_cast<double>(kWindow), 1.0);
    return LatencyChange{history * jitter, ratio, threshold, cur > prev ? Direction::Up : Direction::Down};
}

std::uint32_t Tracker::trim_latency(std::uint32_t percent, std::vector<std::uint32_t> values) {
    if (values.empty())
        return kLostLatency;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const auto k = static_cast<std::size_t>(std::ceil(static_cast<double>(percent) * static_cast<double>(n) / 100.0));
    // At 10 percent, 100 values give k = 10 and lose 5 per end; 11 values round up to k = 2 and
    // lose 1; up to 10 values lose none.
    const std::size_t h = k / 2;
    // Keeps the divisor below from being zero, as with 100 percent of 10 values, where h is 5.
    if (n <= 2 * h)
        return kLostLatency;
    std::uint32_t sum = 0;
    for (std::size_t i = h; i < n - h; ++i)
        sum += values[i];
    return sum / static_cast<std::uint32_t>(n - 2 * h);
}

std::uint32_t Tracker::latency() const {
    std::vector<std::uint32_t> values;
    values.reserve(samples_.size());
    for (const auto& s : samples_)
        values.push_back(latency_of(s));
    return trim_latency(kTrimPercent, std::move(values));
}

double Tracker::lose_rate() const {
    if (samples_.empty())
        return 0.0;
    const auto lost = std::count_if(samples_.begin(), samples_.end(),
                                    [](const TrackStatus& s) { return std::holds_alternative<Lost>(s); });
    return static_cast<double>(lost) / static_cast<double>(samples_.size());
}

bool Tracker::newest_lost(std::size_t n) const {
    // all_of() over an empty range is true, so n = 0 needs its own answer; the size check keeps
    // the start iterator inside the deque.
    if (n == 0 || samples_.size() < n)
        return false;
    return std::all_of(samples_.end() - static_cast<std::ptrdiff_t>(n), samples_.end(),
                       [](const TrackStatus& s) { return std::holds_alternative<Lost>(s); });
}

}  // namespace latency_tracker::tracker
