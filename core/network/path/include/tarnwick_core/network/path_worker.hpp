#pragma once
// The path worker of one network (tarnwick_core::network): the task that takes
// the network's recompute requests and keeps its path table current. The network
// offers each request without waiting (128 slots, FIFO, dropped when full) and
// starts the worker as its first task; the worker ends when the queue closes or
// the network stops.
//
// The relay subsystem's worker (merge the requested ids, compute each path with
// the override map, swap the path table) does not exist yet. Until it does, the
// network runs the STAND-IN below, which takes requests and forgets them; tests
// plug in a recording worker from the test fixtures through the same seam.

#include <cstddef>
#include <functional>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "tarnwick_identity/id.hpp"

namespace tarnwick_core::network {

// One recompute request: the peers whose paths may have changed, in order.
using PathRequest = std::vector<tarnwick_identity::id::DeviceID>;

inline constexpr std::size_t kPathRequestQueue = 128;
// Most requests a worker takes in one go.
inline constexpr std::size_t kPathRequestTake = 32;

// The body of a network's path worker, given the receiving end of its request queue.
using PathWorker = std::function<runtime::Task<void>(runtime::Receiver<PathRequest>)>;

// STAND-IN: takes up to 32 requests, forgets them, pauses `pause`, repeats;
// ends when the queue is closed and drained.
[[nodiscard]] runtime::Task<void> forget_path_requests(runtime::Receiver<PathRequest> requests,
                                                       runtime::Duration pause);

// forget_path_requests with `pause`, as a PathWorker.
PathWorker stand_in_path_worker(runtime::Duration pause);

}  // namespace tarnwick_core::network
