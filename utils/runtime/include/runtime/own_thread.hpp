// Blocking work (a program run, a lookup) on a thread of its own, awaited by a
// task without blocking a runtime thread.
#pragma once

#include "runtime/oneshot.hpp"
#include "runtime/remote.hpp"
#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace runtime {

// Runs `op` on a thread of its own and completes with its result; an exception
// `op` throws is rethrown here. None when the result never came (the runtime
// stopped first).
//
// An aborted waiter leaves the thread to finish, and its result is dropped there:
// the waiter takes back the Remote it lent the thread as it goes, so that a call
// that blocks on and on (a system name lookup, which nothing can interrupt) holds
// neither its waiting task nor the runtime's stop, which waits for every Remote.
//
// The result is handed over on the runtime through that Remote: the thread may
// finish after the waiting task, and even its runtime, has gone, and must then
// touch nothing of them (a send from the thread would wake the waiter's
// executor, whose runtime may already be destroyed).
template <class F>
Task<std::optional<std::invoke_result_t<F&>>> run_on_own_thread(F op) {
    using R = std::invoke_result_t<F&>;
    using Outcome = std::variant<R, std::exception_ptr>;
    // What the thread hands its outcome to while the waiter is there.
    struct Handoff {
        std::mutex mutex;
        std::optional<Remote> remote;
        std::optional<OneshotSender<Outcome>> tx;
    };
    // Takes the Remote and the sender back when the waiter goes, however it goes.
    struct Withdraw {
        std::shared_ptr<Handoff> handoff;
        ~Withdraw() {
            std::optional<Remote> remote;
            std::optional<OneshotSender<Outcome>> tx;
            std::lock_guard lock(handoff->mutex);
            remote.swap(handoff->remote);
            tx.swap(handoff->tx);
        }
    };
    auto channel = oneshot<Outcome>();
    const Executor ex = co_await boost::asio::this_coro::executor;
    auto handoff = std::make_shared<Handoff>();
    handoff->remote.emplace(runtime::remote(ex));
    handoff->tx.emplace(std::move(channel.first));
    const Withdraw withdraw{handoff};
    std::thread([op = std::move(op), handoff]() mutable {
        std::optional<Outcome> outcome;
        try {
            outcome.emplace(std::in_place_index<0>, op());
        } catch (...) {
            outcome.emplace(std::in_place_index<1>, std::current_exception());
        }
        std::unique_lock lock(handoff->mutex);
        if (!handoff->remote)
            return;  // nobody waits: the outcome goes here, and nothing of the runtime is touched
        Remote remote = std::move(*handoff->remote);
        handoff->remote.reset();
        OneshotSender<Outcome> tx = std::move(*handoff->tx);
        handoff->tx.reset();
        lock.unlock();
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
