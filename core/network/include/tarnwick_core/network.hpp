#pragma once
// Network (tarnwick_core::network): one joined overlay network. The core object
// makes it with Network::connect, keeps it in its network table and hands copies
// to the host side; copies are handles on the same state (src/network_inner.hpp).
//
// The state holds the network's tables (peers, paths, ARP, ACL, listener), its
// configuration watch value and the queue of path recompute requests. The
// read-mostly tables are immutable values swapped whole, so the packet paths
// read them without locking. Datagrams leave through the topology's socket.
//
// Background tasks (started by network::Configuration, in this order): path
// worker, synchronisation, configuration, and optionally relay status, P2P state
// and ACL watchers. Network::stop aborts them all; nothing else does.
// The path worker (tarnwick_core/network/path_worker.hpp) is the only writer of
// the path table.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "tarnwick_core/config/network.hpp"
#include "tarnwick_core/config/provider.hpp"
#include "tarnwick_core/error.hpp"
#include "tarnwick_core/ethernet.hpp"
#include "tarnwick_core/listener.hpp"
#include "tarnwick_core/network/path_worker.hpp"
#include "tarnwick_core/path.hpp"
#include "tarnwick_core/peer.hpp"
#include "tarnwick_core/task_list.hpp"
#include "tarnwick_core/topology.hpp"
#include "tarnwick_identity/id.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_protocol/batch.hpp"
#include "tarnwick_protocol/buff.hpp"
#include "tarnwick_protocol/net_id.hpp"

namespace logger {
class RateLimit;
}

namespace tarnwick_core::network {

using tarnwick_identity::id::DeviceID;
using tarnwick_protocol::Buff;
using tarnwick_protocol::NetId;

using PeerMap = topology::PeerMap;                                  // DeviceID -> shared Peer
using ConfigValue = std::optional<config::network::NetworkConfig>;  // the configuration watch value

inline constexpr std::size_t kP2PStateQueue = 4;

// Settings of a network; the defaults are the production values.
struct Options {
    // Period of the P2P-state watcher's subscription pass (also the period of its
    // "subscribe ... p2p state failed" warning for a peer without a receiver).
    runtime::Duration p2p_subscribe_period = std::chrono::seconds(5);
    // Pause of the path worker after each pass.
    runtime::Duration path_worker_pause = std::chrono::seconds(1);
    // The path worker's body; empty: path_worker with path_worker_pause.
    // Replaced like the topology's control-packet consumer (tests that record
    // the requests).
    PathWorker path_worker;
    // The clock of the network's timers (the P2P subscription pass, the path
    // worker's pause); none: the steady clock.
    std::shared_ptr<const runtime::Clock> clock;
    // Bounds the send path's "unknown device id" notices (frames to a MAC that
    // no peer announced); none: one process-wide limit of 5 per 10 seconds.
    std::shared_ptr<logger::RateLimit> unknown_device_notices;
};

struct Inner;  // the shared state (src/network_inner.hpp)

class Network {
public:
    // Builds the network (MAC derived from identity and id; Openssl error when
    // that fails, and nothing is started) and starts its path worker on the
    // topology's executor.
    [[nodiscard]] static std::expected<Network, error::Error> connect(
        NetId id, std::shared_ptr<const tarnwick_identity::Identity> identity, topology::Topology topology,
        Options options = {});

    const std::shared_ptr<Inner>& inner() const { return inner_; }
    NetId id() const;
    const ethernet::mac::MAC& mac() const;
    bool is_stopped() const;
    // The executor the network's tasks run on (the topology's).
    const runtime::Executor& executor() const;
    // Handles of the network's tasks, in start order.
    std::vector<runtime::TaskHandle> task_handles() const { return tasks_->snapshot(); }

    // Starts a background task and appends its handle to the task list; `name`
    // is what a crash report of the task calls it.
    void append_task(runtime::Task<void> task, std::string name = "network task") const;

    // A new receiver of the configuration watch: it can read the current value,
    // sees every later change, and reports closure once the network's
    // configuration task is gone.
    runtime::WatchReceiver<ConfigValue> config_watch() const;

    // Installs the host side's listener for this network's received frames.
    void subscribe(std::shared_ptr<tarnwick::DataListener> listener) const;

    // One snapshot of the network's member table (its latest configuration's peers).
    std::shared_ptr<const PeerMap> members() const;
    // The device that announced `mac` here, or none.
    std::optional<DeviceID> lookup_mac(const ethernet::mac::MAC& mac) const;

    // A copy of the current path table.
    PathMap paths() const;
    // Replaces the path table (tests and benchmarks with hand-made paths; the
    // path worker may overwrite entries at its next pass).
    void set_paths(PathMap paths) const;
    // A copy of the path overrides (peer -> path kind), taken under their mutex.
    OverrideMap override_paths() const;
    // Replaces the path overrides whole; the path worker applies them at its
    // next computation for each peer, and the next configuration applied
    // replaces them again.
    void set_override_paths(OverrideMap overrides) const;
    // Asks the path worker to recompute these peers' paths; offered without
    // waiting (a full queue drops the request, like every control item).
    void request_paths(std::vector<DeviceID> ids) const;

