#pragma once
// Recording doubles of the P2P manager and agent (tarnwick_core/p2p/manager.hpp):
// they run no tasks and send nothing, count what the core asked of them, and a
// test drives an agent's state with set_state(). Also the manager settings
// under which a real manager contacts nothing outside the test.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "runtime/broadcast.hpp"
#include "tarnwick_core/config/client.hpp"
#include "tarnwick_core/config/orb.hpp"
#include "tarnwick_core/p2p/manager.hpp"

namespace tarnwick_testing::p2p {

using tarnwick_core::p2p::AgentState;
using CandidateSet = tarnwick_core::p2p::candidate::CandidateSet;

// Keeps the remote candidates last handed to it and an 8-slot broadcast of its
// state, which stays Running until set_state(); binding messages are dropped.
class RecordingAgent final : public tarnwick_core::p2p::Agent {
public:
    explicit RecordingAgent(tarnwick_identity::PublicIdentity peer)
        : peer_(std::move(peer)), states_(runtime::broadcast<AgentState>(tarnwick_core::p2p::kAgentStateSlots).first) {}

    const tarnwick_identity::PublicIdentity& peer() const { return peer_; }

    bool set_remote_candidates(CandidateSet candidates) const override {
        std::lock_guard lock(mutex_);
        ++remote_candidate_updates_;
        remote_candidates_ = std::move(candidates);
        return true;
    }
    bool restart() const override {
        std::lock_guard lock(mutex_);
        ++restarts_;
        return true;
    }
    AgentState state() const override {
        std::lock_guard lock(mutex_);
        return state_;
    }
    runtime::BroadcastReceiver<AgentState> subscribe_state() const override { return states_.subscribe(); }

    // The candidates last handed over.
    CandidateSet remote_candidates() const {
        std::lock_guard lock(mutex_);
        return remote_candidates_;
    }
    // Number of set_remote_candidates calls so far.
    std::size_t remote_candidate_updates() const {
        std::lock_guard lock(mutex_);
        return remote_candidate_updates_;
    }
    // Number of restart calls so far.
    std::size_t restarts() const {
        std::lock_guard lock(mutex_);
        return restarts_;
    }
    // Sets the state and broadcasts it, as a real agent's checks would.
    void set_state(AgentState s) {
        {
            std::lock_guard lock(mutex_);
            state_ = s;
            changed();
        }
        (void)states_.send(s);
    }

    // Scripts what the agent reports of its selected pair and check pairs.
    struct Link {
        std::uint32_t latency = tarnwick_core::config::orb::kUnknownLatency;
        std::optional<tarnwick_core::p2p::SocketAddr> endpoint;
        std::optional<tarnwick_core::p2p::location::LocationPreferExt> location;
        std::vector<tarnwick_core::p2p::CandidateStatus> candidates;
    };
    void set_link(Link link) {
        std::lock_guard lock(mutex_);
        link_ = std::move(link);
        changed();
    }
    std::uint32_t latency() const override {
        std::lock_guard lock(mutex_);
        return link_.latency;
    }
    std::optional<tarnwick_core::p2p::SocketAddr> endpoint() const override {
        std::lock_guard lock(mutex_);
        return link_.endpoint;
    }
    std::optional<tarnwick_core::p2p::location::LocationPreferExt> location_prefer() const override {
        std::lock_guard lock(mutex_);
        return link_.location;
    }
    tarnwick_core::p2p::SelectedLink selected() const override {
        std::lock_guard lock(mutex_);
        return {state_, link_.latency, link_.location, link_.endpoint};
    }
    void watch_selected(std::function<void(const tarnwick_core::p2p::SelectedLink&)> watcher) const override {
        std::lock_guard lock(mutex_);
        watcher_ = std::move(watcher);
        changed();
    }
    std::vector<tarnwick_core::p2p::CandidateStatus> candidate_status() const override {
        std::lock_guard lock(mutex_);
        return link_.candidates;
    }

private:
    // Tells the watcher the scripted link; called with the lock held.
    void changed() const {
        if (watcher_)
            watcher_({state_, link_.latency, link_.location, link_.endpoint});
    }

