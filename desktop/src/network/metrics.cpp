/*
 * Makes the tx and rx byte counters of one network, either as registry counters labelled with the
 * network's id or as a detached pair.
 */
#include "tarnwick_desktop/network/metrics.hpp"

namespace tarnwick_desktop::network {

std::expected<std::shared_ptr<Metrics>, metrics::Error> Metrics::for_network(const tarnwick_protocol::NetId& id) {
    auto& registry = metrics::Registry::global();
    auto tx = registry.counter_family("network_tx_bytes", "Number of network send bytes", {"network"});
    if (!tx)
        return std::unexpected(tx.error());
    auto rx = registry.counter_family("network_rx_bytes", "Number of network receive bytes", {"network"});
    if (!rx)
        return std::unexpected(rx.error());
    const std::string label = id.to_string();
    auto tx_child = tx->with({label});
    if (!tx_child)
        return std::unexpected(tx_child.error());
    auto rx_child = rx->with({label});
    if (!rx_child)
        return std::unexpected(rx_child.error());
    // Reached only when both families and both children were obtained; an earlier failure returns
    // its error, so a caller never gets one counter without the other.
    return std::make_shared<Metrics>(Metrics{*tx_child, *rx_child});
}

std::shared_ptr<Metrics> Metrics::detached() {
    return std::make_shared<Metrics>(Metrics{metrics::Counter::detached(), metrics::Counter::detached()});
}

}  // namespace tarnwick_desktop::network
