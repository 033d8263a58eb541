#pragma once
// LatencyTracker: the latency estimator of one connectivity-check pair. It
// keeps the last 30 round-trip times, each clamped at 1000 ms, and gives their
// trimmed mean (1000 when empty). A plain value; the owner serialises access.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace latency_tracker {

class LatencyTracker {
public:
    LatencyTracker() { samples_.reserve(kWindow + 1); }

    // Stores min(ms, 1000), dropping the oldest beyond 30 values.
    void add_measurement(std::uint32_t ms);
    // Sorts a copy, drops floor(n * 10 / 100) values at each end and gives the
    // rounded-down mean of the rest; 1000 when there is no sample.
    std::uint32_t get_trimmed_mean() const;

    const std::vector<std::uint32_t>& samples() const { return samples_; }

    static constexpr std::size_t kWindow = 30;
    static constexpr std::uint32_t kTrimPercent = 10;
    static constexpr std::uint32_t kMaxLatency = 1000;

private:
    std::vector<std::uint32_t> samples_;
};

}  // namespace latency_tracker
