#pragma once
// The log target of every daemon operation and record, and of the daemon
// program's start, auto-connect and stop socket.

#include "logger/logger.hpp"

namespace tarnwick {

inline constexpr logger::Target kLog{"tarnwick::daemon"};

}  // namespace tarnwick
