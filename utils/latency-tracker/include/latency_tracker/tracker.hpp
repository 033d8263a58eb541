#pragma once
// Tracker: the latency estimator of one relay endpoint. It keeps the outcomes
// of the last 100 handshake probes (a lost probe counts as 1000 ms) and gives a
// trimmed-mean latency, a loss rate and, after each new outcome, an optional
// report that the latency changed markedly. A plain copyable value: no clock,
// no lock, no logging; the owner serialises access.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

namespace latency_tracker::tracker {

// Latency value of a lost probe, and the latency of an empty tracker.
inline constexpr std::uint32_t kLostLatency = 1000;

struct Received {
    std::uint32_t ms = 0;
    friend bool operator==(const Received&, const Received&) = default;
};
struct Lost {
    friend bool operator==(const Lost&, const Lost&) = default;
};
// The outcome of one probe.
using TrackStatus = std::variant<Received, Lost>;

// The probe's value as a latency: the round trip, or 1000 for a lost probe.
std::uint32_t latency_of(const TrackStatus& status);

enum class Direction { Up, Down };

// A marked change between the newest value and the one before it.
struct LatencyChange {
    double confidence = 0;  // 0..1: grows with the history, falls with recent jitter
    double ratio = 0;       // signed relative change (cur - prev) / prev
    double threshold = 0;   // what |ratio| had to exceed
    Direction direction = Direction::Down;
    friend bool operator==(const LatencyChange&, const LatencyChange&) = default;
};

class Tracker {
public:
    Tracker() = default;

    // Appends one outcome (dropping the oldest beyond 100) and reports a
    // marked change of the newest value against the previous one, once at
    // least 10 received outcomes are held.
    std::optional<LatencyChange> track(TrackStatus status);
    // Trimmed mean of all held outcomes (lost = 1000); 1000 when empty.
    std::uint32_t latency() const;
    // Share of lost outcomes; 0.0 when empty.
    double lose_rate() const;
    // Whether the newest `n` outcomes (n > 0) were all lost; false while
    // fewer than `n` are held. A run of losses that the trimmed mean of a
    // long history would hide for minutes.
    bool newest_lost(std::size_t n) const;

    const std::deque<TrackStatus>& samples() const { return samples_; }

    // The trimmed mean: sorts `values`, drops floor(ceil(percent * n / 100) / 2)
    // values at each end and gives the rounded-down mean of the rest; 1000 for
    // no values.
    static std::uint32_t trim_latency(std::uint32_t percent, std::vector<std::uint32_t> values);
    // Jitter factor of the newest five values (newest first): 1 / (variance /
    // 1000 + 1) with the population variance, or 1.0 when the variance is 0.
    static double calculate_recent_variance(const std::vector<std::uint32_t>& newest_first);
    // The relative change |ratio| must exceed for a previous value `prev`.
    static double threshold_for(std::uint32_t prev);

    static constexpr std::size_t kMaxSamples = 100;
    static constexpr std::size_t kWindow = 100;
    static constexpr std::size_t kMinReceived = 10;
    static constexpr std::uint32_t kTrimPercent = 10;

private:
    std::deque<TrackStatus> samples_;
};

}  // namespace latency_tracker::tracker
