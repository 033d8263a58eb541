#pragma once
// tarnwick_core::config: configuration records, provider interfaces and their error.

#include "tarnwick_core/config/client.hpp"
#include "tarnwick_core/config/error.hpp"
#include "tarnwick_core/config/ip.hpp"
#include "tarnwick_core/config/network.hpp"
#include "tarnwick_core/config/orb.hpp"
#include "tarnwick_core/config/provider.hpp"
