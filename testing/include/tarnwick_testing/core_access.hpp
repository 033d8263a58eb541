#pragma once
// The tests' narrow access to state the core keeps private (network, topology
// and core object internals live in the modules' src/). Only tests, benchmarks
// and test programs use it; each function says which internal it touches.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/acl.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_core/tarnwick.hpp"
#include "tarnwick_core/topology.hpp"

namespace tarnwick_testing::core_access {

namespace network = tarnwick_core::network;
namespace topology = tarnwick_core::topology;
namespace tw = tarnwick_core::tarnwick;
using tarnwick_identity::id::DeviceID;

// --- a network ------------------------------------------------------------------
// Replaces the network's member table (what peer synchronisation would store).
void set_members(const network::Network& net, network::PeerMap members);
// The network's ACL filter (rules in force, connection tracking).
tarnwick_core::acl::FilterEngine& acl(const network::Network& net);
// The override map as peer synchronisation left it, and a way to replace it.
network::OverrideMap overrides(const network::Network& net);
void set_overrides(const network::Network& net, network::OverrideMap overrides);
// The configuration watch value the configuration watcher last wrote.
network::ConfigValue config(const network::Network& net);
// The listener the network hands its received frames to.
std::shared_ptr<tarnwick_core::tarnwick::DataListener> listener(const network::Network& net);

// --- the topology ---------------------------------------------------------------
// Replaces the core-wide peer table.
void set_peers(const topology::Topology& topology, topology::PeerMap peers);
// Merges negotiated relay options into the topology's per-peer table under its
// write lock (what the handling of a peer's relay-status report does).
void merge_orb_status(const topology::Topology& topology, tarnwick_core::orb::DeviceOrbStatusTable fresh);

// --- the core object and its receive pipeline --------------------------------------
using WorkerSender = runtime::Sender<tw::ProcessContainer>;
using DispatchSender = runtime::Sender<runtime::OneshotReceiver<tw::PacketsContainer>>;
using DispatchReceiver = runtime::Receiver<runtime::OneshotReceiver<tw::PacketsContainer>>;

// One batch through a process worker's step, synchronously.
tw::PacketsContainer preprocess(const tw::Tarnwick& core, std::vector<tw::IncomingPacket>& packets);
// A dispatch task of the core over `rx`.
[[nodiscard]] runtime::Task<void> dispatch_task(const tw::Tarnwick& core, DispatchReceiver rx);
// A process worker of the core over `rx`.
[[nodiscard]] runtime::Task<void> process_worker(const tw::Tarnwick& core, runtime::Receiver<tw::ProcessContainer> rx);
// A receive loop of the core over the given workers and dispatch queue; it hands
// every batch on (never delivers one itself).
[[nodiscard]] runtime::Task<void> receive_loop(const tw::Tarnwick& core, std::vector<WorkerSender> workers,
                                               DispatchSender dispatch);
// The same, delivering a read itself while no batch it handed on is undelivered,
// unless more than `backlog_reads` reads in a row had `full_read` datagrams or more.
[[nodiscard]] runtime::Task<void> receive_loop(const tw::Tarnwick& core, std::vector<WorkerSender> workers,
                                               DispatchSender dispatch, std::size_t full_read,
                                               std::size_t backlog_reads);
// Batches the core's dispatch tasks have finished with.
std::uint64_t dispatched(const tw::Tarnwick& core);
// Holds the write lock of the network table's shard for `id` while the guard lives.
std::unique_lock<std::shared_mutex> lock_network_shard(const tw::Tarnwick& core, const tarnwick_protocol::NetId& id);

}  // namespace tarnwick_testing::core_access
