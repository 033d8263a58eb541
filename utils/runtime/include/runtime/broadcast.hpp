// Broadcast queue: every receiver gets a copy of every value sent after it subscribed.
//
//   auto [tx, rx] = runtime::broadcast<T>(executor, capacity);
//
// The queue keeps the last `capacity` values. BroadcastSender<T> (copyable):
// send(v) delivers to every current receiver and gives their number, or
// NoReceivers when there is none (the value is then dropped). A receiver that
// fell behind by more than `capacity` values is told how many it lost
// (RecvError{Lagged, n}) and then continues with the oldest value still held.
// Once every sender is gone, receivers drain what is held and then get
// RecvError{Closed}.
#pragma once

#include "runtime/detail/handle.hpp"
#include "runtime/task.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

namespace runtime {

struct NoReceivers {};

struct RecvError {
    enum Kind { Lagged, Closed, Empty /* try_recv only */ };
    Kind kind;
    std::uint64_t lagged = 0;  // values lost, for Lagged

    bool operator==(const RecvError&) const = default;
};

namespace detail {

template <class T>
struct BroadcastState final : Waitable {
    explicit BroadcastState(std::size_t cap) : capacity(std::max<std::size_t>(1, cap)), ring(capacity) {}

    const std::size_t capacity;
    std::vector<std::optional<T>> ring;  // value number n lives at n % capacity
    std::uint64_t sent = 0;              // number of values sent so far
    std::size_t senders = 0;
    std::size_t receivers = 0;
    WaitList waiters;  // all woken on every value and on close

    bool closed() const { return senders == 0; }

    // What a receiver at position `next` gets now; nullopt when it must wait.
    std::optional<std::expected<T, RecvError>> poll(std::uint64_t& next) {
        const std::uint64_t oldest = sent > capacity ? sent - capacity : 0;
        if (next < oldest) {
            const std::uint64_t lost = oldest - next;
            next = oldest;
            return std::unexpected(RecvError{RecvError::Lagged, lost});
        }
        if (next < sent) {
            const T& v = *ring[next % capacity];
            ++next;
            return std::expected<T, RecvError>(v);
        }
        if (closed())
            return std::unexpected(RecvError{RecvError::Closed, 0});
        return std::nullopt;
    }

    bool ready_at(std::uint64_t next) const { return next < sent || closed(); }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
public:
    using State = detail::BroadcastState<T>;

    BroadcastSender() = default;
    explicit BroadcastSender(std::shared_ptr<State> st) : st_(std::move(st)) {}

    // Delivers a copy to every current receiver; gives their number.
    [[nodiscard]] std::expected<std::size_t, NoReceivers> send(T value) const {
        std::optional<T> old;  // the overwritten value, destroyed outside the lock
        detail::Wakeups wake;
        std::lock_guard lock(st_->mutex);
        if (st_->receivers == 0)
            return std::unexpected(NoReceivers{});
        auto& slot = st_->ring[st_->sent % st_->capacity];
        old = std::move(slot);
        slot.emplace(std::move(value));
        ++st_->sent;
        wake.wake_all(st_->waiters);
        return st_->receivers;
    }

    // A receiver of the values sent from now on.
    BroadcastReceiver<T> subscribe() const;

    std::size_t receiver_count() const {
        std::lock_guard lock(st_->mutex);
        return st_->receivers;
    }

private:
    // When the last sender goes the queue is closed: wake the waiters.
    detail::CountedRef<State, &State::senders, detail::WakeAllWaiters> st_;
};

template <class T>
class BroadcastReceiver {
public:
    using State = detail::BroadcastState<T>;

    BroadcastReceiver() = default;
    BroadcastReceiver(std::shared_ptr<State> st, std::uint64_t next) : st_(std::move(st)), next_(next) {}

    // The next value, or Lagged (then the oldest held value follows), or Closed.
    [[nodiscard]] Task<std::expected<T, RecvError>> recv() {
        auto st = st_.shared();
        for (;;) {
            auto cs = co_await boost::asio::this_coro::cancellation_state;
            detail::throw_if_cancelled(cs);
            {
                std::lock_guard lock(st->mutex);
                auto r = st->poll(next_);
                if (r)
                    co_return std::move(*r);
            }
            auto node = std::make_shared<detail::WaitNode>();
            const std::uint64_t next = next_;
            co_await detail::async_wait(st, st->waiters, node,
                                        [&st, next](detail::Wakeups&) { return st->ready_at(next); });
        }
    }

    // Like recv() without waiting: RecvError{Empty} when nothing is there.
    [[nodiscard]] std::expected<T, RecvError> try_recv() {
        std::lock_guard lock(st_->mutex);
        auto r = st_->poll(next_);
        if (r)
            return std::move(*r);
        return std::unexpected(RecvError{RecvError::Empty, 0});
    }

    // A new receiver of the values sent from now on.
    BroadcastReceiver resubscribe() const {
        std::lock_guard lock(st_->mutex);
        return BroadcastReceiver(st_.shared(), st_->sent, Attached{});
    }

    // select() source: recv() would not wait.
    bool is_ready() const {
        std::lock_guard lock(st_->mutex);
        return st_->ready_at(next_);
    }

    Task<void> ready() const {
        auto st = st_.shared();
        const std::uint64_t next = next_;
        auto node = std::make_shared<detail::WaitNode>();
        co_await detail::async_wait(st, st->waiters, node,
                                    [&st, next](detail::Wakeups&) { return st->ready_at(next); });
    }

private:
    template <class>
    friend class BroadcastSender;
    struct Attached {};
    // Used under the state's mutex.
    BroadcastReceiver(std::shared_ptr<State> st, std::uint64_t next, Attached)
        : st_(std::move(st), detail::MutexHeld{}), next_(next) {}

    detail::CountedRef<State, &State::receivers> st_;
    std::uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    std::lock_guard lock(st_->mutex);
    return BroadcastReceiver<T>(st_.shared(), st_->sent, typename BroadcastReceiver<T>::Attached{});
}

// Makes a broadcast queue holding the last `capacity` values (at least 1).
// The first receiver is returned with the sender; drop it if not needed.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    auto st = std::make_shared<detail::BroadcastState<T>>(capacity);
    return {BroadcastSender<T>(st), BroadcastReceiver<T>(st, 0)};
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(const Executor&, std::size_t capacity) {
    return broadcast<T>(capacity);
}

}  // namespace runtime
