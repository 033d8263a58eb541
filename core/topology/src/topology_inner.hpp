#pragma once
// The state behind a Topology handle. Private to the topology (and to the test
// fixtures' narrow access API).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "runtime/broadcast.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/snapshot_ptr.hpp"
#include "tarnwick_core/orb/negotiate.hpp"
#include "tarnwick_core/orb/orb.hpp"
#include "tarnwick_core/p2p/manager.hpp"
#include "tarnwick_core/topology.hpp"
#include "tarnwick_core/transport/datagram.hpp"
#include "tarnwick_identity/identity.hpp"

namespace tarnwick_core::topology {

class PathIndex;
class LinkSlots;

struct Inner {
    Inner(runtime::Executor executor, std::shared_ptr<transport::DatagramSocket> socket,
          std::shared_ptr<const tarnwick_identity::Identity> identity, std::shared_ptr<p2p::P2PManager> p2p,
          std::shared_ptr<orb::OrbRelay> orb)
        : executor(std::move(executor)),
          identity(std::move(identity)),
          peers(std::make_shared<const PeerMap>()),
          p2p(std::move(p2p)),
          orb(std::move(orb)),
          socket(std::move(socket)) {}

    runtime::Executor executor;                                   // where the core's tasks run
    std::shared_ptr<const tarnwick_identity::Identity> identity;  // own identity, shared
    SnapshotPtr<const PeerMap> peers;                             // core-wide peer table
    runtime::AsyncMutex batch_lock;                               // held across batch_add's read-modify-write
    std::shared_ptr<p2p::P2PManager> p2p;                         // the login's P2P manager
    std::shared_ptr<orb::OrbRelay> orb;                           // the relay link manager
    // Negotiated relay options per peer: written by the relay-status sync, read
    // by the path computation. Short-held, never across a wait.
    mutable std::shared_mutex device_orb_status_lock;
    orb::DeviceOrbStatusTable device_orb_status;
    std::uint64_t device_orb_status_version = 0;  // counts the writes, under the lock
    // The path computation's compact view of the peer table and the relay
    // options (path_index.hpp), made again when either has changed.
    mutable std::mutex path_index_mutex;
    mutable std::shared_ptr<const PathIndex> path_index;
    mutable std::shared_ptr<LinkSlots> links;  // under path_index_mutex

    // Merges negotiated relay options in under the write lock.
    void merge_orb_status(orb::DeviceOrbStatusTable fresh) {
        std::unique_lock lock(device_orb_status_lock);
        orb::merge_orb_status(device_orb_status, std::move(fresh));
        ++device_orb_status_version;
    }
    std::mutex agent_states_mutex;                                // short-held
    std::unordered_map<DeviceID, runtime::BroadcastReceiver<p2p::AgentState>> agent_states;
    std::shared_ptr<transport::DatagramSocket> socket;
    std::atomic<bool> stopped{false};  // set by Topology::stop
};

}  // namespace tarnwick_core::topology
