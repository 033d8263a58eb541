// Bounded multi-producer multi-consumer queue.
//
//   auto [tx, rx] = runtime::channel<T>(executor, capacity);
//
// Sender<T> (copyable): send() waits for room, send_until() waits for room
// until a deadline, try_send() fails at once when the queue is full or closed
// and gives the value back; blocking_send() is for plain OS threads.
// receiver_count() and closed() tell a producer that nobody listens any more. The queue closes on close() (either side) or when the
// last Sender is gone; receivers still drain what was queued before, and
// recv() gives nullopt only once the queue is closed AND empty. When the last
// Receiver is gone the queue closes and drops what it holds.
//
// Receiver<T> (copyable; what the system calls a "stream"): recv(),
// recv_many(), try_recv(), blocking_recv(), is_ready()/ready() as a
// source of runtime::select, and ready_until() for a loop that waits on its
// queue or a point in time.
//
// Cancellation: a recv() that is cancelled (its task aborted, or it lost a
// `||` race against a timer on the task's strand) takes nothing. A send()
// that is cancelled may or may not have queued its value: room can appear and
// take the value just before the cancellation arrives, and the race then
// reports the timer although the value was delivered. To give up waiting
// for room after a while, use send_until(): it decides under the queue's
// lock, so it either delivers or gives the value back, never both. See
// select.hpp for waiting on several queues. Data paths wait
// for room with send(); control items use try_send() and are dropped when the
// queue is full.
#pragma once

#include "runtime/clock.hpp"
#include "runtime/detail/handle.hpp"
#include "runtime/detail/wait_until.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

#include <algorithm>
#include <condition_variable>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

namespace runtime {

// send() on a closed queue; the value comes back.
template <class T>
struct SendError {
    T value;
};

enum class SendTimeoutErrorKind { Closed, Timeout };

// send_until() did not queue the value: the queue was or became closed, or
// the deadline passed while it was full; the value comes back.
template <class T>
struct SendTimeoutError {
    SendTimeoutErrorKind kind;
    T value;

    bool is_closed() const { return kind == SendTimeoutErrorKind::Closed; }
    bool is_timeout() const { return kind == SendTimeoutErrorKind::Timeout; }
};

enum class TrySendErrorKind { Full, Closed };

// try_send() failed: the queue was full or closed; the value comes back.
template <class T>
struct TrySendError {
    TrySendErrorKind kind;
    T value;

    bool is_full() const { return kind == TrySendErrorKind::Full; }
    bool is_closed() const { return kind == TrySendErrorKind::Closed; }
};

namespace detail {

template <class T>
struct SendNode : WaitNode {
    std::optional<T> value;
    bool delivered = false;
};

template <class T>
class ChannelState final : public Waitable {
public:
    explicit ChannelState(std::size_t cap) : capacity(std::max<std::size_t>(1, cap)), ring(capacity) {}

    const std::size_t capacity;
    std::vector<std::optional<T>> ring;
    std::size_t head = 0;
    std::size_t len = 0;
    bool closed = false;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    WaitList recv_waiters;   // woken one per item
    WaitList ready_waiters;  // select() waiters, woken on every item and on close
    WaitList send_waiters;   // SendNode<T>, filled in FIFO order as room appears
    std::size_t blocked_senders = 0;
    std::size_t blocked_receivers = 0;
    std::condition_variable room_cv;
    std::condition_variable item_cv;

    WaitList closed_waiters;  // Sender::closed() waiters, woken on close

    bool full() const { return len == capacity; }

    void push(T v) {
        ring[(head + len) % capacity].emplace(std::move(v));
        ++len;
    }

    T pop() {
        T v = std::move(*ring[head]);
        ring[head].reset();
        head = (head + 1) % capacity;
        --len;
        return v;
    }

    // An item was added.
    void on_item(Wakeups& wake) {
        if (!recv_waiters.empty())
            wake.wake_front(recv_waiters);
        wake.wake_all(ready_waiters);
        if (blocked_receivers)
            item_cv.notify_one();
    }

