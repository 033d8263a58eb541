#pragma once
// PairLatencyTracker: the round-trip estimate of one check pair (the last 30
// samples, each clamped at 1000 ms, 10 % trimmed mean, 1000 ms when empty).
//
// TEMPORARY private copy: the shared latency tracker of utils/latency-tracker
// replaces it; the agent names it only through the `LatencyTracker` alias in
// agent_inner.hpp, so the swap is that one line.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

namespace tarnwick_core::p2p::detail {

class PairLatencyTracker {
public:
    static constexpr std::size_t kWindow = 30;
    static constexpr std::uint32_t kTrimPercent = 10;
    static constexpr std::uint32_t kMaxLatency = 1000;

    void add_measurement(std::uint32_t ms) {
        samples_.push_back(std::min(ms, kMaxLatency));
        if (samples_.size() > kWindow)
            samples_.pop_front();
    }

    std::uint32_t get_trimmed_mean() const {
        std::vector<std::uint32_t> sorted(samples_.begin(), samples_.end());
        std::ranges::sort(sorted);
        const std::size_t cut = sorted.size() * kTrimPercent / 100;
        if (sorted.size() <= 2 * cut)
            return kMaxLatency;
        std::uint64_t sum = 0;
        for (std::size_t i = cut; i < sorted.size() - cut; ++i)
            sum += sorted[i];
        return static_cast<std::uint32_t>(sum / (sorted.size() - 2 * cut));
    }

    std::size_t size() const { return samples_.size(); }

private:
    std::deque<std::uint32_t> samples_;
};

}  // namespace tarnwick_core::p2p::detail
