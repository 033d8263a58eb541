#pragma once
// overlay-node's P2P side:
//   --p2p-server ADDR:PORT  a P2P server the node's manager probes (addresses
//                           only; the node never resolves a name); without it
//                           the node probes no server
//   --upnp                  search for UPnP gateways (off by default)
//   --p2p-status            print, on standard output, a line whenever a peer's
//                           agent changes state or endpoint and whenever the
//                           node's server-reflexive candidates change:
//                             "p2p peer <id> <Failed|Connected|Running> <endpoint or ->"
//                             "p2p local <address> ServerReflexive"
// and the optional "candidates" of a peer in the configuration file: a list of
// "ADDR:PORT" texts, handed to the peer's agent as server-reflexive candidates
// (what the control plane would relay from the peer's upload).

#include <expected>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "runtime/task.hpp"
#include "tarnwick_core/config/client.hpp"
#include "tarnwick_core/p2p/manager.hpp"
#include "tarnwick_core/topology.hpp"

namespace overlay_node {

struct P2POptions {
    std::vector<std::string> servers;  // ADDR:PORT each
    bool upnp = false;
    bool status = false;
};

void add_p2p_options(CLI::App& app, P2POptions& o);

// The manager's settings, or the text of a bad option.
[[nodiscard]] std::expected<tarnwick_core::p2p::ManagerSettings, std::string> p2p_settings(const P2POptions& o);

// A configured peer's "candidates" (none when absent), or the text of a bad entry.
[[nodiscard]] std::expected<std::vector<tarnwick_core::config::client::Candidate>, std::string> peer_candidates(
    const nlohmann::json& peer);

// The --p2p-status printer (polls every 100 ms); an empty handle without --p2p-status.
runtime::TaskHandle start_p2p_status(const P2POptions& o, const tarnwick_core::topology::Topology& topology);

}  // namespace overlay_node
