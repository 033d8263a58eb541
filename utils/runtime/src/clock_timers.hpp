// Waits parked on a ManualClock, completed by the clock's advance()/set().
#pragma once

#include "runtime/clock.hpp"
#include "runtime/detail/wait.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace runtime::detail {

class ClockTimers final : public Waitable {
public:
    // One parked wait: its node is linked in `list` until it is woken or cancelled.
    struct Entry {
        TimePoint at;
        WaitList list;
    };

    // Under `mutex`: wakes the waits due at `now` and forgets cancelled ones.
    void fire(TimePoint now, Wakeups& wake) {
        std::erase_if(entries_, [&](const std::shared_ptr<Entry>& e) {
            if (e->list.empty())
                return true;
            if (e->at > now)
                return false;
            wake.wake_front(e->list);
            return true;
        });
    }

    // Under `mutex`.
    void park(std::shared_ptr<Entry> e) { entries_.push_back(std::move(e)); }

    // Under `mutex`.
    std::size_t parked() const {
        return static_cast<std::size_t>(
            std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e->list.empty(); }));
    }

    // Under `mutex`.
    std::size_t parked_at(TimePoint at) const {
        return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [at](const auto& e) {
            return !e->list.empty() && e->at == at;
        }));
    }

    void on_waiter_cancelled(Wakeups&) override {
        std::erase_if(entries_, [](const std::shared_ptr<Entry>& e) { return e->list.empty(); });
    }

private:
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace runtime::detail
