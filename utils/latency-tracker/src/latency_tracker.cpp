/*
 * Keeps capped round-trip times in arrival order and averages a sorted copy, so the oldest stays
 * first for removal.
 */
#include "latency_tracker/latency_tracker.hpp"

#include <algorithm>

namespace latency_tracker {

void LatencyTracker::add_measurement(std::uint32_t ms) {
    samples_.push_back(std::min(ms, kMaxLatency));
    if (samples_.size() > kWindow)
        samples_.erase(samples_.begin());
}

std::uint32_t LatencyTracker::get_trimmed_mean() const {
    std::vector<std::uint32_t> sorted = samples_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t cut = sorted.size() * kTrimPercent / 100;
    // True only when empty: 30 samples cut 3 per end and average 24; below 10 nothing is cut.
    if (sorted.size() <= 2 * cut)
        return kMaxLatency;
    std::uint32_t sum = 0;
    for (std::size_t i = cut; i < sorted.size() - cut; ++i)
        sum += sorted[i];
    return sum / static_cast<std::uint32_t>(sorted.size() - 2 * cut);
}

}  // namespace latency_tracker