    // An item was taken: the first waiting sender's value moves in.
    void on_room(Wakeups& wake) {
        if (!send_waiters.empty()) {
            auto* n = static_cast<SendNode<T>*>(send_waiters.front());
            push(std::move(*n->value));
            n->value.reset();
            n->delivered = true;
            wake.wake(n);
            on_item(wake);
        } else if (blocked_senders) {
            room_cv.notify_one();
        }
    }

    // Takes an item; the caller holds the mutex and has checked len > 0.
    T take(Wakeups& wake) {
        T v = pop();
        on_room(wake);
        return v;
    }

    bool can_send_now() const { return !closed && !full() && send_waiters.empty(); }

    void close(Wakeups& wake) {
        if (closed)
            return;
        closed = true;
        wake.wake_all(send_waiters);  // they find delivered == false
        wake.wake_all(recv_waiters);
        wake.wake_all(ready_waiters);
        wake.wake_all(closed_waiters);
        room_cv.notify_all();
        item_cv.notify_all();
    }

    // Moves the queued items out (to be destroyed outside the mutex).
    std::vector<T> drain() {
        std::vector<T> out;
        out.reserve(len);
        while (len)
            out.push_back(pop());
        return out;
    }

    // A woken receiver gave up (cancelled): pass its wake-up on.
    void forward_wake(Wakeups& wake) {
        if (len && !recv_waiters.empty())
            wake.wake_front(recv_waiters);
    }
};

// The last Sender closes the queue.
struct CloseQueue {
    template <class T>
    static void on_last(ChannelState<T>& st, Wakeups& wake) {
        st.close(wake);
    }
};

// The last Receiver closes the queue and drops what it holds.
struct CloseAndDrainQueue {
    template <class T>
    static std::vector<T> on_last(ChannelState<T>& st, Wakeups& wake) {
        st.close(wake);
        return st.drain();
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    using State = detail::ChannelState<T>;

    Sender() = default;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}

    bool valid() const { return static_cast<bool>(st_); }

    // Waits for room, then queues the value. Fails (giving the value back)
    // when the queue is or becomes closed.
    [[nodiscard]] Task<std::expected<void, SendError<T>>> send(T value) const {
        auto st = st_.shared();
        auto node = std::make_shared<detail::SendNode<T>>();
        node->value.emplace(std::move(value));
        co_await wait_for_room(st, node);
        if (node->delivered)
            co_return std::expected<void, SendError<T>>{};
        co_return std::unexpected(SendError<T>{std::move(*node->value)});
    }

    // Like send(), but gives up once `clock` reaches `deadline` while the
    // queue is still full. Whether the value was queued is decided under the
    // queue's lock: success means it is queued, an error gives it back and
    // means it was not.
    [[nodiscard]] Task<std::expected<void, SendTimeoutError<T>>> send_until(
        T value, TimePoint deadline, const Clock& clock = SteadyClock::instance()) const {
        using namespace boost::asio::experimental::awaitable_operators;
        auto st = st_.shared();
        auto node = std::make_shared<detail::SendNode<T>>();
        node->value.emplace(std::move(value));
        if (!try_now(*st, *node)) {
            // The losing branch is cancelled; a cancelled wait unlinks its
            // node under the lock, so `delivered` is final once both are done.
            auto race = wait_for_room(st, node) || sleep_until(clock, deadline);
            co_await std::move(race);
        }
        bool delivered = false;
        bool closed = false;
        {
            std::lock_guard lock(st->mutex);
            delivered = node->delivered;
            closed = st->closed;
        }
        if (delivered)
            co_return std::expected<void, SendTimeoutError<T>>{};
        const auto kind = closed ? SendTimeoutErrorKind::Closed : SendTimeoutErrorKind::Timeout;
        co_return std::unexpected(SendTimeoutError<T>{kind, std::move(*node->value)});
    }

    // Same with a deadline `in` from now.
    [[nodiscard]] Task<std::expected<void, SendTimeoutError<T>>> send_for(
        T value, Duration in, const Clock& clock = SteadyClock::instance()) const {
        return send_until(std::move(value), clock.now() + in, clock);
    }

