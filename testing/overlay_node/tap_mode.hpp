#pragma once
// overlay-node's TAP mode: the joined network gets its TAP device (named by the
// network id, the core's MAC for the network, MTU 1350) with the overlay address
// given on the command line, the host-side packet pipeline and the listener, so
// that ordinary programs (ping, iperf3, sockets) in the node's namespace reach
// the other nodes' overlay addresses.

#include <chrono>
#include <string>

#include "tarnwick_core/network.hpp"

namespace overlay_node {

// Brings the device up, then serves until SIGTERM or SIGINT, the end of
// standard input, or `deadline`. Returns the exit status (0, or 1 when the
// device or the pipeline could not be set up, 2 for a malformed address).
int run_tap_mode(const tarnwick_core::network::Network& net, const std::string& address,
                 std::chrono::steady_clock::time_point deadline);

}  // namespace overlay_node
