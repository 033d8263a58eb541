/*
 * Keeps the relay's latency and loss figures as three gauge families in the global metrics
 * registry. The first call of an accessor registers its family and holds it in a function-local
 * static; later calls return the same reference. The per-relay and per-group functions turn ids
 * and an endpoint into label values and ask the family for a gauge, or hand back a detached one if
 * the family gives none.
 */
#include "tarnwick_core/orb/metrics.hpp"

#include <string>

#include <fmt/format.h>

namespace tarnwick_core::orb {

namespace {

// Registration of these constant names cannot fail unless another module took
// a name with other labels; the relay then keeps working on family-less gauges.
metrics::GaugeFamily register_gauges(std::string_view name, std::string_view help, std::vector<std::string> labels) {
    auto family = metrics::Registry::global().gauge_family(name, help, labels);
    if (family)
        return *family;
    // Static because the returned family must not outlive its registry; families that fail to
    // register globally share this one.
    static metrics::Registry fallback;
    return fallback.gauge_family(name, help, std::move(labels)).value();
}

metrics::Gauge gauge_or_detached(const metrics::GaugeFamily& family, const metrics::LabelValues& values) {
    auto g = family.with(values);
    return g ? *g : metrics::Gauge::detached();
}

}  // namespace

metrics::GaugeFamily& METRIC_NODE_LATENCY() {
    static metrics::GaugeFamily family =
        register_gauges("orb_node_latency", "Latency of orb node latency", {"orb", "group", "endpoint"});
    return family;
}

metrics::GaugeFamily& METRIC_GROUP_LATENCY() {
    static metrics::GaugeFamily family =
        register_gauges("orb_group_latency", "Latency of orb group latency", {"group"});
    return family;
}

metrics::GaugeFamily& METRIC_NODE_LOSS_RATE() {
    static metrics::GaugeFamily family =
        register_gauges("orb_node_loss_rate", "Latency of orb node latency", {"orb", "group", "endpoint"});
    return family;
}

metrics::Gauge node_latency_gauge(std::uint32_t orb, std::uint32_t group, const config::SocketAddr& endpoint) {
    // Values are positional and must follow the order orb, group, endpoint used at registration.
    return gauge_or_detached(METRIC_NODE_LATENCY(),
                             {fmt::format("{}", orb), fmt::format("{}", group), config::to_string(endpoint)});
}

metrics::Gauge node_loss_rate_gauge(std::uint32_t orb, std::uint32_t group, const config::SocketAddr& endpoint) {
    return gauge_or_detached(METRIC_NODE_LOSS_RATE(),
                             {fmt::format("{}", orb), fmt::format("{}", group), config::to_string(endpoint)});
}

metrics::Gauge group_latency_gauge(std::uint32_t group) {
    return gauge_or_detached(METRIC_GROUP_LATENCY(), {fmt::format("{}", group)});
}

}  // namespace tarnwick_core::orb
