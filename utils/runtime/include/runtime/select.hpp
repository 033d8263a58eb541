// Waiting on whichever of several sources is ready first.
//
// runtime::select(a, b, c) waits until at least one source can be taken from
// without waiting and gives its index; when several are ready it checks them
// in cyclic order from a randomly chosen start, so none starves. It takes
// nothing itself: the caller then takes from the chosen source (recv(),
// tick(), changed(), ...), which completes at once unless another consumer of
// the same queue was quicker — so loop around select. Sources: Receiver,
// BroadcastReceiver, WatchReceiver, OneshotReceiver, Interval, Deadline, or
// anything with `bool is_ready() const` and `Task<void> ready() const`.
//
//   for (;;) {
//     const std::size_t which = co_await runtime::select(rx, interval, bus_rx);
//     if (which == 0) { auto item = co_await rx.recv(); ... }
//     ...
//   }
//
// Asio's awaitable operators are re-exported for simple races
// (`using namespace runtime::operators;` then `auto r = co_await std::move(race);`
// with `auto race = rx.recv() || runtime::sleep(d);`). Such a race may hold at
// most ONE branch that takes something (recv, tick, lock): on a spawned task's
// strand that branch takes nothing when it loses to a timer, ready() or
// join(). Two taking branches can both take when both are ready at once, and
// the loser's item is then gone: wait on several queues with select(). A
// send() is not such a branch: it may have queued its value although the
// timer won; give a send a deadline with Sender::send_until() instead.
#pragma once

#include "runtime/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <random>

namespace runtime {

namespace operators {
using namespace boost::asio::experimental::awaitable_operators;
}

template <class S>
concept Selectable = requires(const S& s) {
    { s.is_ready() } -> std::convertible_to<bool>;
    { s.ready() } -> std::same_as<Task<void>>;
};

namespace detail {

inline std::size_t random_start(std::size_t n) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace detail

template <Selectable... S>
Task<std::size_t> select(const S&... sources) {
    using namespace boost::asio::experimental::awaitable_operators;
    constexpr std::size_t n = sizeof...(S);
    static_assert(n > 0, "select needs at least one source");
    for (;;) {
        const std::array<bool, n> ready{static_cast<bool>(sources.is_ready())...};
        const std::size_t start = detail::random_start(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t k = (start + i) % n;
            if (ready[k])
                co_return k;
        }
        auto any = (... || sources.ready());
        co_await std::move(any);
    }
}

}  // namespace runtime
