#pragma once
// The topology's optional background tasks, started once the core is complete
// (Tarnwick::auto_ calls enable_orb, then enable_p2p). Each runs bound to a
// crash-reporting scope, its handle kept among the topology's tasks, until
// Topology::stop aborts it.
//
//   relay-status sync      every 15 s (first at once) sends the device's own
//                          relay status into a bidirectional exchange with the
//                          control plane and hands every report that comes
//                          back to Topology::on_orb_status. A failed or ended
//                          exchange is reopened after 5 s; a NETWORK_CHANGE
//                          message reopens it at once and sends the status
//                          again at once.
//   relay configuration    OrbRelay::watch: each published relay directory goes
//                          to the relay link manager as a patch, then its
//                          inter-relay latencies replace the snapshot's table.
//                          Ends with the directory stream or the relay task.
//   candidate upload       every 60 s (first at once), and on every message of
//                          Topology::upload_trigger, uploads the device's
//                          candidates when they changed (peer-reflexive ones
//                          left out; compared by type and address only) and
//                          hands the server's answer to P2PManager::set_geo.
//                          A failed upload is retried at the next pass.
//
// Timers read the clock given here (tests pass a ManualClock).

#include <memory>

#include "runtime/clock.hpp"
#include "tarnwick_core/config/provider.hpp"
#include "tarnwick_core/topology.hpp"

namespace tarnwick_core::topology {

// A short-lived record through which the optional tasks start.
struct Configuration {
    const Topology& topology;
    std::shared_ptr<config::Configr> configr;
    // The tasks' clock; none: the steady clock.
    std::shared_ptr<const runtime::Clock> clock = {};

    // Starts the relay-status sync, then the relay-configuration task.
    void enable_orb() const;
    // Subscribes to upload_trigger, then starts the candidate upload.
    void enable_p2p() const;
};

}  // namespace tarnwick_core::topology
