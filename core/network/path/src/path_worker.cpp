/*
 * Turns queued recompute requests into path table updates. The loop drains requests into a reused
 * vector, flattens them with merge_requests and hands the ids to its pass; update_paths is that
 * pass for a network. Loading, copying and storing the table are separate steps, so another
 * writer's store in between would be lost.
 */
#include "tarnwick_core/network/path_worker.hpp"

#include <unordered_set>
#include <utility>

#include "tarnwick_core/timer.hpp"

namespace tarnwick_core::network {

std::vector<DeviceID> merge_requests(std::span<const PathRequest> requests) {
    std::vector<DeviceID> ids;
    std::unordered_set<DeviceID> seen;
    for (const auto& request : requests) {
        for (const auto& id : request) {
            if (seen.insert(id).second)
                ids.push_back(id);
        }
    }
    return ids;
}

void update_paths(const PathTables& tables, const topology::Topology& topology, std::span<const DeviceID> ids) {
    auto next = std::make_shared<PathMap>(*tables.paths.load());
    path::PathTable computed;
    {
        // Covers the computation alone; merging and storing run after it is released.
        std::lock_guard lock(tables.overrides_mutex);
        computed = topology.compute_paths_with_orb(ids, tables.overrides);
    }
    for (auto& [id, path] : computed)
        next->insert_or_assign(id, std::move(path));
    tables.paths.store(std::move(next));
}

runtime::Task<void> path_worker(runtime::Receiver<PathRequest> requests, PathPass pass,
                                std::shared_ptr<const runtime::Clock> clock, runtime::Duration pause) {
    std::vector<PathRequest> taken;
    taken.reserve(kPathRequestTake);
    for (;;) {
        taken.clear();
        const std::size_t n = co_await requests.recv_many(taken, kPathRequestTake);
        if (n == 0)
            co_return;
        const std::vector<DeviceID> ids = merge_requests(taken);
        pass(ids);
        // Taken after the pass, so a 200 ms pass with a 1 s pause starts passes at least 1.2 s
        // apart.
        const runtime::TimePoint wake = clock->now() + pause;
        co_await timer::sleep_until(clock, wake);
    }
}

}  // namespace tarnwick_core::network
