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
// the stdin command "upload": asks the candidate upload for a pass now (as the
// control plane's trigger would; otherwise it runs every 60 s), and "uploads":
// prints one line, {"uploads": [[{"address":
// "ADDR:PORT", "type": "Host|PeerReflexive|ServerReflexive|Relayed"}, ...], ...]},
// the candidate lists the node uploaded to its (in-memory) control plane, oldest
// first;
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
#include "tarnwick_testing/providers.hpp"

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

// Handles the "upload" and "uploads" commands (true) or leaves the line to others (false).
bool handle_p2p_command(const std::string& line, const tarnwick_testing::FakeConfigr& configr,
                        const tarnwick_core::topology::Topology& topology);

// The --p2p-status printer (polls every 100 ms); an empty handle without --p2p-status.
runtime::TaskHandle start_p2p_status(const P2POptions& o, const tarnwick_core::topology::Topology& topology);

}  // namespace overlay_node