    tarnwick_identity::PublicIdentity peer_;
    mutable std::mutex mutex_;
    mutable std::function<void(const tarnwick_core::p2p::SelectedLink&)> watcher_;
    AgentState state_ = AgentState::Running;
    mutable CandidateSet remote_candidates_;
    mutable std::size_t remote_candidate_updates_ = 0;
    mutable std::size_t restarts_ = 0;
    runtime::BroadcastSender<AgentState> states_;
    Link link_;
};

// The RecordingAgent behind a peer's agent (the peer must come from a RecordingManager).
inline RecordingAgent& recording(const std::shared_ptr<tarnwick_core::p2p::Agent>& agent) {
    return static_cast<RecordingAgent&>(*agent);
}

// Makes one RecordingAgent per device, handed to `on_new_agent` (if any)
// before anyone sees it; stop() forgets them. Its local candidates are what the
// test sets; the locations handed to set_geo are recorded.
class RecordingManager final : public tarnwick_core::p2p::P2PManager {
public:
    using EndpointStatus = tarnwick_core::config::client::EndpointStatus;

    explicit RecordingManager(std::function<void(RecordingAgent&)> on_new_agent = {})
        : on_new_agent_(std::move(on_new_agent)) {}

    CandidateSet local_candidates() const override {
        std::lock_guard lock(mutex_);
        return local_candidates_;
    }
    void set_local_candidates(CandidateSet set) {
        std::lock_guard lock(mutex_);
        local_candidates_ = std::move(set);
    }
    void set_geo(const std::vector<EndpointStatus>& status) override {
        std::lock_guard lock(mutex_);
        geo_.push_back(status);
    }
    // Every list handed to set_geo, in order.
    std::vector<std::vector<EndpointStatus>> geo() const {
        std::lock_guard lock(mutex_);
        return geo_;
    }

    std::shared_ptr<tarnwick_core::p2p::Agent> add_peer(const tarnwick_identity::PublicIdentity& peer) override {
        std::lock_guard lock(mutex_);
        ++add_peer_calls_;
        auto& slot = agents_[peer.id()];
        if (!slot) {
            auto agent = std::make_shared<RecordingAgent>(peer);
            if (on_new_agent_)
                on_new_agent_(*agent);
            slot = std::move(agent);
        }
        return slot;
    }
    std::shared_ptr<tarnwick_core::p2p::Agent> agent(const tarnwick_identity::id::DeviceID& id) const override {
        std::lock_guard lock(mutex_);
        auto it = agents_.find(id);
        return it == agents_.end() ? nullptr : it->second;
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        agents_.clear();
        ++stop_calls_;
    }
    // Number of stop calls so far.
    std::size_t stop_calls() const {
        std::lock_guard lock(mutex_);
        return stop_calls_;
    }
    // Number of agents made so far (and not forgotten by stop).
    std::size_t agent_count() const {
        std::lock_guard lock(mutex_);
        return agents_.size();
    }
    // Number of add_peer calls so far.
    std::size_t add_peer_calls() const {
        std::lock_guard lock(mutex_);
        return add_peer_calls_;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<tarnwick_identity::id::DeviceID, std::shared_ptr<tarnwick_core::p2p::Agent>> agents_;
    std::size_t add_peer_calls_ = 0;
    std::size_t stop_calls_ = 0;
    CandidateSet local_candidates_;
    std::vector<std::vector<EndpointStatus>> geo_;
    std::function<void(RecordingAgent&)> on_new_agent_;
};

// A real manager's settings that reach nothing outside the test: no server
// probing (so no name is resolved), no UPnP search, no host candidates.
inline tarnwick_core::p2p::ManagerSettings offline_settings() {
    tarnwick_core::p2p::ManagerSettings s;
    s.server_probing = false;
    s.upnp = false;
    s.host_candidates = std::vector<tarnwick_core::p2p::candidate::Candidate>{};
    return s;
}

}  // namespace tarnwick_testing::p2p
