// Blocking work (a program run, a lookup) on a thread of its own, awaited by a
// task without blocking a runtime thread.
#pragma once

#include "runtime/oneshot.hpp"
#include "runtime/remote.hpp"
#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace runtime {

// Runs `op` on a thread of its own and completes with its result; an exception
// `op` throws is rethrown here. An aborted waiter leaves the thread to finish
// and its result is dropped. None when the result never came (the runtime
// stopped first).
//
// The result is handed over on the runtime through a Remote: the thread may
// finish after the waiting task, and even its runtime, has gone, and must then
// touch nothing of them (a send from the thread would wake the waiter's
// executor, whose runtime may already be destroyed).
template <class F>
Task<std::optional<std::invoke_result_t<F&>>> run_on_own_thread(F op) {
    using R = std::invoke_result_t<F&>;
    using Outcome = std::variant<R, std::exception_ptr>;
    auto channel = oneshot<Outcome>();
    const Executor ex = co_await boost::asio::this_coro::executor;
    std::thread([op = std::move(op), tx = std::move(channel.first), remote = runtime::remote(ex)]() mutable {
        std::optional<Outcome> outcome;
        try {
            outcome.emplace(std::in_place_index<0>, op());
        } catch (...) {
            outcome.emplace(std::in_place_index<1>, std::current_exception());
        }
        (void)remote.post([tx = std::move(tx), outcome = std::move(*outcome)]() mutable {
            tx.send(std::move(outcome));
        });
    }).detach();
    std::optional<Outcome> got = co_await channel.second.recv();
    if (!got)
        co_return std::nullopt;
    if (got->index() == 1)
        std::rethrow_exception(std::get<1>(*got));
    co_return std::optional<R>(std::in_place, std::move(std::get<0>(*got)));
}

}  // namespace runtime
