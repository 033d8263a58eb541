#pragma once
// The log target of this module: its events reach the console and the daily file
// under this name.

#include "logger/logger.hpp"

namespace tarnwick_core::network {
inline constexpr logger::Target kLog{"tarnwick_core::network"};
}  // namespace tarnwick_core::network
