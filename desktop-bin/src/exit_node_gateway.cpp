/*
 * Finds the IPv4 address of an exit node among the given peers, telling an unknown id apart from a
 * peer without such an address.
 */
#include "tarnwick/daemon/exit_node.hpp"

namespace tarnwick::daemon {

std::expected<boost::asio::ip::address_v4, DaemonError> exit_node_gateway(
    const std::vector<tarnwick_core::config::network::PeerInfo>& peers, tarnwick_identity::id::DeviceID exit_node) {
    // The last record of the id wins.
    const tarnwick_core::config::network::PeerInfo* found = nullptr;
    for (const auto& peer : peers)
        if (peer.id == exit_node)
            found = &peer;
    if (!found)
        return std::unexpected(DaemonError::exit_node_not_found(exit_node));
    // The first IPv4 address in list order is taken; IPv6 ones are passed over.
    for (const auto& address : found->address)
        if (address.is_v4())
            return address.to_v4();
    return std::unexpected(DaemonError::exit_node_no_ip(exit_node));
}

}  // namespace tarnwick::daemon
