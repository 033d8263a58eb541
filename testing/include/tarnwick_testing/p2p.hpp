#pragma once
// Recording fakes of the P2P manager and agent (tarnwick_core/p2p_stand_in.hpp):
// they behave like the stand-ins and also count what the core asked of them,
// and a test drives an agent's state with set_state().

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tarnwick_core/p2p_stand_in.hpp"

namespace tarnwick_testing::p2p {

using tarnwick_core::p2p::AgentState;
using tarnwick_core::p2p::Candidate;

class RecordingAgent final : public tarnwick_core::p2p::StandInAgent {
public:
    using StandInAgent::StandInAgent;

    void set_remote_candidates(std::vector<Candidate> candidates) override {
        {
            std::lock_guard lock(mutex_);
            ++remote_candidate_updates_;
        }
        StandInAgent::set_remote_candidates(std::move(candidates));
    }
    // Number of set_remote_candidates calls so far.
    std::size_t remote_candidate_updates() const {
        std::lock_guard lock(mutex_);
        return remote_candidate_updates_;
    }
    // Sets the state and broadcasts it, as a real agent's checks would.
    void set_state(AgentState s) { publish(s); }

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
    std::vector<tarnwick_core::p2p::CandidateStatus> candidate_status() const override {
        std::lock_guard lock(mutex_);
        return link_.candidates;
    }
    bool restart() const override {
        std::lock_guard lock(mutex_);
        ++restarts_;
        return true;
    }
    // Number of restart calls so far.
    std::size_t restarts() const {
        std::lock_guard lock(mutex_);
        return restarts_;
    }

private:
    mutable std::mutex mutex_;
    std::size_t remote_candidate_updates_ = 0;
    Link link_;
    mutable std::size_t restarts_ = 0;
};

// The RecordingAgent behind a peer's agent (the peer must come from a RecordingManager).
inline RecordingAgent& recording(const std::shared_ptr<tarnwick_core::p2p::Agent>& agent) {
    return static_cast<RecordingAgent&>(*agent);
}

// Its local candidates are what the test sets; the locations handed to
// set_geo are recorded.
class RecordingManager final : public tarnwick_core::p2p::P2PManager {
public:
    using CandidateSet = tarnwick_core::p2p::candidate::CandidateSet;
    using EndpointStatus = tarnwick_core::config::client::EndpointStatus;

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
        if (!slot)
            slot = std::make_shared<RecordingAgent>(peer);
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
    CandidateSet local_candidates_;
    std::vector<std::vector<EndpointStatus>> geo_;
};

}  // namespace tarnwick_testing::p2p
