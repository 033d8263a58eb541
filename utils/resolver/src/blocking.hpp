#pragma once
// Runs one blocking lookup on its own thread and lets the calling task wait for
// it. The thread ends by itself within the lookup's attempts and timeouts; an
// aborted caller leaves it to finish and its answer is dropped.

#include <functional>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <runtime/oneshot.hpp>
#include <runtime/remote.hpp>

#include "resolver/resolver.hpp"

namespace resolver::detail {

// The answer is handed over on the runtime through a Remote: the thread may
// finish after the caller, and even its runtime, has gone, and must then touch
// nothing of them (a send from this thread would wake the caller's executor).
inline runtime::Task<LookupResult> run_blocking(std::function<LookupResult()> work) {
    auto [tx, rx] = runtime::oneshot<LookupResult>();
    const runtime::Executor ex = co_await boost::asio::this_coro::executor;
    std::thread([work = std::move(work), tx = std::move(tx), remote = runtime::remote(ex)]() mutable {
        LookupResult answer = work();
        (void)remote.post([tx = std::move(tx), answer = std::move(answer)]() mutable { tx.send(std::move(answer)); });
    }).detach();
    auto r = co_await rx.recv();
    if (!r)
        co_return std::unexpected(Error::Failed);
    co_return std::move(*r);
}

// The name as an address literal, when it is one.
std::optional<IpAddr> literal(const std::string& name);

}  // namespace resolver::detail
