#pragma once
// The relay metrics: three gauge families in the process-wide registry, each
// registered on first use. Label values are the decimal orb and group ids and
// the endpoint address ("1.2.3.4:5", "[fd00::1]:5"). A gauge keeps its last
// value when its endpoint, orb or group goes away.

#include <cstdint>

#include "metrics/metrics.hpp"
#include "tarnwick_core/config/ip.hpp"

namespace tarnwick_core::orb {

// orb_node_latency {orb, group, endpoint}: the endpoint tracker's latency, ms.
metrics::GaugeFamily& METRIC_NODE_LATENCY();
// orb_group_latency {group}: the group's latency, ms.
metrics::GaugeFamily& METRIC_GROUP_LATENCY();
// orb_node_loss_rate {orb, group, endpoint}: the endpoint tracker's loss rate, 0..1.
metrics::GaugeFamily& METRIC_NODE_LOSS_RATE();

metrics::Gauge node_latency_gauge(std::uint32_t orb, std::uint32_t group, const config::SocketAddr& endpoint);
metrics::Gauge node_loss_rate_gauge(std::uint32_t orb, std::uint32_t group, const config::SocketAddr& endpoint);
metrics::Gauge group_latency_gauge(std::uint32_t group);

}  // namespace tarnwick_core::orb
