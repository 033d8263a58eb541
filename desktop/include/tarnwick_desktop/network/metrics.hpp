#pragma once
// Metrics: the traffic counters of one network on this host, children (label
// "network" = the network id in 8 lowercase hex digits) of two counter vectors
// of the process's default registry:
//   network_tx_bytes  the frame bytes of every TAP read (the 10-byte virtio-net
//                     header not included; a read too short to hold it adds nothing)
//   network_rx_bytes  the frame bytes the listener wrote to the TAP device
// Shared by the packet pipeline and the listener; adding never locks.

#include <expected>
#include <memory>

#include "metrics/metrics.hpp"
#include "tarnwick_protocol/net_id.hpp"

namespace tarnwick_desktop::network {

struct Metrics {
    metrics::Counter tx_bytes;
    metrics::Counter rx_bytes;

    // The two children for `id`, registering the vectors on first use.
    [[nodiscard]] static std::expected<std::shared_ptr<Metrics>, metrics::Error> for_network(
        const tarnwick_protocol::NetId& id);
    // Counters outside any registry (tests, test programs).
    static std::shared_ptr<Metrics> detached();
};

}  // namespace tarnwick_desktop::network
