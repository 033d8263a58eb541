#include "runtime/sync.hpp"

namespace runtime {
namespace detail {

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

// Takes the lock if it can be taken now; the caller holds st.mutex.
bool enter_locked(RwState& st, bool write) {
    if (!st.waiters.empty() || st.writer)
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

Task<void> rw_acquire(std::shared_ptr<RwState> st, bool write) {
    if (rw_try_acquire(*st, write))
        co_return;
    auto node = std::make_shared<WaitNode>();
    node->kind = write ? RwState::kWrite : RwState::kRead;
    // Completes once grant() let this waiter in (or it could enter at once).
    co_await async_wait(st, st->waiters, node, [&st, write](Wakeups&) { return enter_locked(*st, write); });
}

void MutexUnlock::on_release(MutexState& st) {
    Wakeups wake;
    std::lock_guard lock(st.mutex);
    if (!st.waiters.empty())
        wake.wake_front(st.waiters);
    else
        st.locked = false;
}

std::size_t rw_waiting(RwState& st) {
    std::lock_guard lock(st.mutex);
    std::size_t n = 0;
    for (const WaitNode* node = st.waiters.front(); node != nullptr; node = node->next)
        ++n;
    return n;
}

void rw_release(RwState& st, bool write) {
    Wakeups wake;
    std::lock_guard lock(st.mutex);
    if (write)
        st.writer = false;
    else
        --st.readers;
    st.grant(wake);
}

}  // namespace detail

Task<AsyncMutex::Guard> AsyncMutex::lock() const {
    auto st = st_;
    {
        std::lock_guard lock(st->mutex);
        if (!st->locked) {
            st->locked = true;
            co_return Guard(st);
        }
    }
    auto node = std::make_shared<detail::WaitNode>();
    co_await detail::async_wait(st, st->waiters, node, [&st](detail::Wakeups&) {
        if (st->locked)
            return false;
        st->locked = true;
        return true;
    });
    co_return Guard(st);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() const {
    std::lock_guard lock(st_->mutex);
    if (st_->locked)
        return std::nullopt;
    st_->locked = true;
    return Guard(st_);
}

}  // namespace runtime
