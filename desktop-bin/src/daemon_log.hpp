#pragma once
// The log target of every daemon operation and record.

#include "logger/logger.hpp"

namespace tarnwick {

inline constexpr logger::Target kLog{"tarnwick::daemon"};

}  // namespace tarnwick
