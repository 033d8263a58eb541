#pragma once
// Topology (tarnwick_core::topology): what all networks of one login share about
// remote devices. One per core object (Tarnwick::auto_), copied into every
// network; copies are cheap handles on the same state.
//
// It holds
//   - the own Identity and the transport,
//   - the relay link manager (OrbRelay), one per login, stopped with the topology,
//   - the core-wide peer table (every peer any network accepted since login,
//     never shrinking), an immutable map swapped whole; the receive pipeline
//     looks senders up in it without locking,
//   - batch_lock, which serialises the read-copy-update of that table,
//   - the P2P manager (tarnwick_core/p2p/manager.hpp), stopped with the topology,
//   - the sending end of the 256-slot control-packet queue, whose consumer is
//     the control-packet task: relay handshake replies go to the relay link
//     manager, binding messages to P2PManager::handle_input, anything else is
//     dropped. It ends when every sending end is gone; stop() aborts it.
// Its tasks start on the executor given to create().

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "events/bus.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/config/client.hpp"
#include "tarnwick_core/config/network.hpp"
#include "tarnwick_core/error.hpp"
#include "tarnwick_core/orb/negotiate.hpp"
#include "tarnwick_core/p2p/manager.hpp"
#include "tarnwick_core/path.hpp"
#include "tarnwick_core/path/decision.hpp"
#include "tarnwick_core/path/p2p_info.hpp"
#include "tarnwick_core/peer.hpp"
#include "tarnwick_core/task_list.hpp"
#include "tarnwick_core/transport.hpp"
#include "tarnwick_core/transport/datagram.hpp"
#include "tarnwick_identity/id.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_protocol/buff.hpp"
#include "tarnwick_protocol/packet.hpp"

namespace tarnwick_core::topology {

using tarnwick_identity::id::DeviceID;

// DeviceID -> shared Peer; immutable once published.
using PeerMap = std::unordered_map<DeviceID, std::shared_ptr<peer::Peer>>;
// One peer's direct-link status as the local API shows it.
using P2PInfo = path::P2PInfoOf<p2p::CandidateStatus>;

// One relay handshake reply or binding message taken from the receive pipeline;
// `buff` starts at the packet's body.
struct ControlPacket {
    SocketAddr source;
    tarnwick_protocol::PacketKind kind = tarnwick_protocol::PacketKind::Binding;
    tarnwick_protocol::Buff buff;
};

inline constexpr std::size_t kControlQueueSize = 256;
inline constexpr std::size_t kUploadTriggerSlots = 32;

// A replacement consumer of the control-packet queue (tests that look at what
// the receive pipeline offers); empty means the control-packet task.
using ControlConsumer = std::function<runtime::Task<void>(runtime::Receiver<ControlPacket>)>;

struct Options {
    ControlConsumer control_consumer;
    // The login's relay link manager; empty: create() makes one on its executor
    // with the own identity and the socket.
    std::shared_ptr<orb::OrbRelay> orb;
};

struct Inner;  // the shared state (src/topology_inner.hpp)

class Topology {
public:
    // Makes the state and starts the control-packet consumer on `executor`.
    [[nodiscard]] static Topology create(runtime::Executor executor, std::shared_ptr<transport::DatagramSocket> socket,
                                         std::shared_ptr<const tarnwick_identity::Identity> identity,
                                         std::shared_ptr<p2p::P2PManager> p2p, Options options = {});
    // The same over a transport handle that is a DatagramSocket (UdpTransport, MemoryTransport).
    template <class T>
    requires std::derived_from<T, transport::DatagramSocket>
    [[nodiscard]] static Topology create(runtime::Executor executor, T transport,
                                         std::shared_ptr<const tarnwick_identity::Identity> identity,
                                         std::shared_ptr<p2p::P2PManager> p2p, Options options = {}) {
        return create(std::move(executor), transport::share(std::move(transport)), std::move(identity), std::move(p2p),
                      std::move(options));
    }

