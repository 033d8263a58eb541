#pragma once
// Agent: the handle of one peer device's connectivity agent. It owns a task that
// finds, by signed binding checks, a remote address of the peer that answers
// directly, keeps it alive, and publishes the result: the agent state (also
// broadcast on 8 slots), the selected endpoint with its latency and location
// preference, and the status of every check pair.
//
// Every operation may be called from any thread. The queueing operations never
// wait: the task's queue holds 1024 events and an event that finds it full (or
// the task gone) is dropped; a lost binding message is made good by the peer's
// retransmission, a lost candidate set by the next update. Readers copy from a
// store under a short-held lock and never wait on the task. stop() aborts the
// task; dropping the handle closes the queue and the task ends by itself.
//
// The operations are virtual so that the core's tests can put a scripted agent
// (tarnwick_testing::p2p::RecordingAgent) where the P2P manager would put this
// one; such a double derives through the protected constructor, which gives an
// agent without a task whose queueing operations drop everything and whose
// readers show the initial store (Running, no endpoint, no pairs).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/p2p/agent_state.hpp"
#include "tarnwick_core/p2p/candidate.hpp"
#include "tarnwick_core/p2p/local_candidates.hpp"
#include "tarnwick_core/p2p/message.hpp"
#include "tarnwick_core/p2p/overlay_subnets.hpp"
#include "tarnwick_core/transport/datagram.hpp"
#include "tarnwick_identity/identity.hpp"

namespace tarnwick_core::p2p {

inline constexpr std::size_t kAgentQueueSize = 1024;

struct AgentOptions {
    // Time source of the check schedule; tests pass a runtime::ManualClock. Must
    // outlive the agent's task.
    const runtime::Clock* clock = &runtime::SteadyClock::instance();
    // Called in the agent task when the pair in use failed and no other pair took
    // its place, or when another pair took its place, so that the owner
    // recomputes the peer's path (falling back to a relay, or following the
    // new address) at once instead of waiting for its next periodic pass.
    std::function<void()> on_path_recompute;
    // The subnets of the networks up on this host (the P2P manager's): a
    // remote address inside one is never checked, learned or selected. None:
    // no subnet is known.
    std::shared_ptr<const OverlaySubnets> overlay_subnets;
};

namespace detail {
struct AgentStore;

// An item of the agent's queue.
struct AgentInput {
    message::BindMessage message;
    candidate::SocketAddr source;
    std::vector<std::uint8_t> message_bytes;
    std::vector<std::uint8_t> signature;
};
struct AgentRestart {};
using AgentEvent = std::variant<AgentInput, candidate::CandidateSet, AgentRestart>;
// What the queue holds: the queue's slots are made up front, so an event goes
// boxed (a slot the size of a pointer rather than of an input with its
// addresses and vectors: 16 KiB of slots per agent instead of about 180 KiB,
// which with a thousand peers was most of the device's memory).
using QueuedEvent = std::unique_ptr<AgentEvent>;
}  // namespace detail

// What the agent last published of its selected pair, read at one instant.
struct SelectedLink {
    AgentState state = AgentState::Running;
    std::uint32_t latency = UINT32_MAX;  // ms
    std::optional<location::LocationPreferExt> location;
    std::optional<candidate::SocketAddr> endpoint;

    friend bool operator==(const SelectedLink&, const SelectedLink&) = default;
};

class Agent {
public:
    // Starts the agent task on `ex`: controlling, with a random tie-breaker, no
    // remote candidates yet (so its first tick reports Failed with a 2 s back-off
    // unless a candidate set arrives first).
    static Agent create(runtime::Executor ex, std::shared_ptr<const tarnwick_identity::Identity> own,
                        tarnwick_identity::PublicIdentity peer,
                        std::shared_ptr<tarnwick_core::transport::DatagramSocket> socket,
                        candidate::LocalCandidates local_candidates, SharedGeoPtr geo, AgentOptions options = {});

    Agent(Agent&&) noexcept;
    Agent& operator=(Agent&&) noexcept;
    virtual ~Agent();

    // A received binding message (not yet verified: the task checks the
    // signature with the peer's key before anything else). False when dropped.
    virtual bool handle_input(message::BindMessage message, candidate::SocketAddr source,
                              std::vector<std::uint8_t> message_bytes, std::vector<std::uint8_t> signature) const;
    // The peer's candidates from the control plane. Peer-reflexive entries,
    // addresses that are not usable unicast (unspecified, loopback, multicast,
    // broadcast) and addresses inside an overlay subnet are left out. False
    // when dropped.
    virtual bool set_remote_candidates(candidate::CandidateSet candidates) const;
    // Checks every pair again from the start. False when dropped.
    virtual bool restart() const;
    // Aborts the task; reading stays possible, queued events are lost.
    virtual void stop() const;

    virtual AgentState state() const;
    virtual std::uint32_t latency() const;
    virtual std::optional<candidate::SocketAddr> endpoint() const;
    virtual std::optional<location::LocationPreferExt> location_prefer() const;
    virtual std::vector<CandidateStatus> candidate_status() const;
    // The four readers above in one read: consistent with each other, and one
    // lock instead of four for a caller that reads them for every peer.
    virtual SelectedLink selected() const;
    // Hands `watcher` the selected link at once, then again after each change
    // of it (from the agent's task), so that an owner that reads every peer's
    // link often keeps a copy of its own instead. One watcher per agent (a later
    // call replaces it); it runs under the agent's lock, so it must only copy
    // (never wait, never call the agent).
    virtual void watch_selected(std::function<void(const SelectedLink&)> watcher) const;
    // A receiver of the states sent from now on.
    virtual runtime::BroadcastReceiver<AgentState> subscribe_state() const;

protected:
    // A test double's base: no task, an initial store, a state broadcast that
    // never sends.
    Agent();

private:
    runtime::Sender<detail::QueuedEvent> events_;
    runtime::TaskHandle task_;
    std::shared_ptr<detail::AgentStore> store_;
    runtime::BroadcastReceiver<AgentState> state_rx_;  // template for subscribe_state
};

}  // namespace tarnwick_core::p2p