    // Queues the value if there is room now.
    [[nodiscard]] std::expected<void, TrySendError<T>> try_send(T value) const {
        detail::Wakeups wake;
        std::lock_guard lock(st_->mutex);
        if (st_->closed)
            return std::unexpected(TrySendError<T>{TrySendErrorKind::Closed, std::move(value)});
        if (!st_->can_send_now())
            return std::unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(value)});
        st_->push(std::move(value));
        st_->on_item(wake);
        return {};
    }

    // For OS threads outside the runtime: blocks the thread until there is room.
    [[nodiscard]] std::expected<void, SendError<T>> blocking_send(T value) const {
        detail::Wakeups wake;
        std::unique_lock lock(st_->mutex);
        while (!st_->closed && st_->full()) {
            ++st_->blocked_senders;
            st_->room_cv.wait(lock);
            --st_->blocked_senders;
        }
        if (st_->closed)
            return std::unexpected(SendError<T>{std::move(value)});
        st_->push(std::move(value));
        st_->on_item(wake);
        return {};
    }

    // Closes the queue for every sender; receivers drain what is queued.
    void close() const {
        detail::Wakeups wake;
        std::lock_guard lock(st_->mutex);
        st_->close(wake);
    }

    bool is_closed() const {
        std::lock_guard lock(st_->mutex);
        return st_->closed;
    }

    std::size_t capacity() const { return st_->capacity; }

    // Number of live Receivers; 0 once the last one is gone.
    std::size_t receiver_count() const {
        std::lock_guard lock(st_->mutex);
        return st_->receivers;
    }

    // Completes once the queue is closed: the last Receiver went, or either
    // side called close(). A producer uses it to stop producing for nobody.
    Task<void> closed() const {
        auto st = st_.shared();
        auto node = std::make_shared<detail::WaitNode>();
        co_await detail::async_wait(st, st->closed_waiters, node, [&st](detail::Wakeups&) { return st->closed; });
    }

private:
    // Queues the value at once if it can; under the lock.
    static bool try_now(State& st, detail::SendNode<T>& n) {
        detail::Wakeups wake;
        std::lock_guard lock(st.mutex);
        if (st.closed)
            return true;
        if (!st.can_send_now())
            return false;
        st.push(std::move(*n.value));
        n.value.reset();
        n.delivered = true;
        st.on_item(wake);
        return true;
    }

    // Waits until the node's value is queued (node->delivered) or the queue is closed.
    static Task<void> wait_for_room(std::shared_ptr<State> st, std::shared_ptr<detail::SendNode<T>> node) {
        if (try_now(*st, *node))
            co_return;
        auto* n = node.get();
        State* s = st.get();
        co_await detail::async_wait(st, s->send_waiters, node, [s, n](detail::Wakeups& wake) {
            if (s->closed)
                return true;
            if (!s->can_send_now())
                return false;
            s->push(std::move(*n->value));
            n->value.reset();
            n->delivered = true;
            s->on_item(wake);
            return true;
        });
    }

    detail::CountedRef<State, &State::senders, detail::CloseQueue> st_;
};

