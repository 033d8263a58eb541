// One value from one sender to one receiver.
//
//   auto [tx, rx] = runtime::oneshot<T>(executor);
//
// OneshotSender<T>::send(v) gives false when the receiver is gone or a value
// was already sent. OneshotReceiver<T>::recv() gives the value, or nullopt when
// the sender was dropped without sending. Both sides are move-only.
#pragma once

#include "runtime/detail/handle.hpp"
#include "runtime/task.hpp"

#include <optional>
#include <utility>

namespace runtime {

namespace detail {

template <class T>
struct OneshotState final : Waitable {
    std::optional<T> value;
    bool sent = false;
    bool sender_gone = false;
    bool receiver_gone = false;
    WaitList waiters;

    bool settled() const { return value.has_value() || sender_gone; }

    // Moves the value out (if any); the caller holds the mutex.
    std::optional<T> take() {
        std::optional<T> out = std::move(value);
        value.reset();
        return out;
    }
};

// A sender gone without sending settles the receiver with nullopt.
struct OneshotSenderGone {
    template <class T>
    static void on_release(OneshotState<T>& st) {
        Wakeups wake;
        std::lock_guard lock(st.mutex);
        st.sender_gone = true;
        wake.wake_all(st.waiters);
    }
};

// A receiver gone makes send() fail; a value already sent is dropped outside the mutex.
struct OneshotReceiverGone {
    template <class T>
    static void on_release(OneshotState<T>& st) {
        std::optional<T> dropped;
        std::lock_guard lock(st.mutex);
        st.receiver_gone = true;
        dropped = st.take();
    }
};

}  // namespace detail

template <class T>
class OneshotSender {
public:
    using State = detail::OneshotState<T>;

    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<State> st) : st_(std::move(st)) {}

    // Delivers the value; false when the receiver is gone or a value was already sent.
    bool send(T value) {
        if (!st_)
            return false;
        detail::Wakeups wake;
        std::lock_guard lock(st_->mutex);
        if (st_->sent || st_->receiver_gone)
            return false;
        st_->value.emplace(std::move(value));
        st_->sent = true;
        wake.wake_all(st_->waiters);
        return true;
    }

    // True when the receiver is gone.
    bool is_closed() const {
        if (!st_)
            return true;
        std::lock_guard lock(st_->mutex);
        return st_->receiver_gone;
    }

private:
    detail::UniqueRef<State, detail::OneshotSenderGone> st_;
};

template <class T>
class OneshotReceiver {
public:
    using State = detail::OneshotState<T>;

    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<State> st) : st_(std::move(st)) {}

    // The value, or nullopt when the sender was dropped without sending (or
    // the value was already taken).
    Task<std::optional<T>> recv() {
        auto st = st_.shared();
        auto node = std::make_shared<detail::WaitNode>();
        co_await detail::async_wait(st, st->waiters, node, [&st](detail::Wakeups&) { return st->settled(); });
        auto cs = co_await boost::asio::this_coro::cancellation_state;
        detail::throw_if_cancelled(cs);
        std::lock_guard lock(st->mutex);
        co_return st->take();
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(st_->mutex);
        return st_->take();
    }

    // select() source: recv() would not wait.
    bool is_ready() const {
        std::lock_guard lock(st_->mutex);
        return st_->settled();
    }

    Task<void> ready() const {
        auto st = st_.shared();
        auto node = std::make_shared<detail::WaitNode>();
        co_await detail::async_wait(st, st->waiters, node, [&st](detail::Wakeups&) { return st->settled(); });
    }

private:
    detail::UniqueRef<State, detail::OneshotReceiverGone> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto st = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot(const Executor&) {
    return oneshot<T>();
}

}  // namespace runtime
