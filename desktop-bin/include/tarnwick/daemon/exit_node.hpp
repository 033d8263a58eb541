// Choosing the gateway of an exit node from a network's peer list.
//
// The list is keyed by device id, a later record of an id replacing an earlier
// one; the gateway is the first IPv4 address of the exit node's record, IPv6
// addresses being passed over. No record: ExitNodeNotFound; no IPv4 address:
// ExitNodeNoIP (both carry the exit node's id).
#pragma once

#include "tarnwick/error.hpp"
#include "tarnwick_core/config/network.hpp"
#include "tarnwick_identity/id.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <expected>
#include <vector>

namespace tarnwick::daemon {

[[nodiscard]] std::expected<boost::asio::ip::address_v4, DaemonError> exit_node_gateway(
    const std::vector<tarnwick_core::config::network::PeerInfo>& peers, tarnwick_identity::id::DeviceID exit_node);

}  // namespace tarnwick::daemon
