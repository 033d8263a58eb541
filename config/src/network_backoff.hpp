#pragma once
// The pause of the configuration long poll after a failed call: 1 s, doubling up
// to 60 s, reset by a reply. The jitter keeps many devices from calling a
// recovering server in step: each pause is drawn from [base/2, base].
//
// A pause also ends as soon as another call on the same control channel gets
// through: the server is reachable again, and after a long cut the poll would
// otherwise wait out a pause of up to a minute before it sees a change. That
// does not reset the base (only a reply of the poll does), so a poll that keeps
// failing while other calls succeed calls at most once per such success.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "runtime/backoff.hpp"
#include "runtime/clock.hpp"

namespace tarnwick_config::network {

class SyncBackoff {
public:
    static constexpr runtime::Duration kFirst = std::chrono::seconds(1);
    static constexpr runtime::Duration kMax = std::chrono::seconds(60);

    // Records a failure and gives the pause before the next call; `random` is
    // any value from the caller's generator.
    runtime::Duration failed(std::uint64_t random) {
        const runtime::Duration base = base_;
        base_ = std::min(base_ * 2, kMax);
        return runtime::jittered_pause(base, random);
    }
    // A failure at `now`: the pause begins; gives its end, when the next call is due.
    runtime::TimePoint failed(runtime::TimePoint now, std::uint64_t random) {
        paused_at_ = now;
        resume_at_ = now + failed(random);
        return resume_at_;
    }
    // A reply: the next failure pauses 1 s again.
    void succeeded() { base_ = kFirst; }
    // Another call on the same channel succeeded at `now`: a pause that began
    // before it ends at `now`. A success outside a pause changes nothing.
    void other_call_succeeded(runtime::TimePoint now) {
        if (now >= paused_at_ && now < resume_at_)
            resume_at_ = now;
    }
    // When the next call is due: the end of the last pause.
    runtime::TimePoint resume_at() const { return resume_at_; }
    bool due(runtime::TimePoint now) const { return now >= resume_at_; }
    // The base of the next pause (before jitter).
    runtime::Duration next_base() const { return base_; }

private:
    runtime::Duration base_ = kFirst;
    runtime::TimePoint paused_at_{};
    runtime::TimePoint resume_at_{};
};

}  // namespace tarnwick_config::network
