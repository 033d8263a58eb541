// Starting the topology's optional tasks, and the handling of the control
// plane's relay-status reports.

#include <utility>

#include "tarnwick_core/buses.hpp"
#include "tarnwick_core/orb/negotiate.hpp"
#include "tarnwick_core/orb/orb.hpp"
#include "tarnwick_core/topology_tasks.hpp"
#include "tasks.hpp"
#include "topology_inner.hpp"

namespace tarnwick_core::topology {

void on_orb_status(Inner& inner, std::vector<config::client::ClientOrbStatus> reports) {
    // Negotiated outside the lock (the relay snapshot is copied once); the
    // write lock is held only to insert the finished results, so readers see
    // a peer's old or new options, never a mixture.
    orb::DeviceOrbStatusTable fresh = orb::negotiate_reports(*inner.orb, reports);
    inner.merge_orb_status(std::move(fresh));
    (void)ORB_STATUS().send(std::move(reports));
}

void Topology::on_orb_status(std::vector<config::client::ClientOrbStatus> reports) const {
    topology::on_orb_status(*inner_, std::move(reports));
}

void Configuration::enable_orb() const {
    topology.append_task(sync_orb(topology.inner(), configr, clock), "relay status sync");
    topology.append_task(orb::OrbRelay::watch(topology.orb(), configr), "relay config watch");
}

void Configuration::enable_p2p() const {
    auto trigger = topology.upload_trigger().subscribe();
    topology.append_task(upload_candidates(topology.inner(), configr, std::move(trigger), clock), "candidate upload");
}

}  // namespace tarnwick_core::topology
