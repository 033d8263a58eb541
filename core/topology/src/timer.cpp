/*
 * Gives the core's tasks a shared clock handle, a wait that keeps its clock alive, and capped
 * doubling retry delays.
 */
#include "tarnwick_core/timer.hpp"

#include <algorithm>

#include "runtime/time.hpp"

namespace tarnwick_core::timer {

std::shared_ptr<const runtime::Clock> steady() {
    // Aliasing an empty owner gives a non-null pointer that owns nothing, so the singleton is
    // never deleted.
    return std::shared_ptr<const runtime::Clock>(std::shared_ptr<const runtime::Clock>(),
                                                 &runtime::SteadyClock::instance());
}

runtime::Task<void> sleep_until(std::shared_ptr<const runtime::Clock> clock, runtime::TimePoint at) {
    // The parameter holds the clock for as long as the wait lasts.
    if (!clock) {
        co_await runtime::sleep_until(at);
        co_return;
    }
    co_await runtime::sleep_until(*clock, at);
}

// Doubling stops once max is reached, however large the attempt: initial 1 s, max 5 s, attempt 3
// goes 2, 4, 8 and returns 5.
runtime::Duration Backoff::delay(std::uint32_t attempt) const {
    runtime::Duration d = initial;
    for (std::uint32_t i = 0; i < attempt && d < max; ++i)
        d *= 2;
    return std::min(d, max);
}

}  // namespace tarnwick_core::timer
