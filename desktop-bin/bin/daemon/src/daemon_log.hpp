#pragma once
// The log target of the daemon program's start, auto-connect and stop socket.

#include "logger/logger.hpp"

namespace tarnwick::daemon {

inline constexpr logger::Target kLog{"tarnwick::daemon"};

}  // namespace tarnwick::daemon
