#pragma once
// The log target of this module: its events reach the console and the daily file
// under this name.

#include "logger/logger.hpp"

namespace tarnwick_identity {
inline constexpr logger::Target kLog{"tarnwick_identity"};
}  // namespace tarnwick_identity
