#pragma once
// The log target of each part of this module: its events reach the console and the daily file
// under this name.

#include "logger/logger.hpp"

namespace tarnwick_desktop::app {
inline constexpr logger::Target kLog{"tarnwick_desktop::app"};
}  // namespace tarnwick_desktop::app

namespace tarnwick_desktop::network {
inline constexpr logger::Target kLog{"tarnwick_desktop::network"};
}  // namespace tarnwick_desktop::network

namespace tarnwick_desktop::network::linux {
inline constexpr logger::Target kLog{"tarnwick_desktop::network::linux"};
}  // namespace tarnwick_desktop::network::linux

namespace tarnwick_desktop::route_table {
inline constexpr logger::Target kLog{"tarnwick_desktop::route_table"};
}  // namespace tarnwick_desktop::route_table
