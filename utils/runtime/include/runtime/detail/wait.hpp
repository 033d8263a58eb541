// Waiting machinery shared by the runtime's queues and locks.
//
// Every primitive keeps its state behind one std::mutex (a `Waitable`) and
// parks suspended tasks in FIFO lists of `WaitNode`s. A waiter is completed
// by deferring its handler to the waiter's own executor, always outside the
// mutex. A waiter supports Asio per-operation cancellation: cancelling it
// unlinks the node and completes it with `operation_aborted`, which ends the
// awaiting coroutine (an aborted task unwinds and frees its frame).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace runtime::detail {

using ErrorCode = boost::system::error_code;
using Handler = boost::asio::any_completion_handler<void(ErrorCode)>;

class WaitList;

struct WaitNode {
    WaitNode* prev = nullptr;
    WaitNode* next = nullptr;
    WaitList* list = nullptr;  // set while linked
    Handler handler;
    boost::asio::any_io_executor executor;  // where the handler resumes
    int kind = 0;                           // meaning chosen by the primitive (reader/writer, ...)
    // Queued ahead of every node without it (after those with it, in their
    // order): a waiter that must not wait behind the others' queue.
    bool ahead = false;

    bool linked() const noexcept { return list != nullptr; }
};

// Intrusive FIFO of waiting nodes; the nodes are owned by their waiters.
// Nodes marked `ahead` form a FIFO of their own in front of the rest.
class WaitList {
public:
    bool empty() const noexcept { return head_ == nullptr; }
    WaitNode* front() const noexcept { return head_; }

    // Links `n` at the end of its part of the list.
    void push(WaitNode* n) noexcept {
        if (!n->ahead || !head_ || !head_->ahead) {
            if (n->ahead)
                push_front(n);
            else
                push_back(n);
            return;
        }
        WaitNode* last = head_;
        while (last->next && last->next->ahead)
            last = last->next;
        n->prev = last;
        n->next = last->next;
        n->list = this;
        if (last->next)
            last->next->prev = n;
        else
            tail_ = n;
        last->next = n;
    }

    void push_front(WaitNode* n) noexcept {
        n->prev = nullptr;
        n->next = head_;
        n->list = this;
        if (head_)
            head_->prev = n;
        else
            tail_ = n;
        head_ = n;
    }

    void push_back(WaitNode* n) noexcept {
        n->prev = tail_;
        n->next = nullptr;
        n->list = this;
        if (tail_)
            tail_->next = n;
        else
            head_ = n;
        tail_ = n;
    }

    void remove(WaitNode* n) noexcept {
        if (n->prev)
            n->prev->next = n->next;
        else
            head_ = n->next;
        if (n->next)
            n->next->prev = n->prev;
        else
            tail_ = n->prev;
        n->prev = n->next = nullptr;
        n->list = nullptr;
    }

private:
    WaitNode* head_ = nullptr;
    WaitNode* tail_ = nullptr;
};

// Queues a completed waiter's handler on its own executor (never inline).
// Deferred rather than posted: when the waker is itself a runtime thread, the
// waiter runs on that thread once the waker's handler returns, instead of
// waking an idle thread for it. On this data path a thread wake-up and the
// context switch cost more than the work handed over. From outside the
// runtime, defer behaves like post.
inline void post_completion(Handler h, const boost::asio::any_io_executor& ex, ErrorCode ec) {
    boost::asio::defer(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

// Handlers to complete once the state's mutex is released. Declare it before
// the lock so that its destructor runs after the unlock.
class Wakeups {
public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() { flush(); }

    // Unlinks `n` and schedules its successful completion.
    void wake(WaitNode* n) {
        n->list->remove(n);
        handlers_.push_back(Pending{Handler(std::move(n->handler)), std::move(n->executor)});
    }

    void wake_front(WaitList& l) { wake(l.front()); }

    void wake_all(WaitList& l) {
        while (!l.empty())
            wake(l.front());
    }

    void flush() {
        for (auto& p : handlers_)
            post_completion(std::move(p.handler), p.executor, {});
        handlers_.clear();
    }

private:
    struct Pending {
        Handler handler;
        boost::asio::any_io_executor executor;
    };
    boost::container::small_vector<Pending, 2> handlers_;
};

// Shared state of a primitive.
class Waitable {
public:
    virtual ~Waitable() = default;
    std::mutex mutex;

    // Called under `mutex` right after a waiter left by cancellation, so that
    // e.g. a lock can be granted to the waiters that queued behind it.
    virtual void on_waiter_cancelled(Wakeups&) {}
};

struct CancelWaiter {
    std::shared_ptr<Waitable> state;
    std::shared_ptr<WaitNode> node;

    void operator()(boost::asio::cancellation_type_t) const {
        Handler h;
        boost::asio::any_io_executor ex;
        {
            Wakeups wake;
            std::lock_guard lock(state->mutex);
            if (!node->linked())
                return;  // already completed
            node->list->remove(node.get());
            Handler taken(std::move(node->handler));
            h.swap(taken);
            ex = std::move(node->executor);
            state->on_waiter_cancelled(wake);
        }
        post_completion(std::move(h), ex, boost::asio::error::operation_aborted);
    }
};

template <class Ready>
struct WaitInitiation {
    std::shared_ptr<Waitable> state;
    WaitList* list;
    std::shared_ptr<WaitNode> node;
    Ready ready;

    template <class H>
    void operator()(H&& h) {
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(h);
        Handler handler(std::forward<H>(h));
        auto slot = handler.get_cancellation_slot();
        if (slot.is_connected())
            slot.template emplace<CancelWaiter>(CancelWaiter{state, node});
        {
            Wakeups wake;
            std::lock_guard lock(state->mutex);
            if (!ready(wake)) {
                node->handler.swap(handler);
                node->executor = std::move(ex);
                list->push(node.get());
                return;
            }
        }
        post_completion(std::move(handler), ex, {});
    }
};

// Suspends the calling coroutine until the node is woken (through Wakeups)
// or `ready(Wakeups&)` — evaluated under the state's mutex just before the
// node would be linked — is already true (it may then act, e.g. take a lock,
// and schedule other wake-ups). Throws operation_aborted when the wait is
// cancelled.
template <class Ready>
auto async_wait(std::shared_ptr<Waitable> state, WaitList& list, std::shared_ptr<WaitNode> node, Ready ready) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(ErrorCode)>(
        WaitInitiation<Ready>{std::move(state), &list, std::move(node), std::move(ready)}, boost::asio::use_awaitable);
}

// Throws operation_aborted when the calling coroutine's operation was
// cancelled, e.g. it lost a race started with `||` or its task was aborted.
// Checked before taking an item so that a cancelled waiter never consumes one.
inline void throw_if_cancelled(const boost::asio::cancellation_state& cs) {
    if (cs.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace runtime::detail
