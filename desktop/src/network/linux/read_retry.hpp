#pragma once
// What the TAP reader does after a failed read (other than "would block"): the
// first failure of a run is logged, later ones are not, and the reader waits
// before it tries again, 10 ms doubling up to 1 s. A read that works again ends
// the run. A plain state machine, so that tests step it without sleeping.

#include <algorithm>
#include <chrono>

namespace tarnwick_desktop::network::linux::detail {

class ReadRetry {
public:
    static constexpr std::chrono::milliseconds kFirstWait{10};
    static constexpr std::chrono::milliseconds kMaxWait{1000};

    struct Step {
        bool log = false;  // the run's first failure
        std::chrono::milliseconds wait{0};
    };

    Step failed() {
        Step step{failures_ == 0, wait_};
        ++failures_;
        wait_ = std::min(wait_ * 2, kMaxWait);
        return step;
    }

    // True when this success ends a run of failures.
    bool succeeded() {
        const bool ended = failures_ > 0;
        failures_ = 0;
        wait_ = kFirstWait;
        return ended;
    }

private:
    unsigned failures_ = 0;
    std::chrono::milliseconds wait_ = kFirstWait;
};

}  // namespace tarnwick_desktop::network::linux::detail