template <class T>
class Receiver {
public:
    using State = detail::ChannelState<T>;

    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}

    bool valid() const { return static_cast<bool>(st_); }

    // The next item; nullopt once the queue is closed and drained.
    Task<std::optional<T>> recv() { return receive(st_.shared(), TakeOne{}); }

    // Waits for at least one item, then appends up to `limit` queued items to
    // `out`. Gives the number appended; 0 once the queue is closed and drained
    // (or when limit is 0).
    Task<std::size_t> recv_many(std::vector<T>& out, std::size_t limit) {
        if (limit == 0)
            return no_items();
        return receive(st_.shared(), TakeUpTo{&out, limit});
    }

    // An item if one is queued now.
    std::optional<T> try_recv() {
        detail::Wakeups wake;
        std::lock_guard lock(st_->mutex);
        if (!st_->len)
            return std::nullopt;
        return st_->take(wake);
    }

    // For OS threads outside the runtime: blocks the thread for the next item;
    // nullopt once the queue is closed and drained.
    std::optional<T> blocking_recv() {
        detail::Wakeups wake;
        std::unique_lock lock(st_->mutex);
        while (!st_->len && !st_->closed) {
            ++st_->blocked_receivers;
            st_->item_cv.wait(lock);
            --st_->blocked_receivers;
        }
        if (!st_->len)
            return std::nullopt;
        return st_->take(wake);
    }

    // Closes the queue: sends fail from now on; queued items can still be received.
    void close() {
        detail::Wakeups wake;
        std::lock_guard lock(st_->mutex);
        st_->close(wake);
    }

    // select() source: recv() would not wait (an item is queued, or the queue is closed).
    bool is_ready() const {
        std::lock_guard lock(st_->mutex);
        return st_->len > 0 || st_->closed;
    }

    // Waits until is_ready() without taking anything.
    Task<void> ready() const {
        auto st = st_.shared();
        auto node = std::make_shared<detail::WaitNode>();
        co_await detail::async_wait(st, st->ready_waiters, node,
                                    [&st](detail::Wakeups&) { return st->len > 0 || st->closed; });
    }

    // Waits until is_ready() or until `clock` reaches `at`, whichever comes
    // first, and gives is_ready(). The same as select(rx, Deadline(at)) for
    // a loop that owns its queue, but one wait with nothing to cancel: a
    // select starts a task per source and unwinds the loser by an exception,
    // which a thousand agents waking every few seconds pay for.
    Task<bool> ready_until(const Clock& clock, TimePoint at) const {
        if (!is_ready() && clock.now() < at) {
            auto st = st_.shared();
            co_await detail::wait_until(st, st->ready_waiters, &has_item_or_closed, clock, at);
        }
        co_return is_ready();
    }

    std::size_t size() const {
        std::lock_guard lock(st_->mutex);
        return st_->len;
    }

    bool is_closed() const {
        std::lock_guard lock(st_->mutex);
        return st_->closed;
    }

private:
    // recv(): one item, or nullopt once closed and drained.
    struct TakeOne {
        using Result = std::optional<T>;
        Result operator()(State& st, detail::Wakeups& wake) const { return st.take(wake); }
    };

    // recv_many(): up to `limit` items appended to `*out`, or 0 once closed and drained.
    struct TakeUpTo {
        using Result = std::size_t;
        std::vector<T>* out;
        std::size_t limit;
        Result operator()(State& st, detail::Wakeups& wake) const {
            std::size_t n = 0;
            while (n < limit && st.len) {
                out->push_back(st.take(wake));
                ++n;
            }
            return n;
        }
    };

    // Waits until an item is queued, then `take`s under the mutex; a closed,
    // drained queue gives an empty Result.
    template <class Take>
    static Task<typename Take::Result> receive(std::shared_ptr<State> st, Take take) {
        bool woken = false;
        for (;;) {
            auto cs = co_await boost::asio::this_coro::cancellation_state;
            if (cs.cancelled() != boost::asio::cancellation_type::none)
                give_up(*st, woken);
            {
                detail::Wakeups wake;
                std::lock_guard lock(st->mutex);
                if (st->len)
                    co_return take(*st, wake);
                if (st->closed)
                    co_return typename Take::Result{};
            }
            auto node = std::make_shared<detail::WaitNode>();
            co_await detail::async_wait(st, st->recv_waiters, node,
                                        [&st](detail::Wakeups&) { return st->len > 0 || st->closed; });
            woken = true;
        }
    }

    static Task<std::size_t> no_items() { co_return 0; }

    // Under the queue's mutex.
    static bool has_item_or_closed(const detail::Waitable& w) {
        const auto& st = static_cast<const State&>(w);
        return st.len > 0 || st.closed;
    }

    // Leaves a cancelled receive; a wake-up it received goes to another receiver.
    static void give_up(State& st, bool woken) {
        if (woken) {
            detail::Wakeups wake;
            std::lock_guard lock(st.mutex);
            st.forward_wake(wake);
        }
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }

    detail::CountedRef<State, &State::receivers, detail::CloseAndDrainQueue> st_;
};

// Makes a bounded queue of `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto st = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

// Same; the executor is accepted for symmetry (waiters resume on their own executors).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(const Executor&, std::size_t capacity) {
    return channel<T>(capacity);
}

}  // namespace runtime
