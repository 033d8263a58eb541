#pragma once
// The "status" views. Bare "status" prints a summary of the daemon's state;
// "status orb", "status p2p [-d]" and "status networks" print the relay
// groups, the direct links, and the paths of each connected network. Each
// view fetches everything first, then prints to standard output.
//
// The dump_* functions and style_lat give the views' text; `colour` says
// whether styles are written (the program passes stdout_colours()). Widths
// count visible columns, never escape sequences. Text from the daemon that is
// not an id or an address record (addresses, routes) has control characters
// escaped.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tarnwick_cli/client.hpp"
#include "tarnwick_cli/command_tree.hpp"
#include "tarnwick_cli/error.hpp"

namespace tarnwick_cli {

using tarnwick_records::OrbGroupStatus;
using tarnwick_records::P2PInfo;
using tarnwick_records::daemon::DaemonStatus;

// The latency cell: green below 51, yellow to 100, magenta above, then padded
// to 5 visible columns (longer numbers are neither padded nor cut).
std::string style_lat(std::uint32_t latency, bool colour);

// The bare view of a status record ("NotLogin", or "Running ..." with the
// super layer and the connected networks).
std::string dump_bare_status(const DaemonStatus& status, bool colour);
// Relay groups by id, each with its relays in the order received.
std::string dump_orb_status(const std::vector<OrbGroupStatus>& groups, bool colour);
// One line per peer in id order, with its check pairs when `detail` is set.
std::string dump_p2p_status(const DaemonStatus& status, const std::map<DeviceID, P2PInfo>& peers, bool detail,
                            bool colour);
// Each connected network with the path to each of its peers.
std::string dump_network_status(const DaemonStatus& status, const std::vector<OrbGroupStatus>& groups,
                                const std::map<DeviceID, P2PInfo>& peers, bool colour);

// Bare "status": "Stopped" when nothing listens on the API port; any other
// failure to get the status is an error.
[[nodiscard]] Result<> show_status(TarnwickClient& client);
// "status" with a subcommand: the first failing fetch ends it, nothing printed.
[[nodiscard]] Result<> dump_status(TarnwickClient& client, const StatusCommand& command);

}  // namespace tarnwick_cli
