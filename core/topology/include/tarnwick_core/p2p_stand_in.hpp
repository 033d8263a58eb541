#pragma once
// The peer-to-peer subsystem as the core uses it (tarnwick_core::p2p), with
// STAND-INs until the real connectivity agents and P2P manager exist:
//   - Candidate: the control plane's form of a candidate stands in for the P2P
//     candidate; candidate_set() merges equal ones;
//   - Agent / P2PManager: the interfaces the topology, peers and network
//     watchers call (one agent per peer device, made by the manager);
//   - StandInAgent / StandInManager: what the core runs today. No binding
//     checks, no candidate gathering, no tasks; the state stays Running, and
//     binding messages handed to an agent or to the server gathering are dropped;
//   - P2PManager::handle_input: where the control-packet task routes a
//     decoded Binding body (to the sender's agent, or to the server gathering).
// Tests use the recording fakes of the test fixtures (tarnwick_testing/p2p.hpp).
// PLUG-IN POINT: the P2P subsystem's P2PManager and Agent implement these
// interfaces and replace the stand-ins in Tarnwick::auto_.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "runtime/broadcast.hpp"
#include "tarnwick_core/p2p/agent_state.hpp"
#include "tarnwick_core/config/client.hpp"
#include "tarnwick_core/config/orb.hpp"
#include "tarnwick_core/p2p/candidate.hpp"
#include "tarnwick_core/p2p/location.hpp"
#include "tarnwick_core/p2p/message.hpp"
#include "tarnwick_protocol/bytes.hpp"
#include "tarnwick_protocol/packet.hpp"
#include "tarnwick_identity/id.hpp"
#include "tarnwick_identity/identity.hpp"

namespace tarnwick_core::p2p {

// The agent state by name: "Failed", "Connected", "Running".
inline std::string_view debug_name(AgentState s) {
    return to_string(s);
}

using SocketAddr = boost::asio::ip::udp::endpoint;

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

// The peer's connectivity agent as the core uses it: one per peer device, made
// by the P2P manager and shared with the Peer record.
class Agent {
public:
    virtual ~Agent() = default;
    virtual const tarnwick_identity::PublicIdentity& peer() const = 0;
    virtual AgentState state() const = 0;
    // The peer's candidates from its configuration (the real agent decides
    // whether they changed and restarts its checks).
    virtual void set_remote_candidates(std::vector<Candidate> candidates) = 0;
    // A receiver of the states set from now on.
    virtual runtime::BroadcastReceiver<AgentState> subscribe_state() const = 0;
    // The selected pair's latency in ms; config::orb::kUnknownLatency when none.
    virtual std::uint32_t latency() const = 0;
    // The selected remote address, if any.
    virtual std::optional<SocketAddr> endpoint() const = 0;
    // How close the selected pair's two sides are, if known.
    virtual std::optional<location::LocationPreferExt> location_prefer() const = 0;
    // The status of every check pair.
    virtual std::vector<CandidateStatus> candidate_status() const = 0;
    // Asks the agent to check every pair again; false when the request was dropped.
    virtual bool restart() const = 0;
    // A binding message from the peer with the exact message and signature bytes
    // of its packet. Queues it without waiting (dropped when the agent's queue is
    // full); the agent acts on it only when the signature verifies with the
    // peer's signing key.
    virtual void handle_input(message::BindMessage msg, SocketAddr source, tarnwick_protocol::Bytes message_bytes,
                              tarnwick_protocol::Bytes signature) = 0;
};

// The P2P manager as the core uses it: it makes the agents and stops them at logout.
class P2PManager {
public:
    virtual ~P2PManager() = default;
    // The device's agent, made on the first call for its DeviceID.
    virtual std::shared_ptr<Agent> add_peer(const tarnwick_identity::PublicIdentity& peer) = 0;
    // The agent made for this device, or null.
    virtual std::shared_ptr<Agent> agent(const tarnwick_identity::id::DeviceID& id) const = 0;
    // Forgets every agent.
    virtual void stop() = 0;
    // The device's own candidates as gathered now (the candidate upload reads
    // them once a pass). Without gathering (the stand-in): none.
    virtual p2p::candidate::CandidateSet local_candidates() const { return {}; }
    // The server's view of the uploaded candidates (their locations), from the
    // candidate upload's reply. Without gathering (the stand-in): ignored.
    virtual void set_geo(const std::vector<config::client::EndpointStatus>& status) { (void)status; }
    // The server gathering's input: an answer of a P2P server (a response from
    // a zero device id) with the datagram's source. Dropped until the server
    // gathering exists; the manager that runs it overrides this.
    virtual void handle_server_answer(const message::BindMessage& msg, const SocketAddr& source) {
        (void)msg;
        (void)source;
    }

    // Routes a received Binding body: an undecodable message is dropped
    // silently; from a zero device id a response goes to handle_server_answer
    // and a request is dropped; otherwise the message goes to the sender's
    // agent, or is dropped with TRACE "unknown peer {}, ignore". Never waits.
    void handle_input(const SocketAddr& source, const tarnwick_protocol::Binding& binding);
};

// STAND-IN agent: keeps the remote candidates last handed to it and an 8-slot
// broadcast of its state, which stays Running (no checks run).
class StandInAgent : public Agent {
public:
    explicit StandInAgent(tarnwick_identity::PublicIdentity peer)
        : peer_(std::move(peer)), states_(runtime::broadcast<AgentState>(kAgentStateSlots).first) {}

    const tarnwick_identity::PublicIdentity& peer() const override { return peer_; }
    AgentState state() const override {
        std::lock_guard lock(mutex_);
        return state_;
    }
    void set_remote_candidates(std::vector<Candidate> candidates) override {
        std::lock_guard lock(mutex_);
        remote_candidates_ = std::move(candidates);
    }
    std::vector<Candidate> remote_candidates() const {
        std::lock_guard lock(mutex_);
        return remote_candidates_;
    }
    runtime::BroadcastReceiver<AgentState> subscribe_state() const override { return states_.subscribe(); }
    // STAND-IN: no checks run, so nothing is selected or measured.
    std::uint32_t latency() const override { return config::orb::kUnknownLatency; }
    std::optional<SocketAddr> endpoint() const override { return std::nullopt; }
    std::optional<location::LocationPreferExt> location_prefer() const override { return std::nullopt; }
    std::vector<CandidateStatus> candidate_status() const override { return {}; }
    bool restart() const override { return true; }
    // STAND-IN: no checks run, so binding messages are dropped.
    void handle_input(message::BindMessage, SocketAddr, tarnwick_protocol::Bytes, tarnwick_protocol::Bytes) override {}

protected:
    // Sets the state and broadcasts it.
    void publish(AgentState s) {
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
    runtime::BroadcastSender<AgentState> states_;
};

// STAND-IN manager: makes one StandInAgent per device; stop() forgets them.
class StandInManager final : public P2PManager {
public:
    std::shared_ptr<Agent> add_peer(const tarnwick_identity::PublicIdentity& peer) override {
        std::lock_guard lock(mutex_);
        auto& slot = agents_[peer.id()];
        if (!slot)
            slot = std::make_shared<StandInAgent>(peer);
        return slot;
    }
    std::shared_ptr<Agent> agent(const tarnwick_identity::id::DeviceID& id) const override {
        std::lock_guard lock(mutex_);
        auto it = agents_.find(id);
        return it == agents_.end() ? nullptr : it->second;
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        agents_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<tarnwick_identity::id::DeviceID, std::shared_ptr<Agent>> agents_;
};

}  // namespace tarnwick_core::p2p
