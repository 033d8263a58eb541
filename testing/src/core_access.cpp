/*
 * Reaches through inner() into Network, Topology and Tarnwick objects, so that tests can read or
 * replace their state and run single stages of packet handling. The functions keep no state of
 * their own; what they set is the live state of the object passed in. Peer tables are replaced as
 * a whole by a new const map, so a reader that still holds the old one sees it unchanged, while
 * overrides are guarded by a mutex.
 */
#include "tarnwick_testing/core_access.hpp"

#include <utility>

#include "network_inner.hpp"
#include "tarnwick_inner.hpp"
#include "topology_inner.hpp"

namespace tarnwick_testing::core_access {

void set_members(const network::Network& net, network::PeerMap members) {
    net.inner()->peers.store(std::make_shared<const network::PeerMap>(std::move(members)));
}

tarnwick_core::acl::FilterEngine& acl(const network::Network& net) {
    return net.inner()->acl;
}

// The result is copied before the guard releases the mutex, so the caller owns a snapshot, which
// it can edit and hand to set_overrides.
network::OverrideMap overrides(const network::Network& net) {
    std::lock_guard lock(net.inner()->override_paths_mutex);
    return net.inner()->override_paths;
}

void set_overrides(const network::Network& net, network::OverrideMap overrides) {
    std::lock_guard lock(net.inner()->override_paths_mutex);
    net.inner()->override_paths = std::move(overrides);
    // Cleared under the same lock, so that nobody who takes the mutex finds new overrides beside
    // old entries.
    net.inner()->unconverted_multi.clear();  // a whole replacement, as the local API makes
}

network::ConfigValue config(const network::Network& net) {
    return net.inner()->config_tx.borrow();
}

// The returned pointer shares ownership, so the listener stays alive while the caller holds it,
// even if the network lets go of it.
std::shared_ptr<tarnwick_core::tarnwick::DataListener> listener(const network::Network& net) {
    return net.inner()->listener.load();
}

void set_peers(const topology::Topology& topology, topology::PeerMap peers) {
    topology.inner()->peers.store(std::make_shared<const topology::PeerMap>(std::move(peers)));
}

void merge_orb_status(const topology::Topology& topology, tarnwick_core::orb::DeviceOrbStatusTable fresh) {
    topology.inner()->merge_orb_status(std::move(fresh));
}

tw::PacketsContainer preprocess(const tw::Tarnwick& core, std::vector<tw::IncomingPacket>& packets) {
    return core.inner()->preprocess_remote_packets(packets);
}

runtime::Task<void> dispatch_task(const tw::Tarnwick& core, DispatchReceiver rx) {
    return tw::Inner::dispatch_packets(core.inner(), std::move(rx));
}

runtime::Task<void> process_worker(const tw::Tarnwick& core, runtime::Receiver<tw::ProcessContainer> rx) {
    return tw::Inner::process_worker(core.inner(), std::move(rx));
}

runtime::Task<void> receive_loop(const tw::Tarnwick& core, std::vector<WorkerSender> workers, DispatchSender dispatch) {
    return tw::Inner::run(core.inner(), std::move(workers), std::move(dispatch), std::nullopt);
}

runtime::Task<void> receive_loop(const tw::Tarnwick& core, std::vector<WorkerSender> workers, DispatchSender dispatch,
                                 std::size_t full_read, std::size_t backlog_reads) {
    return tw::Inner::run(core.inner(), std::move(workers), std::move(dispatch),
                          tw::RunToCompletion{full_read, backlog_reads});
}

std::uint64_t dispatched(const tw::Tarnwick& core) {
    return core.inner()->dispatched.load(std::memory_order_acquire);
}

// The shard stays locked exclusively until the caller drops the returned lock, and that blocks
// access to other networks whose ids fall into the same shard as well.
std::unique_lock<std::shared_mutex> lock_network_shard(const tw::Tarnwick& core, const tarnwick_protocol::NetId& id) {
    return core.inner()->networks.lock_shard_for(id);
}

}  // namespace tarnwick_testing::core_access
