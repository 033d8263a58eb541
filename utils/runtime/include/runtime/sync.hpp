// Asynchronous locks for state whose holder may wait while holding it.
//
// AsyncMutex: lock() waits (the task suspends, the thread does not), try_lock()
// does not. AsyncRwLock<T>: many readers or one writer over a value of T
// (AsyncRwLock<> guards nothing but itself). Waiters are served in FIFO order
// and a waiting writer holds back later readers, so try_read() fails while a
// writer holds the lock or waits for it. The `_first` forms wait only for the
// holder and for earlier `_first` waiters: they go ahead of everyone else in
// the queue (for a caller whose turn must not depend on how many others
// queued). Guards release on destruction; a waiter that is cancelled before
// it got the lock takes nothing.
//
// Short critical sections that never wait should use std::mutex instead.
#pragma once

#include "runtime/detail/handle.hpp"
#include "runtime/task.hpp"

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace runtime {

namespace detail {

struct MutexState final : Waitable {
    bool locked = false;
    WaitList waiters;
};

// Hands the lock straight to the first waiter, or frees it.
struct MutexUnlock {
    static void on_release(MutexState& st);
};

struct RwState : Waitable {
    static constexpr int kRead = 0;
    static constexpr int kWrite = 1;

    std::size_t readers = 0;
    bool writer = false;
    WaitList waiters;  // kind: kRead / kWrite

    // Lets in the waiters at the head of the queue that can enter now.
    void grant(Wakeups& wake);
    void on_waiter_cancelled(Wakeups& wake) override { grant(wake); }
};

template <class T>
struct RwStateWith final : RwState {
    template <class... A>
    explicit RwStateWith(A&&... a) : value(std::forward<A>(a)...) {}
    T value;
};

template <>
struct RwStateWith<void> final : RwState {};

bool rw_try_acquire(RwState& st, bool write);
Task<void> rw_acquire(std::shared_ptr<RwState> st, bool write, bool first = false);
void rw_release(RwState& st, bool write);
std::size_t rw_waiting(RwState& st);
std::size_t count_waiters(const WaitList& list);

template <bool Write>
struct RwUnlock {
    static void on_release(RwState& st) { rw_release(st, Write); }
};

}  // namespace detail

class AsyncMutex {
public:
    // Holds the lock until destroyed (or unlock()).
    class Guard {
    public:
        Guard() = default;
        explicit Guard(std::shared_ptr<detail::MutexState> st) : st_(std::move(st)) {}

        bool owns_lock() const { return static_cast<bool>(st_); }
        void unlock() { st_.reset(); }

    private:
        detail::UniqueRef<detail::MutexState, detail::MutexUnlock> st_;
    };

    AsyncMutex() : st_(std::make_shared<detail::MutexState>()) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<Guard> lock() const { return lock_as(false); }
    // Ahead of every waiter that did not ask to go first.
    Task<Guard> lock_first() const { return lock_as(true); }
    std::optional<Guard> try_lock() const;
    // The tasks waiting for the lock now (tests and diagnostics).
    std::size_t waiting() const;

private:
    Task<Guard> lock_as(bool first) const;

    std::shared_ptr<detail::MutexState> st_;
};

template <class T = void>
class AsyncRwLock {
    using State = detail::RwStateWith<T>;
    using Ref = std::add_lvalue_reference_t<T>;
    using ConstRef = std::add_lvalue_reference_t<std::add_const_t<T>>;

public:
    class ReadGuard {
    public:
        ReadGuard() = default;
        explicit ReadGuard(std::shared_ptr<State> st) : st_(std::move(st)) {}

        ConstRef operator*() const requires(!std::is_void_v<T>) { return st_->value; }
        const T* operator->() const requires(!std::is_void_v<T>) { return &st_->value; }
        bool owns_lock() const { return static_cast<bool>(st_); }
        void unlock() { st_.reset(); }

    private:
        detail::UniqueRef<State, detail::RwUnlock<false>> st_;
    };

    class WriteGuard {
    public:
        WriteGuard() = default;
        explicit WriteGuard(std::shared_ptr<State> st) : st_(std::move(st)) {}

        Ref operator*() const requires(!std::is_void_v<T>) { return st_->value; }
        T* operator->() const requires(!std::is_void_v<T>) { return &st_->value; }
        bool owns_lock() const { return static_cast<bool>(st_); }
        void unlock() { st_.reset(); }

    private:
        detail::UniqueRef<State, detail::RwUnlock<true>> st_;
    };

    template <class... A>
    requires std::is_constructible_v<State, A...>
    explicit AsyncRwLock(A&&... a) : st_(std::make_shared<State>(std::forward<A>(a)...)) {}
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    Task<ReadGuard> read() const {
        auto st = st_;
        co_await detail::rw_acquire(st, false);
        co_return ReadGuard(std::move(st));
    }

    // Ahead of every waiter that did not ask to go first.
    Task<ReadGuard> read_first() const {
        auto st = st_;
        co_await detail::rw_acquire(st, false, true);
        co_return ReadGuard(std::move(st));
    }

    std::optional<ReadGuard> try_read() const {
        if (!detail::rw_try_acquire(*st_, false))
            return std::nullopt;
        return ReadGuard(st_);
    }

    Task<WriteGuard> write() const {
        auto st = st_;
        co_await detail::rw_acquire(st, true);
        co_return WriteGuard(std::move(st));
    }

    // Ahead of every waiter that did not ask to go first.
    Task<WriteGuard> write_first() const {
        auto st = st_;
        co_await detail::rw_acquire(st, true, true);
        co_return WriteGuard(std::move(st));
    }

    std::optional<WriteGuard> try_write() const {
        if (!detail::rw_try_acquire(*st_, true))
            return std::nullopt;
        return WriteGuard(st_);
    }

    // The tasks waiting for the lock now (tests and diagnostics: the count
    // may change as soon as it is read).
    std::size_t waiting() const { return detail::rw_waiting(*st_); }

private:
    std::shared_ptr<State> st_;
};

}  // namespace runtime
