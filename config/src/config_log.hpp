#pragma once
// The log target of this module: its events reach the console and the daily file
// under this name.

#include "logger/logger.hpp"

namespace tarnwick_config {
inline constexpr logger::Target kLog{"tarnwick_config"};
}  // namespace tarnwick_config
