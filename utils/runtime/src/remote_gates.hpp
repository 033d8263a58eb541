// What the runtime's stop needs of the Remotes made from its executors.
#pragma once

#include <boost/asio/execution_context.hpp>

#include <chrono>

namespace runtime::detail {

// Waits until no Remote made from `ctx`'s executors is left (each one a
// library callback still to come), or `deadline` passes. True when none is left.
bool wait_remotes_released(boost::asio::execution_context& ctx, std::chrono::steady_clock::time_point deadline);

}  // namespace runtime::detail
