#pragma once
// The topology's process-wide event buses (tarnwick_core::topology). Each is an
// events::Bus of 16 slots, created on first use and never destroyed:
//
//   ORB_STATUS      lists of ClientOrbStatus: peers' relay reports from the
//                   control plane, after negotiation;
//   ORB_CHANGED     notices: a relay's latency changed markedly;
//   NETWORK_CHANGE  notices: restarts the relay-status exchange.
//
// Listeners: each network's relay-status watcher takes ORB_STATUS and
// ORB_CHANGED; the relay-status sync takes NETWORK_CHANGE. Senders ignore the
// result of a send.
//
// PLUG-IN POINT: nothing sends on these buses until the relay subsystem
// (relay link manager and relay-status sync) exists; tests send by hand.

#include <vector>

#include "events/bus.hpp"
#include "tarnwick_core/config/client.hpp"

namespace tarnwick_core::topology {

using OrbStatusList = std::vector<config::client::ClientOrbStatus>;

namespace bus_tags {
struct OrbStatus;
struct OrbChanged;
struct NetworkChange;
}  // namespace bus_tags

inline events::Bus<OrbStatusList>& ORB_STATUS() {
    return events::Bus<OrbStatusList>::global<bus_tags::OrbStatus>();
}
inline events::Bus<events::Unit>& ORB_CHANGED() {
    return events::Bus<events::Unit>::global<bus_tags::OrbChanged>();
}
inline events::Bus<events::Unit>& NETWORK_CHANGE() {
    return events::Bus<events::Unit>::global<bus_tags::NetworkChange>();
}

}  // namespace tarnwick_core::topology
