#pragma once
// overlay-node's TAP mode: the host's application object has brought the
// network up on its TAP device (named by the network id, the core's MAC for the
// network, MTU 1350, the overlay address given on the command line, the packet
// pipeline and the listener), so that ordinary programs (ping, iperf3, sockets)
// in the node's namespace reach the other nodes' overlay addresses.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tarnwick_core/config/ip.hpp"
#include "runtime/task.hpp"
#include "tarnwick_desktop/app.hpp"

namespace overlay_node {

// "a.b.c.d/len" with len 0 to 32.
std::optional<tarnwick_core::config::IpNetwork> parse_tap_address(const std::string& text);

// Logs "tap device up", serves until SIGTERM or SIGINT, the end of standard
// input, or `deadline`, then takes the network down and waits for its packet
// threads; logs the network's byte counters ("tap counters", fields tx_bytes
// and rx_bytes). Returns the exit status (0).
int run_tap_mode(runtime::Runtime& rt, const tarnwick_desktop::app::App& app,
                 std::shared_ptr<tarnwick_desktop::network::DesktopNetwork> network,
                 std::chrono::steady_clock::time_point deadline);

}  // namespace overlay_node
