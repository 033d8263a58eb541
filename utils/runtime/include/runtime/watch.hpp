// A watched value: one current value, receivers are woken when it changes.
//
//   auto [tx, rx] = runtime::watch<T>(executor, initial);
//
// WatchSender<T> (copyable): send(v) replaces the value, borrow() reads it,
// subscribe() makes a receiver that has seen the current value.
// WatchReceiver<T> (copyable; each copy tracks what it has seen): borrow()
// reads the current value; changed() waits until a value it has not seen was
// sent and marks it seen, giving false once every sender is gone and nothing
// new is left. Writes coalesce: several sends before a wake-up give one
// wake-up, and borrow() then reads the last value.
#pragma once

#include "runtime/detail/handle.hpp"
#include "runtime/task.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace runtime {

namespace detail {

template <class T>
struct WatchState final : Waitable {
    explicit WatchState(T v) : value(std::move(v)) {}
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    WaitList waiters;

    // changed() would not wait for a receiver that has seen `seen`.
    bool ready_for(std::uint64_t seen) const { return version != seen || senders == 0; }
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
public:
    using State = detail::WatchState<T>;

    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<State> st) : st_(std::move(st)) {}

    // Replaces the value and wakes every receiver waiting in changed().
    void send(T value) {
        std::optional<T> old;  // destroyed outside the lock
        {
            detail::Wakeups wake;
            std::lock_guard lock(st_->mutex);
            old.emplace(std::exchange(st_->value, std::move(value)));
            ++st_->version;
            wake.wake_all(st_->waiters);
        }
    }

    T borrow() const {
        std::lock_guard lock(st_->mutex);
        return st_->value;
    }

    WatchReceiver<T> subscribe() const;

    std::size_t receiver_count() const {
        std::lock_guard lock(st_->mutex);
        return st_->receivers;
    }

private:
    // When the last sender goes, changed() gives false: wake the waiters.
    detail::CountedRef<State, &State::senders, detail::WakeAllWaiters> st_;
};

template <class T>
class WatchReceiver {
public:
    using State = detail::WatchState<T>;

    WatchReceiver() = default;
    WatchReceiver(std::shared_ptr<State> st, std::uint64_t seen) : st_(std::move(st)), seen_(seen) {}

    // The current value (does not mark it seen).
    T borrow() const {
        std::lock_guard lock(st_->mutex);
        return st_->value;
    }

    // The current value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(st_->mutex);
        seen_ = st_->version;
        return st_->value;
    }

    // True when a value not yet seen is there.
    bool has_changed() const {
        std::lock_guard lock(st_->mutex);
        return st_->version != seen_;
    }

    // Waits for a value not yet seen and marks it seen: true. False when every
    // sender is gone and nothing new is there.
    Task<bool> changed() {
        auto st = st_.shared();
        const std::uint64_t seen = seen_;
        auto node = std::make_shared<detail::WaitNode>();
        co_await detail::async_wait(st, st->waiters, node,
                                    [&st, seen](detail::Wakeups&) { return st->ready_for(seen); });
        auto cs = co_await boost::asio::this_coro::cancellation_state;
        detail::throw_if_cancelled(cs);
        std::lock_guard lock(st->mutex);
        if (st->version == seen_)
            co_return false;
        seen_ = st->version;
        co_return true;
    }

    // select() source: changed() would not wait.
    bool is_ready() const {
        std::lock_guard lock(st_->mutex);
        return st_->ready_for(seen_);
    }

    Task<void> ready() const {
        auto st = st_.shared();
        const std::uint64_t seen = seen_;
        auto node = std::make_shared<detail::WaitNode>();
        co_await detail::async_wait(st, st->waiters, node,
                                    [&st, seen](detail::Wakeups&) { return st->ready_for(seen); });
    }

private:
    detail::CountedRef<State, &State::receivers> st_;
    std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::uint64_t seen;
    {
        std::lock_guard lock(st_->mutex);
        seen = st_->version;
    }
    return WatchReceiver<T>(st_.shared(), seen);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(const Executor&, T initial) {
    return watch<T>(std::move(initial));
}

}  // namespace runtime
