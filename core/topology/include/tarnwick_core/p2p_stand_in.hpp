#pragma once
// STAND-IN for the peer-to-peer subsystem (tarnwick_core::p2p), until the real
// connectivity agents and P2P manager exist. It keeps only what the core's
// networks and peer synchronisation use:
//   - Candidate: the control plane's form of a candidate stands in for the P2P
//     candidate; candidate_set() merges equal ones;
//   - Agent: one per peer device; holds the peer's public identity, the remote
//     candidates last handed to it (set_remote_candidates) and an 8-slot
//     broadcast of its AgentState, which tests drive with set_state();
//   - P2PManager: add_peer() makes (once per device) and gives the agent and
//     counts its calls; stop() forgets the agents.
// No binding checks, no candidate gathering, no tasks. PLUG-IN POINT: replace
// this header wholesale when the P2P subsystem lands; the names match what it
// will provide.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/broadcast.hpp"
#include "tarnwick_core/config/client.hpp"
#include "tarnwick_identity/id.hpp"
#include "tarnwick_identity/identity.hpp"

namespace tarnwick_core::p2p {

// A peer agent's state; the numbers appear in status records.
enum class AgentState : std::uint8_t { Failed = 1, Connected = 2, Running = 3 };

// "Failed", "Connected", "Running".
inline std::string_view debug_name(AgentState s) {
    switch (s) {
        case AgentState::Failed:
            return "Failed";
        case AgentState::Connected:
            return "Connected";
        case AgentState::Running:
            return "Running";
    }
    return "Unknown";
}

inline constexpr std::size_t kAgentStateSlots = 8;

// STAND-IN for the P2P candidate made from a configured one.
using Candidate = config::client::Candidate;

// The configured candidates as a set: equal candidates merge, first-seen order kept.
inline std::vector<Candidate> candidate_set(const std::vector<config::client::Candidate>& configured) {
    std::vector<Candidate> set;
    set.reserve(configured.size());
    for (const auto& c : configured) {
        bool seen = false;
        for (const auto& kept : set)
            seen = seen || kept == c;
        if (!seen)
            set.push_back(c);
    }
    return set;
}

class Agent {
public:
    explicit Agent(tarnwick_identity::PublicIdentity peer)
        : peer_(std::move(peer)), states_(runtime::broadcast<AgentState>(kAgentStateSlots).first) {}

    const tarnwick_identity::PublicIdentity& peer() const { return peer_; }

    AgentState state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    // The peer's candidates from its configuration (the real agent decides
    // whether they changed and restarts its checks).
    void set_remote_candidates(std::vector<Candidate> candidates) {
        std::lock_guard lock(mutex_);
        remote_candidates_ = std::move(candidates);
        ++remote_candidate_updates_;
    }
    std::vector<Candidate> remote_candidates() const {
        std::lock_guard lock(mutex_);
        return remote_candidates_;
    }
    // Number of set_remote_candidates calls so far (tests).
    std::size_t remote_candidate_updates() const {
        std::lock_guard lock(mutex_);
        return remote_candidate_updates_;
    }

    // A receiver of the states set from now on.
    runtime::BroadcastReceiver<AgentState> subscribe_state() const { return states_.subscribe(); }
    // Stand-in control for tests: sets the state and broadcasts it.
    void set_state(AgentState s) {
        {
            std::lock_guard lock(mutex_);
            state_ = s;
        }
        (void)states_.send(s);
    }

private:
    tarnwick_identity::PublicIdentity peer_;
    mutable std::mutex mutex_;
    AgentState state_ = AgentState::Running;
    std::vector<Candidate> remote_candidates_;
    std::size_t remote_candidate_updates_ = 0;
    runtime::BroadcastSender<AgentState> states_;
};

class P2PManager {
public:
    P2PManager() = default;
    P2PManager(const P2PManager&) = delete;
    P2PManager& operator=(const P2PManager&) = delete;

    // The device's agent, made on the first call for its DeviceID.
    std::shared_ptr<Agent> add_peer(const tarnwick_identity::PublicIdentity& peer) {
        std::lock_guard lock(mutex_);
        ++add_peer_calls_;
        auto& slot = agents_[peer.id()];
        if (!slot)
            slot = std::make_shared<Agent>(peer);
        return slot;
    }
    std::shared_ptr<Agent> agent(const tarnwick_identity::id::DeviceID& id) const {
        std::lock_guard lock(mutex_);
        auto it = agents_.find(id);
        return it == agents_.end() ? nullptr : it->second;
    }
    // Number of agents made so far.
    std::size_t agent_count() const {
        std::lock_guard lock(mutex_);
        return agents_.size();
    }
    // Number of add_peer calls so far (tests).
    std::size_t add_peer_calls() const {
        std::lock_guard lock(mutex_);
        return add_peer_calls_;
    }
    void stop() {
        std::lock_guard lock(mutex_);
        agents_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<tarnwick_identity::id::DeviceID, std::shared_ptr<Agent>> agents_;
    std::size_t add_peer_calls_ = 0;
};

}  // namespace tarnwick_core::p2p
