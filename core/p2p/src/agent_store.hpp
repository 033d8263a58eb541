#pragma once
// The store an agent publishes to: written by its task, read by the handle's
// accessors, each under the lock for a few field copies only.

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "agent_inner.hpp"
#include "tarnwick_core/p2p/agent.hpp"

namespace tarnwick_core::p2p::detail {

struct AgentStore {
    mutable std::shared_mutex lock;
    std::vector<CandidateStatus> candidates;
    std::optional<candidate::SocketAddr> endpoint;
    std::uint32_t latency = UINT32_MAX;
    std::optional<location::LocationPreferExt> location_prefer;
    AgentState state = AgentState::Running;
    // Told the selected link after each change; called with the lock held.
    std::function<void(const SelectedLink&)> watcher;

    SelectedLink selected() const { return {state, latency, location_prefer, endpoint}; }
    // After a write of the selected link's fields, with the lock held.
    void changed() const {
        if (watcher)
            watcher(selected());
    }

    // One status per pair, in list order. Called with the lock held.
    void update_from_checks(const std::vector<agent::CheckPair>& pairs) {
        candidates.clear();
        candidates.reserve(pairs.size());
        for (const auto& p : pairs)
            candidates.push_back(CandidateStatus{p.remote_address(), p.latency,
                                                 p.pair.state == candidate::PairState::Succeed, p.pair.state});
    }
};

}  // namespace tarnwick_core::p2p::detail
