#pragma once
// The log target of this module: its events reach the console and the daily file
// under this name.

#include "logger/logger.hpp"

namespace tarnwick_core::p2p::upnp {
inline constexpr logger::Target kLog{"tarnwick_core::p2p::upnp"};
}  // namespace tarnwick_core::p2p::upnp
