#pragma once
// The log target of this module: its events reach the console and the daily file
// under this name.

#include "logger/logger.hpp"

namespace os::route::linux {
inline constexpr logger::Target kLog{"os::route::linux"};
}  // namespace os::route::linux