    // Logs, resets the listener to DefaultListener, aborts every task, sets `stopped`.
    void stop() const;

    // --- send path ------------------------------------------------------------
    // A copy of the peer's path from one snapshot, or none.
    std::optional<path::Path> lookup_method(const DeviceID& peer) const;
    // Runs op(const peer::Peer&) on the member found in one snapshot of the peer table.
    template <class F>
    auto execute_peer(const DeviceID& id, F&& op) const -> std::optional<std::invoke_result_t<F, const peer::Peer&>> {
        auto snapshot = members();
        auto it = snapshot->find(id);
        if (it == snapshot->end())
            return std::nullopt;
        return std::invoke(std::forward<F>(op), std::as_const(*it->second));
    }
    [[nodiscard]] runtime::Task<std::expected<void, error::Error>> send_data_buff(DeviceID peer, Buff frame) const;
    // Sends a copy of the frame to every member but the own device; always succeeds.
    [[nodiscard]] runtime::Task<std::expected<void, error::Error>> broadcast(Buff frame) const;
    [[nodiscard]] runtime::Task<std::expected<void, error::Error>> process_local_frame_buff(Buff frame) const;
    // Seals a batch in place on a sealing thread; the outcome travels with its completion flag.
    void process_buff_vec(tarnwick_protocol::ProcessBuffVec batch) const;
    // Sends a finished batch's datagrams in order to the peer's current endpoint,
    // in as few system calls as the transport allows (one for a usual batch).
    [[nodiscard]] runtime::Task<std::expected<void, error::Error>> send_data_buff_vec(
        tarnwick_protocol::SendBuffVec batch) const;
    // The same two steps with the path carried from one to the other: the sealing
    // side records the path whose framing it used in `framed_with` (before the
    // batch is marked done; left alone when the batch fails before a path is
    // taken), and the send side sends to that path's endpoint. A path change in
    // between cannot send a Data packet to a relay or a RelayData packet to a
    // direct peer; the batch goes where its framing is meant for.
    void process_buff_vec(tarnwick_protocol::ProcessBuffVec batch, std::optional<path::Path>& framed_with) const;
    [[nodiscard]] runtime::Task<std::expected<void, error::Error>> send_data_buff_vec(
        tarnwick_protocol::SendBuffVec batch, path::Path framed_with) const;
    // send_data_buff_vec(batch, framed_with) without waiting, from any thread:
    // false when the socket could not take every datagram now; the sent ones
    // are then gone from the batch and the rest waits for send_data_buff_vec.
    // True when the batch is finished with (sent, or dropped on a transport
    // error or because it was not sealed or has no endpoint).
    [[nodiscard]] bool try_send_data_buff_vec(tarnwick_protocol::SendBuffVec& batch,
                                              const path::Path& framed_with) const;
    // The same for consecutive finished batches, in their order, each handled as
    // send_data_buff_vec would (a failed one does not stop the others); their
    // datagrams share system calls. The buffers of sent batches are released.
    // With `framed_with` (one path per batch) each batch goes to the endpoint of
    // the path it was framed for instead of the peer's current one.
    // Gives how many batches failed and the first failure.
    struct BatchSendReport {
        std::size_t failed = 0;
        std::optional<error::Error> first_error;
    };
    [[nodiscard]] runtime::Task<BatchSendReport> send_data_buff_vecs(
        std::span<tarnwick_protocol::SendBuffVec> batches, std::span<const path::Path> framed_with = {}) const;

    // --- receive path -----------------------------------------------------------
    // Records that `peer` sent from `mac` (the first source MAC of a received batch).
    // A MAC that belongs to another device still in `members` (the member table the
    // caller already holds) stays with that device.
    void learn_mac(const ethernet::mac::MAC& mac, const DeviceID& peer, const PeerMap& members) const;
    // Keeps, in order, the frames the inbound ACL lets in (unclassifiable frames pass).
    void decrypt_and_filter(std::vector<Buff>& frames) const;
    // Gives the frames to the current listener and waits for it; its error is dropped.
    runtime::Task<void> dispatch_packets(DeviceID peer, std::vector<Buff> frames) const;

private:
    Network(std::shared_ptr<Inner> inner, std::shared_ptr<TaskList> tasks)
        : inner_(std::move(inner)), tasks_(std::move(tasks)) {}

    std::shared_ptr<Inner> inner_;
    std::shared_ptr<TaskList> tasks_;
};

// Starts a new network's watchers; made by Tarnwick::connect right after Network::connect.
struct Configuration {
    const Network& network;
    std::shared_ptr<config::Configr> configr;

    // The synchronisation task, then the configuration task.
    void enable_network() const;
    // The relay-status watcher.
    void enable_orb() const;
    // The P2P-state watcher.
    void enable_p2p() const;
    // The ACL watcher.
    void enable_acl() const;
};

}  // namespace tarnwick_core::network
