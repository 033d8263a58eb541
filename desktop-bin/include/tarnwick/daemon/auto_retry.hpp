// The start-up's retries (the automatic login, the saved networks) as a plain
// state machine over `now`: no clock reads, no waits, no I/O. A coroutine asks
// next(now) what to do, makes the attempt it names or waits until the time it
// names, and reports the attempt's outcome.
//
// Every item is due at the start. One that fails is due again after a pause
// that grows 1 s, 2 s, 4 s, ... up to 60 s (each drawn from [base/2, base], so
// that many devices do not call a recovering server in step), until it is done
// or dropped; a pause also ends as soon as another call of the same client
// gets through (the server is back after a cut). Of the items due, the one due longest goes first (the lower index
// on a tie), so the first attempts keep the list's order even when an attempt
// takes longer than a pause. Only the first failure of an item's streak is to be
// reported loudly.
#pragma once

#include "runtime/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnwick::daemon {

class AutoRetry {
public:
    static constexpr runtime::Duration kFirstPause = std::chrono::seconds(1);
    static constexpr runtime::Duration kMaxPause = std::chrono::seconds(60);

    enum class Outcome : std::uint8_t {
        Done,     // joined (or already joined), logged in: no more attempts
        Failed,   // try again after the item's next pause
        Dropped,  // no longer wanted (a user's disconnect, the login ended, a final refusal)
    };

    // What to do at `now`: attempt item `attempt`, or wait until `wake`; neither
    // when every item is done or dropped.
    struct Step {
        std::optional<std::size_t> attempt;
        std::optional<runtime::TimePoint> wake;
        bool finished() const { return !attempt && !wake; }
        friend bool operator==(const Step&, const Step&) = default;
    };

    AutoRetry(std::size_t items, runtime::TimePoint now);

    [[nodiscard]] Step next(runtime::TimePoint now) const;
    // The outcome of item `item`'s attempt that ended at `now`; `random` is any
    // value of the caller's generator (the pause's jitter). True when this is
    // the first failure of a streak, the one to log as a warning.
    bool report(std::size_t item, Outcome outcome, runtime::TimePoint now, std::uint64_t random);
    // A call of the same client got through at `now`: the server answers
    // again, so every pause that began before it ends now (the pause's growth
    // stays; an item not in a pause is not moved).
    void other_call_succeeded(runtime::TimePoint now);
    // Failures in a row of item `item` so far.
    std::uint32_t failures(std::size_t item) const { return items_.at(item).failures; }

private:
    struct Item {
        bool live = true;
        runtime::TimePoint due;
        runtime::TimePoint paused_at{};  // when its last pause began
        runtime::Duration base = kFirstPause;
        std::uint32_t failures = 0;
    };
    std::vector<Item> items_;
};

}  // namespace tarnwick::daemon
