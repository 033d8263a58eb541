#pragma once
// The log target of this module: its events reach the console and the daily file
// under this name.

#include "logger/logger.hpp"

namespace tarnwick_desktop::router {
inline constexpr logger::Target kLog{"tarnwick_desktop::router"};
}  // namespace tarnwick_desktop::router
