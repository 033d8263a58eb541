#pragma once
// eventually(pred, limit): the one bounded wait of the tests. Polls `pred` every
// millisecond until it holds or `limit` has passed and gives its last answer.
// The limit is a bound that a correct run never reaches, not a timing claim; to
// show that something did NOT happen, use a probe marker or virtual time.

#include <chrono>
#include <functional>
#include <thread>

namespace tarnwick_testing {

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tarnwick_testing
