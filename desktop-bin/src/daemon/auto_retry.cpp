/*
 * Plans the retries of a set of items, with the time and the random number supplied by the caller.
 * The caller asks next() for an item to try or a time to sleep until. It then gives the outcome to
 * report(), which retires the item or sets its next due time.
 */
#include "tarnwick/daemon/auto_retry.hpp"

#include "runtime/backoff.hpp"

#include <algorithm>

namespace tarnwick::daemon {

AutoRetry::AutoRetry(std::size_t items, runtime::TimePoint now) : items_(items, Item{.due = now}) {}

AutoRetry::Step AutoRetry::next(runtime::TimePoint now) const {
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].live && (!first || items_[i].due < items_[*first].due))
            first = i;
    if (!first)
        return {};
    if (items_[*first].due <= now)
        return {.attempt = first, .wake = std::nullopt};
    return {.attempt = std::nullopt, .wake = items_[*first].due};
}

bool AutoRetry::report(std::size_t item, Outcome outcome, runtime::TimePoint now, std::uint64_t random) {
    Item& it = items_.at(item);
    if (!it.live)
        return false;
    if (outcome != Outcome::Failed) {
        it.live = false;
        return false;
    }
    // This pause uses the base from before the doubling; the doubled one, capped at kMaxPause, is
    // for the next failure.
    const runtime::Duration base = it.base;
    it.base = std::min(it.base * 2, kMaxPause);
    it.paused_at = now;
    it.due = now + runtime::jittered_pause(base, random);
    return it.failures++ == 0;
}

// Makes items in a pause due at once but keeps their failure count and grown base, so another
// failure still pauses longer.
void AutoRetry::other_call_succeeded(runtime::TimePoint now) {
    for (Item& it : items_)
        if (it.live && it.failures > 0 && now >= it.paused_at && now < it.due)
            it.due = now;
}

}  // namespace tarnwick::daemon
