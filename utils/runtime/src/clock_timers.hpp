// Waits parked on a ManualClock, completed by the clock's advance()/set().
#pragma once

#include "runtime/clock.hpp"
#include "runtime/detail/wait.hpp"

#include <algorithm>
#include <cstddef>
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
        cancelled_ = 0;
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

    // A cancelled wait's entry stays until the next fire() or until cancelled
    // entries are half of all: sweeping at every cancel scanned every parked
    // wait each time (a thousand agents, each cancelling its timer wait per
    // message, made that quadratic).
    void on_waiter_cancelled(Wakeups&) override {
        if (++cancelled_ * 2 < entries_.size())
            return;
        std::erase_if(entries_, [](const std::shared_ptr<Entry>& e) { return e->list.empty(); });
        cancelled_ = 0;
    }

private:
    std::vector<std::shared_ptr<Entry>> entries_;
    std::size_t cancelled_ = 0;
};

}  // namespace runtime::detail
