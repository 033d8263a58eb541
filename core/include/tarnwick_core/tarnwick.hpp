#pragma once
// Tarnwick (tarnwick_core::tarnwick): the overlay core, one per login. It owns the
// topology, the table of joined networks and the receive pipeline:
//
//   receive loop --(batches of <= 32 datagrams, round robin)--> 1 or 2 process workers
//        |                                                           | results
//        +--(result receivers, in read order)--> dispatch task <-----+
//                                                    |
//                                   each network's DataListener, in read order
//
// A worker sorts a batch by packet kind: relay replies and binding messages go to
// the topology's control-packet queue (dropped when it is full), data frames are
// grouped by (network, source peer), opened with the peer's key, their first
// source MAC learned and, for Normal peers, filtered by the inbound ACL. Frames are
// never copied. The network table is a sharded map that the packet paths only
// try-lock: a busy shard drops that network's frames with a warning.
//
// Tarnwick::auto_ builds the core, starts the workers, the dispatch task and the
// key upload, and gives back the receive loop for the caller to start (and abort
// at logout; the workers and the dispatch task then drain and end by themselves).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/config/provider.hpp"
#include "tarnwick_core/error.hpp"
#include "tarnwick_core/listener.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_core/p2p/manager.hpp"
#include "tarnwick_core/peer.hpp"
#include "tarnwick_core/timer.hpp"
#include "tarnwick_core/topology.hpp"
#include "tarnwick_core/transport.hpp"
#include "tarnwick_core/transport/datagram.hpp"
#include "tarnwick_identity/id.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_protocol/buff.hpp"
#include "tarnwick_protocol/net_id.hpp"

namespace tarnwick_core::utils {

inline constexpr const char* kParallelNumEnvVar = "TARNWICK_PARALLEL_NUM";

// TARNWICK_PARALLEL_NUM when it is a decimal unsigned integer (optional leading
// "+", digits only, within the machine word), 0 included; otherwise the number of
// processors available to the process (1 when unknown).
std::size_t parallel_num();
// The same from a given value and processor count (nullopt value: unset).
std::size_t parallel_num_from(std::optional<std::string_view> value, std::size_t processors);
// The number of process workers for a parallel_num value: 1 for 0 or 1, else 2.
std::size_t worker_count(std::size_t parallel);

}  // namespace tarnwick_core::utils

