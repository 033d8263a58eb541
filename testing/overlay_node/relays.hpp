#pragma once
// overlay-node's paths: direct links given by hand, relays, the peers' relay
// status, overrides and the path table printout. The path worker computes every
// path; this file only feeds it what a control plane and the connectivity
// agents would.
//
// Configuration (all optional, beside "network" and "peers"):
//   peers[i].endpoint     a fixed direct link: the peer's agent reports
//                         Connected at that address (1 ms); without it the
//                         peer is reachable only through relays
//   "relays": {
//     "ping_period_ms": 5000,    the relay ping period (tests shorten it)
//     "groups":    [{"id": 1, "multi_hop": false,
//                    "orbs": [{"id": 11, "endpoints": ["198.18.1.1:7001"]}]}],
//     "latencies": [{"from": 21, "to": 31, "latency": 2}],   between relays, ms
//     "reports":   [{"peer": "<device id>",                   a peer's relay status
//                    "status": [{"id": 1, "latency": 5,
//                                "status": [{"id": 11, "latency": 5, "connected": true}]}]}]}
// Once per ping period the node negotiates the reports against its own
// measurements into the topology's relay options and asks for every peer's path.
//
// Commands on standard input (other lines are frames):
//   paths                      one JSON line: the path table, sorted by target
//   override <id> <PathMeta>   e.g. override 0a0b0c0d0e {"Orb":1}; "none" removes it;
//                              applies at the next computation, which it requests

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/task.hpp"
#include "tarnwick_core/config/client.hpp"
#include "tarnwick_core/config/orb.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_core/orb/orb.hpp"
#include "tarnwick_core/p2p/manager.hpp"
#include "tarnwick_core/tarnwick.hpp"

namespace overlay_node {

using tarnwick_identity::id::DeviceID;

struct RelaySettings {
    std::vector<tarnwick_core::config::orb::OrbGroupConfig> groups;
    tarnwick_core::orb::Latencies latencies;
    std::vector<tarnwick_core::config::client::ClientOrbStatus> reports;
    std::chrono::milliseconds ping_period{5000};
};

// The "relays" object of the configuration file (empty settings without one).
std::expected<RelaySettings, std::string> read_relay_settings(const std::filesystem::path& config);

// A P2P manager whose agents for the listed peers report a working direct link
// at the given address; other peers get agents that never connect.
std::shared_ptr<tarnwick_core::p2p::P2PManager> fixed_links(
    std::unordered_map<DeviceID, tarnwick_core::SocketAddr> links);

// The relay link manager with the settings' ping period, for CoreOptions::topology.orb.
std::shared_ptr<tarnwick_core::orb::OrbRelay> make_relay(
    runtime::Executor executor, std::shared_ptr<const tarnwick_identity::Identity> identity,
    std::shared_ptr<tarnwick_core::transport::DatagramSocket> socket, const RelaySettings& settings);

// Hands the relay configuration to the relay link manager and starts the
// per-period negotiation among the network's tasks.
void start_relays(const tarnwick_core::tarnwick::Tarnwick& core, const tarnwick_core::network::Network& net,
                  const RelaySettings& settings, std::vector<DeviceID> peers);

// Runs a command line; false when the line is not a command.
bool handle_command(const std::string& line, const tarnwick_core::network::Network& net);

}  // namespace overlay_node
