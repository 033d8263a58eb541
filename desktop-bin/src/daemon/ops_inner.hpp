// What the network, exit-node and capability operations share.
#pragma once

#include "daemon_inner.hpp"

#include "tarnwick/daemon/log.hpp"
#include "logger/logger.hpp"
#include "tarnwick_desktop/router/netfilter.hpp"

#include <memory>
#include <string>

namespace tarnwick::daemon_ops {

// Stops a network that has already left the State's table: out of the App,
// DEBUG "stop network", its default route cleared (result ignored), the
// network stopped, DEBUG "stop tasks" and an abort for each of its tasks,
// then a wait (bounded) for its packet threads to end.
[[nodiscard]] runtime::Task<Result<void>> stop_network(State& state, NetId id, NetworkEntry entry);

}  // namespace tarnwick::daemon_ops
