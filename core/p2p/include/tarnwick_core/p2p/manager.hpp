#pragma once
// P2PManager (tarnwick_core::p2p): one per login. It owns the device's local
// candidate set (host addresses, P2P-server answers, UPnP mappings), the P2P
// server probing, the UPnP task and one connectivity agent per peer device,
// whatever networks the device shares with this one.
//
//   create          gathers the host candidates, starts the server probing and
//                   (unless switched off) the UPnP task; never fails
//   add_peer        the device's agent: made on the first call, restarted and
//                   given again on later ones (the later identity is unused)
//   local_candidates / set_geo   what the candidate upload reads and writes
//   overlay_subnets the subnets of the networks up on this host, which the
//                   host side keeps; no local candidate inside one is
//                   reported and no agent checks, learns or selects an
//                   address inside one
//   handle_input    routing of a received Binding body: a response from the
//                   zero device id to the server probing, anything else to the
//                   sender's agent; never waits
//   stop            ends the probing, the UPnP task and every agent; the agent
//                   table is empty afterwards and nothing restarts
//
// The operations are virtual so that the core's tests can put a scripted
// manager in its place (tarnwick_testing::p2p::RecordingManager); such a double
// derives through the protected constructor, which gives a manager without
// tasks and with an empty candidate set.
//
// Locks: the agent table and the location table are short-held read-write
// locks; calls into agents under the table lock only queue or abort. set_geo
// holds the location lock while it relabels the candidate set (whose own locks
// come after it; nothing takes them in the other order).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/task.hpp"
#include "tarnwick_core/config/client.hpp"
#include "tarnwick_core/p2p/agent.hpp"
#include "tarnwick_core/p2p/candidate.hpp"
#include "tarnwick_core/p2p/local_candidates.hpp"
#include "tarnwick_core/p2p/message.hpp"
#include "tarnwick_core/p2p/overlay_subnets.hpp"
#include "tarnwick_core/p2p/server_gather.hpp"
#include "tarnwick_core/p2p/upnp/settings.hpp"
#include "tarnwick_core/transport/datagram.hpp"
#include "tarnwick_identity/id.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_protocol/packet.hpp"

namespace tarnwick_core::p2p {

using SocketAddr = candidate::SocketAddr;

// How many host candidates the manager gathers at most.
inline constexpr std::uint32_t kMaxHostCandidates = 32;

struct ManagerSettings {
    // The P2P servers: the server name (a runtime setting whose default is the
    // build setting) or, for tests, a list of addresses that is never resolved.
    server::Settings server;
    // Off: no server probing at all (no name is resolved, nothing is sent).
    bool server_probing = true;
    // Off: no UPnP task (no SSDP search leaves the host).
    bool upnp = true;
    upnp::UpnpSettings upnp_settings;
    // Clock of every agent's check schedule.
    const runtime::Clock* agent_clock = &runtime::SteadyClock::instance();
    // Called from a peer's agent task when its pair in use failed and no other
    // took its place, or another took its place, so that the owner recomputes
    // that peer's path at once.
    std::function<void(const tarnwick_identity::id::DeviceID&)> on_path_recompute;
    // Host candidates to start with instead of the host's interface addresses
    // (tests); none: gathered from the interfaces.
    std::optional<std::vector<candidate::Candidate>> host_candidates;
};

class P2PManager {
public:
    // Builds the manager on `executor` with the shared own identity and the one
    // overlay socket. Never fails and never blocks (the server name is resolved
    // by the probing task off the runtime's threads).
    [[nodiscard]] static std::shared_ptr<P2PManager> create(runtime::Executor executor,
                                                            std::shared_ptr<const tarnwick_identity::Identity> identity,
                                                            std::shared_ptr<transport::DatagramSocket> socket,
                                                            ManagerSettings settings = {});

    P2PManager(const P2PManager&) = delete;
    P2PManager& operator=(const P2PManager&) = delete;
    virtual ~P2PManager();

    // The device's agent: the existing one (after queueing a restart on it) or a
    // new one filed under the peer's DeviceID.
    virtual std::shared_ptr<Agent> add_peer(const tarnwick_identity::PublicIdentity& peer);
    // The agent filed under this device, or null.
    virtual std::shared_ptr<Agent> agent(const tarnwick_identity::id::DeviceID& id) const;
    // The local candidates as a set (equal type and address collapse to one),
    // without those inside an overlay subnet.
    virtual candidate::CandidateSet local_candidates() const;
    // Replaces the location table from the control server's answer: a status
    // whose address text is no bare IP address logs WARN "invalid geo address",
    // one without a location WARN "endpoint has no location"; both are skipped,
    // a later status for the same address replaces an earlier one. Then the
    // local candidates are relabelled. An empty list clears every location.
    virtual void set_geo(const std::vector<config::client::EndpointStatus>& statuses);
    // Ends the probing, the UPnP task and every agent; empties the agent table.
    virtual void stop();
    // A P2P server's answer (a response from the zero device id) and its
    // datagram's source: handed to the server probing.
    virtual void handle_server_answer(const message::BindMessage& msg, const SocketAddr& source);

    // Routes a received Binding body: an undecodable message is dropped
    // silently; from the zero device id a response goes to handle_server_answer
    // and a request is dropped; otherwise the message goes to the sender's
    // agent with its exact message and signature bytes, or is dropped with
    // TRACE "unknown peer {}, ignore". Never waits.
    void handle_input(const SocketAddr& source, const tarnwick_protocol::Binding& binding);

    // The shared candidate set itself (the probing, the UPnP task and every
    // agent hold the same one).
    const candidate::LocalCandidates& shared_local_candidates() const;
    // The server probing; none when it is switched off or for a test double.
    const std::optional<server::ServerGather>& server() const;
    // Number of agents in the table.
    std::size_t agent_count() const;
    // The subnets of the networks up on this host, shared with every agent.
    const std::shared_ptr<OverlaySubnets>& overlay_subnets() const;

    struct State;

protected:
    // A test double's base: no tasks, an empty candidate set, no agents.
    P2PManager();

private:
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick_core::p2p
