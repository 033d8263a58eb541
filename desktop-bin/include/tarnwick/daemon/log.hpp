#pragma once
// The log target of every daemon operation and record, and of the daemon
// program's start, auto-connect and stop socket.

#include "logger/logger.hpp"

namespace tarnwick {

inline constexpr logger::Target kLog{"tarnwick::daemon"};

// An operation's span (logger::Span with kLog) is held for the whole
// operation: operations run in tasks with a crash-reporting hub of their own
// (API requests, the stop socket, the start-up's auto connect), where a span
// follows the task across its waits.

}  // namespace tarnwick
