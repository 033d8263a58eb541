#pragma once
// The path worker of one network (tarnwick_core::network): the task that takes
// the network's recompute requests and keeps its path table current. The network
// offers each request without waiting (128 slots, FIFO, dropped when full) and
// starts the worker as its first task.
//
// One pass: take what is queued (at least one request, at most 32), merge the
// ids (each once, in first-seen order), copy the current path table, compute
// the merged ids with the topology under the override table's lock, put the
// computed paths into the copy (peers not computed, or unknown to the
// topology, keep their entries) and swap the copy in. Then pause, so that a
// network recomputes at most once per pause; requests arriving meanwhile wait
// in the queue. The worker ends when the queue is closed and drained.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/path.hpp"
#include "tarnwick_core/snapshot_ptr.hpp"
#include "tarnwick_core/topology.hpp"
#include "tarnwick_identity/id.hpp"

namespace tarnwick_core::network {

using tarnwick_identity::id::DeviceID;

// One recompute request: the peers whose paths may have changed, in order.
using PathRequest = std::vector<DeviceID>;
using PathMap = std::unordered_map<DeviceID, path::Path>;          // DeviceID -> Path
using OverrideMap = std::unordered_map<DeviceID, path::PathMeta>;  // DeviceID -> override kind

inline constexpr std::size_t kPathRequestQueue = 128;
// Most requests a worker takes in one go.
inline constexpr std::size_t kPathRequestTake = 32;

// The body of a network's path worker, given the receiving end of its request
// queue. Network::connect runs path_worker unless its options name another
// body (tests that record the requests).
using PathWorker = std::function<runtime::Task<void>(runtime::Receiver<PathRequest>)>;

// One pass over the merged ids of the requests taken together.
using PathPass = std::function<void(std::span<const DeviceID>)>;

// The ids of `requests`, each once, in the order in which they first appear.
std::vector<DeviceID> merge_requests(std::span<const PathRequest> requests);

// What a pass reads and writes of its network; the network keeps them.
struct PathTables {
    SnapshotPtr<const PathMap>& paths;  // swapped whole; only the worker writes it
    std::mutex& overrides_mutex;        // held while the topology computes
    const OverrideMap& overrides;
};

// The network's pass: copy `tables.paths`, compute `ids` under the override
// lock, put the results into the copy, swap it in.
void update_paths(const PathTables& tables, const topology::Topology& topology, std::span<const DeviceID> ids);

// The worker loop: takes up to 32 requests, runs `pass` on their merged ids,
// then waits `pause` on `clock`; ends when the queue is closed and drained.
[[nodiscard]] runtime::Task<void> path_worker(runtime::Receiver<PathRequest> requests, PathPass pass,
                                              std::shared_ptr<const runtime::Clock> clock, runtime::Duration pause);

}  // namespace tarnwick_core::network
