#pragma once
// --udp-offload for overlay-node: which UDP offloads the overlay socket may use
// (for before/after throughput figures).

#include <CLI/CLI.hpp>

#include "tarnwick_core/transport/udp.hpp"

namespace overlay_node {

// Adds --udp-offload {on,off,send,receive} (default on: both where the kernel has them).
void add_udp_offload_option(CLI::App& app);
// The transport options the option asks for.
tarnwick_core::UdpTransport::Options udp_offload_options();

}  // namespace overlay_node
