#pragma once
// The log target of the local API's server and routes.

#include "logger/logger.hpp"

namespace tarnwick::api {

inline constexpr logger::Target kLog{"tarnwick::api"};

}  // namespace tarnwick::api
