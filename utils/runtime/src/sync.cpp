/*
 * Coroutine mutex and readers-writer lock whose waiters queue in a list inside the shared lock
 * state. An acquirer first tries under the state's mutex and, if refused, parks through async_wait
 * with a predicate that tries again. A release hands the lock over: the state is marked as held
 * for the chosen waiter before it is woken, so a woken coroutine already owns the lock and does
 * not compete for it again.
 */
#include "runtime/sync.hpp"

namespace runtime {
namespace detail {

// Admits waiters from the front until one does not fit; the loop relies on wake() unlinking the
// node. With a free lock and read, read, write, read queued, readers becomes 2 and the write stops
// the loop, so the last read stays behind it.
void RwState::grant(Wakeups& wake) {
    while (!waiters.empty()) {
        WaitNode* n = waiters.front();
        if (n->kind == kWrite) {
            if (writer || readers)
                return;
            writer = true;
            wake.wake(n);
            return;
        }
        if (writer)
            return;
        ++readers;
        wake.wake(n);
    }
}

namespace {

// Takes the lock if it can be taken now; the caller holds st.mutex. A waiter
// that goes first waits only for the holder and earlier waiters that go first.
bool enter_locked(RwState& st, bool write, bool first = false) {
    if (st.writer)
        return false;
    // An ordinary caller queues behind any waiter, so new readers cannot overtake a waiting writer
    // even while the lock is shared.
    if (!st.waiters.empty() && (!first || st.waiters.front()->ahead))
        return false;
    if (write) {
        if (st.readers)
            return false;
        st.writer = true;
    } else {
        ++st.readers;
    }
    return true;
}

}  // namespace

bool rw_try_acquire(RwState& st, bool write) {
    std::lock_guard lock(st.mutex);
    return enter_locked(st, write);
}

Task<void> rw_acquire(std::shared_ptr<RwState> st, bool write, bool first) {
    {
        std::lock_guard lock(st->mutex);
        if (enter_locked(*st, write, first))
            co_return;
    }
    auto node = std::make_shared<WaitNode>();
    node->kind = write ? RwState::kWrite : RwState::kRead;
    node->ahead = first;
    // Completes once grant() let this waiter in (or it could enter at once).
    co_await async_wait(st, st->waiters, node,
                        [&st, write, first](Wakeups&) { return enter_locked(*st, write, first); });
}

void MutexUnlock::on_release(MutexState& st) {
    Wakeups wake;
    std::lock_guard lock(st.mutex);
    // While a waiter takes over, locked stays true, so try_lock cannot slip in between.
    if (!st.waiters.empty())
        wake.wake_front(st.waiters);
    else
        st.locked = false;
}

std::size_t count_waiters(const WaitList& list) {
    std::size_t n = 0;
    for (const WaitNode* node = list.front(); node != nullptr; node = node->next)
        ++n;
    return n;
}

std::size_t rw_waiting(RwState& st) {
    std::lock_guard lock(st.mutex);
    return count_waiters(st.waiters);
}

void rw_release(RwState& st, bool write) {
    Wakeups wake;
    // Declared after wake, so the mutex is released before wake is destroyed.
    std::lock_guard lock(st.mutex);
    if (write)
        st.writer = false;
    else
        --st.readers;
    st.grant(wake);
}

}  // namespace detail

Task<AsyncMutex::Guard> AsyncMutex::lock_as(bool first) const {
    auto st = st_;
    {
        std::lock_guard lock(st->mutex);
        if (!st->locked) {
            st->locked = true;
            co_return Guard(st);
        }
    }
    auto node = std::make_shared<detail::WaitNode>();
    node->ahead = first;
    // Tries again because the holder may have unlocked since the check above.
    co_await detail::async_wait(st, st->waiters, node, [&st](detail::Wakeups&) {
        if (st->locked)
            return false;
        st->locked = true;
        return true;
    });
    co_return Guard(st);
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(st_->mutex);
    return detail::count_waiters(st_->waiters);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() const {
    std::lock_guard lock(st_->mutex);
    if (st_->locked)
        return std::nullopt;
    st_->locked = true;
    return Guard(st_);
}

}  // namespace runtime
