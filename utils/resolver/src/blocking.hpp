#pragma once
// Runs one blocking lookup on its own thread and lets the calling task wait for
// it. The thread ends by itself within the lookup's attempts and timeouts; an
// aborted caller leaves it to finish and its answer is dropped.

#include <functional>
#include <thread>

#include <runtime/oneshot.hpp>

#include "resolver/resolver.hpp"

namespace resolver::detail {

inline runtime::Task<LookupResult> run_blocking(std::function<LookupResult()> work) {
    auto [tx, rx] = runtime::oneshot<LookupResult>();
    std::thread([work = std::move(work), tx = std::move(tx)]() mutable { tx.send(work()); }).detach();
    auto r = co_await rx.recv();
    if (!r)
        co_return std::unexpected(Error::Failed);
    co_return std::move(*r);
}

// The name as an address literal, when it is one.
std::optional<IpAddr> literal(const std::string& name);

}  // namespace resolver::detail