    const std::shared_ptr<Inner>& inner() const { return inner_; }
    const runtime::Executor& executor() const;
    const tarnwick_identity::Identity& identity() const;
    // The own identity, shared read-only by the core, the topology and every network.
    const std::shared_ptr<const tarnwick_identity::Identity>& shared_identity() const;
    // The one socket shared by the core, the topology and every network.
    const std::shared_ptr<transport::DatagramSocket>& socket() const;
    // Sends every buffer as one datagram to the path's endpoint, in list order
    // (a round of up to 128 per send_many call); stops at the first datagram
    // the transport fails and gives its IOError, the buffers behind it unsent.
    // A path without an endpoint sends nothing and succeeds. `buffs` must stay
    // valid until the task ends.
    [[nodiscard]] runtime::Task<std::expected<void, error::Error>> send_buff_vec(
        path::Path path, std::span<const tarnwick_protocol::Buff> buffs) const;
    // One snapshot of the core-wide peer table.
    std::shared_ptr<const PeerMap> peers() const;
    const std::shared_ptr<p2p::P2PManager>& p2p() const;
    const std::shared_ptr<orb::OrbRelay>& orb() const;
    // Copies of the control-packet queue's sending end (offer with try_send).
    const runtime::Sender<ControlPacket>& control_sender() const { return *control_tx_; }

    // Updates the core-wide peer table from a network's configuration and gives
    // the peers accepted from `infos` (peer synchronisation).
    [[nodiscard]] runtime::Task<std::vector<std::shared_ptr<peer::Peer>>> batch_add(
        std::vector<config::network::PeerInfo> infos) const;

    // --- paths and direct-link status (src/paths.cpp) ----------------------------
    // One path per requested peer that the peer table knows (path/decision.hpp),
    // under the read lock of the negotiated relay options for the whole pass.
    // The caller holds the lock of `overrides`.
    path::PathTable compute_paths_with_orb(std::span<const DeviceID> ids, const path::OverrideMap& overrides) const;
    // The peer's Connected agent's address as Direct, else the relay fallback as Orb.
    std::optional<path::Path> get_fallback(const DeviceID& peer) const;
    // A copy of the negotiated relay options of every peer.
    orb::DeviceOrbStatusTable get_orb_status() const;
    // The direct-link status of every peer met during the login.
    std::unordered_map<DeviceID, P2PInfo> p2p_status() const;
    // Asks the peer's agent to check every pair again; nothing for an unknown peer.
    void restart_agent(const DeviceID& peer) const;
    // A receiver of the peer agent's state broadcast, or none when the peer is unknown.
    std::optional<runtime::BroadcastReceiver<p2p::AgentState>> subscribe_p2p_state(const DeviceID& peer) const;
    // A control-plane two-relay override (our group, their group) made concrete
    // from the peer's negotiated options; none when no pair joins both groups.
    std::optional<path::PathMeta> convert_multi_orb_path(const DeviceID& peer, std::uint32_t our_group,
                                                         std::uint32_t their_group) const;

    // Starts a task and keeps its handle among the topology's tasks; `name` is
    // what a crash report of the task calls it.
    void append_task(runtime::Task<void> task, std::string name = "topology task") const;

    // --- relay-status reports and the candidate upload's trigger (topology_tasks.hpp) ---
    // A relay-status report of the control plane: negotiates the relay options
    // toward every reported peer, stores them (a peer the report does not name
    // keeps its entry) and sends the report unchanged on ORB_STATUS.
    void on_orb_status(std::vector<config::client::ClientOrbStatus> reports) const;
    // The 32-slot trigger of the candidate upload: each message asks for an
    // upload pass now. Nothing in the system sends on it yet.
    const runtime::BroadcastSender<events::Unit>& upload_trigger() const { return *upload_trigger_; }

    // Stops the P2P manager and the relay link manager, then aborts every task
    // of the topology, the control-packet task first (idempotent).
    void stop() const;
    bool is_stopped() const;

private:
    Topology() = default;
    std::shared_ptr<Inner> inner_;
    std::shared_ptr<TaskList> tasks_;
    std::shared_ptr<runtime::Sender<ControlPacket>> control_tx_;
    std::shared_ptr<runtime::BroadcastSender<events::Unit>> upload_trigger_;
};

}  // namespace tarnwick_core::topology
