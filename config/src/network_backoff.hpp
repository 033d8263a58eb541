#pragma once
// The pause of the configuration long poll after a failed call: 1 s, doubling up
// to 60 s, reset by a reply. The jitter keeps many devices from calling a
// recovering server in step: each pause is drawn from [base/2, base].

#include <algorithm>
#include <chrono>
#include <cstdint>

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
        const auto half = base / 2;
        return half + runtime::Duration(static_cast<runtime::Duration::rep>(
                          random % static_cast<std::uint64_t>(half.count() + 1)));
    }
    // A reply: the next failure pauses 1 s again.
    void succeeded() { base_ = kFirst; }
    // The base of the next pause (before jitter).
    runtime::Duration next_base() const { return base_; }

private:
    runtime::Duration base_ = kFirst;
};

}  // namespace tarnwick_config::network
