#pragma once
// The log target of this module: its events reach the console and the daily file
// under this name.

#include "logger/logger.hpp"

namespace tarnwick_core::path {
inline constexpr logger::Target kLog{"tarnwick_core::path"};
}  // namespace tarnwick_core::path
