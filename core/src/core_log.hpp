#pragma once
// The log target of this module: its events reach the console and the daily file
// under this name.

#include "logger/logger.hpp"

namespace tarnwick_core {
inline constexpr logger::Target kLog{"tarnwick_core"};
}  // namespace tarnwick_core
