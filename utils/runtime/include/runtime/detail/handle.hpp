// Handles on a primitive's shared state, so that each sender, receiver or
// guard class says only what happens when it lets go.
//
// CountedRef<State, &State::count, OnLast>: a copyable handle that counts its
// live copies in `State::count`, under the state's mutex. When the last copy
// goes, `OnLast::on_last(State&, Wakeups&)` runs with the mutex held; it may
// give back what must be destroyed outside the mutex (e.g. the items of a
// queue nobody can receive any more), which is dropped after the handle has
// let go of the state.
//
// UniqueRef<State, Release>: a move-only handle that calls
// `Release::on_release(State&)` (without the mutex held) exactly once, when
// it is destroyed, assigned over or reset().
#pragma once

#include "runtime/detail/wait.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace runtime::detail {

// Constructor tag: the caller already holds the state's mutex.
struct MutexHeld {};

// OnLast hooks.
struct NothingOnLast {
    static void on_last(auto&, Wakeups&) {}
};
struct WakeAllWaiters {
    static void on_last(auto& st, Wakeups& wake) { wake.wake_all(st.waiters); }
};

template <class State, std::size_t State::*Count, class OnLast = NothingOnLast>
class CountedRef {
public:
    CountedRef() = default;
    explicit CountedRef(std::shared_ptr<State> st) : st_(std::move(st)) { attach(); }
    CountedRef(std::shared_ptr<State> st, MutexHeld) : st_(std::move(st)) { ++count(); }
    CountedRef(const CountedRef& o) : st_(o.st_) { attach(); }
    CountedRef(CountedRef&& o) noexcept : st_(std::move(o.st_)) {}
    CountedRef& operator=(CountedRef o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~CountedRef() { release(); }

    explicit operator bool() const { return st_ != nullptr; }
    State* operator->() const { return st_.get(); }
    State& operator*() const { return *st_; }
    // The state itself, for coroutines that keep it alive without counting.
    const std::shared_ptr<State>& shared() const { return st_; }

private:
    using Hooked = decltype(OnLast::on_last(std::declval<State&>(), std::declval<Wakeups&>()));
    struct Nothing {};
    using Leftovers = std::conditional_t<std::is_void_v<Hooked>, Nothing, Hooked>;

    std::size_t& count() const { return (*st_).*Count; }

    void attach() {
        if (!st_)
            return;
        std::lock_guard lock(st_->mutex);
        ++count();
    }

    void release() {
        if (!st_)
            return;
        Leftovers dropped{};  // destroyed last, outside the mutex
        {
            Wakeups wake;
            std::lock_guard lock(st_->mutex);
            if (--count() == 0)
                dropped = last_out(wake);
        }
        st_.reset();
    }

    Leftovers last_out(Wakeups& wake) {
        if constexpr (std::is_void_v<Hooked>) {
            OnLast::on_last(*st_, wake);
            return {};
        } else {
            return OnLast::on_last(*st_, wake);
        }
    }

    std::shared_ptr<State> st_;
};

template <class State, class Release>
class UniqueRef {
public:
    UniqueRef() = default;
    explicit UniqueRef(std::shared_ptr<State> st) : st_(std::move(st)) {}
    UniqueRef(UniqueRef&&) noexcept = default;
    UniqueRef& operator=(UniqueRef&& o) noexcept {
        if (this != &o) {
            reset();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~UniqueRef() { reset(); }

    explicit operator bool() const { return st_ != nullptr; }
    State* operator->() const { return st_.get(); }
    State& operator*() const { return *st_; }
    const std::shared_ptr<State>& shared() const { return st_; }

    // Lets go now (no-op when already empty).
    void reset() {
        if (!st_)
            return;
        Release::on_release(*st_);
        st_.reset();
    }

private:
    std::shared_ptr<State> st_;
};

}  // namespace runtime::detail