namespace tarnwick_core::tarnwick {

using tarnwick_identity::id::DeviceID;
using tarnwick_protocol::Buff;
using tarnwick_protocol::NetId;

// --- pipeline records -------------------------------------------------------------

// One received datagram.
struct IncomingPacket {
    SocketAddr addr;
    Buff buff;
};

// The data frames of one source peer in one network within one batch, in arrival order.
struct Container {
    std::vector<Buff> buffs;
    std::shared_ptr<peer::Peer> peer;
};

// A worker's result for one batch: network -> source peer -> frames.
using PeerContainers = std::unordered_map<DeviceID, Container>;
using PacketsContainer = std::unordered_map<NetId, PeerContainers>;

// One batch on its way to a worker, with where its result goes.
struct ProcessContainer {
    std::vector<IncomingPacket> packets;
    runtime::OneshotSender<PacketsContainer> reply;
};

inline constexpr std::size_t kWorkerQueueSize = 1024;
inline constexpr std::size_t kDispatchQueueSize = 1024;
inline constexpr std::size_t kWorkerBatchTake = 32;
inline constexpr std::size_t kMaxWorkers = 2;

// Which optional watchers Tarnwick::connect starts for each network.
struct Switches {
    bool orb = false;
    bool p2p = false;
    bool acl = false;
};

using timer::Backoff;

// What tests inject; the defaults are the production values.
struct CoreOptions {
    topology::Options topology;
    // The login's P2P manager: its P2P servers, UPnP switch and agent clock.
    p2p::ManagerSettings p2p;
    network::Options network;
    // A manager to use instead of making one from `p2p` (test doubles).
    std::shared_ptr<p2p::P2PManager> p2p_manager;
    // Number of process workers; none: from utils::parallel_num (1 or 2).
    std::optional<std::size_t> workers;
    // Pause of the receive loop after a receive error other than reset, would
    // block or timed out, growing while the error persists.
    Backoff recv_error_backoff{std::chrono::milliseconds(1), std::chrono::milliseconds(200)};
    // Wait between attempts of the encryption-key upload.
    Backoff key_upload_backoff{std::chrono::seconds(1), std::chrono::seconds(60)};
    // How long one attempt of the key upload may take before it counts as failed.
    runtime::Duration key_upload_attempt_timeout{std::chrono::seconds(30)};
    // The clock of the core's timers (receive back-off, key upload, and the
    // networks' unless network.clock is set); none: the steady clock.
    std::shared_ptr<const runtime::Clock> clock;
};

class Inner;  // the core's state and receive pipeline (src/tarnwick_inner.hpp)

class Tarnwick {
public:
    // Named for `auto`, which C++ reserves. Builds the core on `executor` (topology
    // with its P2P manager, workers, dispatch task, key upload; options orb, p2p and
    // acl all on; with a Configr, the topology's relay-status sync, relay
    // configuration and candidate upload on the core's clock) and gives it with
    // the receive loop, which the caller starts and aborts at logout.
    [[nodiscard]] static std::pair<Tarnwick, runtime::Task<void>> auto_(
        runtime::Executor executor, std::shared_ptr<const tarnwick_identity::Identity> identity,
        std::shared_ptr<transport::DatagramSocket> socket, std::shared_ptr<config::Configr> configr,
        CoreOptions options = {});
    // The same over a transport handle that is a DatagramSocket (UdpTransport).
    template <class T>
    requires std::derived_from<T, transport::DatagramSocket>
    [[nodiscard]] static std::pair<Tarnwick, runtime::Task<void>> auto_(
        runtime::Executor executor, std::shared_ptr<const tarnwick_identity::Identity> identity, T transport,
        std::shared_ptr<config::Configr> configr, CoreOptions options = {}) {
        return auto_(std::move(executor), std::move(identity), transport::share(std::move(transport)),
                     std::move(configr), std::move(options));
    }

    // Joins a network: Network::connect, then its watchers as the switches say, then
    // the table entry. A network already joined under the same id is replaced and
    // stopped.
    [[nodiscard]] std::expected<network::Network, error::Error> connect(NetId id) const;

    // The joined network with this id (waits for the shard's lock; not for packet paths).
    std::optional<network::Network> get_network(NetId id) const;
    // Removes a network from the table (the host side does this at disconnect) and
    // gives it; stopping it is Network::stop.
    std::optional<network::Network> remove_network(NetId id) const;

    // The key upload: publishes the own X25519 public key (`key`) through the client
    // provider, each attempt abandoned after `attempt_timeout`, retrying with
    // `backoff` until it succeeds or the core is gone or its topology stopped (it is
    // one of the topology's tasks, so the stop also aborts it). The first failure is
    // logged at ERROR, later ones at WARN.
    [[nodiscard]] static runtime::Task<void> update_identity(std::shared_ptr<config::Configr> configr,
                                                             std::vector<std::uint8_t> key, std::weak_ptr<Inner> core,
                                                             Backoff backoff, runtime::Duration attempt_timeout,
                                                             std::shared_ptr<const runtime::Clock> clock);

    const std::shared_ptr<Inner>& inner() const { return inner_; }
    const topology::Topology& topology() const;
    const std::shared_ptr<config::Configr>& configr() const { return configr_; }
    Switches switches() const;

private:
    struct SwitchState {
        mutable std::mutex mutex;  // held only to set or read
        Switches value;
    };
    Tarnwick(std::shared_ptr<Inner> inner, std::shared_ptr<config::Configr> configr)
        : inner_(std::move(inner)), configr_(std::move(configr)), options_(std::make_shared<SwitchState>()) {}

    std::shared_ptr<Inner> inner_;
    std::shared_ptr<config::Configr> configr_;  // null only for a core not built by auto_
    std::shared_ptr<SwitchState> options_;
};

}  // namespace tarnwick_core::tarnwick
