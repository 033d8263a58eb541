#pragma once
// Runs one blocking lookup on its own thread and lets the calling task wait for
// it. The thread ends by itself within the lookup's attempts and timeouts; an
// aborted caller leaves it to finish and its answer is dropped.

#include <functional>

#include <runtime/own_thread.hpp>

#include "resolver/resolver.hpp"

namespace resolver::detail {

inline runtime::Task<LookupResult> run_blocking(std::function<LookupResult()> work) {
    auto r = co_await runtime::run_on_own_thread(std::move(work));
    if (!r)
        co_return std::unexpected(Error::Failed);
    co_return std::move(*r);
}

// The name as an address literal, when it is one.
std::optional<IpAddr> literal(const std::string& name);

}  // namespace resolver::detail
