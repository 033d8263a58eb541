#pragma once
// Network (tarnwick_core::network): one joined overlay network. The core object
// makes it with Network::connect, keeps it in its network table and hands copies
// to the host side; copies are handles on the same network::Inner.
//
// network::Inner holds the network's tables (peers, paths, ARP, ACL, listener),
// its configuration watch value and the queue of path recompute requests. The
// read-mostly tables are immutable values swapped whole (ArcSwap), so the packet
// paths read them without locking.
//
// Background tasks (started by network::Configuration, in this order): path
// worker, synchronisation, configuration, and optionally relay status, P2P state
// and ACL watchers. Network::stop aborts them all; nothing else does.
//
// The relay subsystem's path worker does not exist yet: the STAND-IN worker
// records every recompute request (PathRequestLog) and never changes the path
// table, which tests fill by hand with set_paths.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "tarnwick_core/acl.hpp"
#include "tarnwick_core/arc_swap.hpp"
#include "tarnwick_core/arp.hpp"
#include "tarnwick_core/config/client.hpp"
#include "tarnwick_core/config/network.hpp"
#include "tarnwick_core/config/provider.hpp"
#include "tarnwick_core/error.hpp"
#include "tarnwick_core/ethernet.hpp"
#include "tarnwick_core/listener.hpp"
#include "tarnwick_core/p2p_stand_in.hpp"
#include "tarnwick_core/path.hpp"
#include "tarnwick_core/peer.hpp"
#include "tarnwick_core/task_list.hpp"
#include "tarnwick_core/topology.hpp"
#include "tarnwick_core/transport.hpp"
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
using PathMap = std::unordered_map<DeviceID, path::Path>;           // DeviceID -> Path
using OverrideMap = std::unordered_map<DeviceID, path::PathMeta>;   // DeviceID -> override kind
using ConfigValue = std::optional<config::network::NetworkConfig>;  // the configuration watch value
using PathRequest = std::vector<DeviceID>;                          // one recompute request

inline constexpr std::size_t kPathRequestQueue = 128;
inline constexpr std::size_t kP2PStateQueue = 4;

// STAND-IN for the relay subsystem's path worker: every recompute request it
// takes, in order. Thread-safe; shared between the worker and the test.
class PathRequestLog {
public:
    void record(PathRequest request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    std::vector<PathRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<PathRequest> requests_;
};

// What tests inject; the defaults are the production values.
struct Options {
    // Period of the P2P-state watcher's subscription pass (also the period of its
    // "subscribe ... p2p state failed" warning for a peer without a receiver).
    runtime::Duration p2p_subscribe_period = std::chrono::seconds(5);
    // Pause of the path worker between two passes.
    runtime::Duration path_worker_pause = std::chrono::seconds(1);
    // Where the stand-in path worker records the requests it takes (none: it
    // takes and forgets them).
    std::shared_ptr<PathRequestLog> path_requests_log;
    // When false, the path worker holds its queue without taking anything, so
    // requests stay queued (tests of the 128-slot limit).
    bool start_path_worker = true;
    // When set, the path worker takes nothing until this value becomes true, so
    // a test can fill the queue and then see what it held.
    std::optional<runtime::WatchReceiver<bool>> path_worker_gate;
    // Bounds the send path's "unknown device id" notices (frames to a MAC that
    // no peer announced); none: one process-wide limit of 5 per 10 seconds.
    std::shared_ptr<logger::RateLimit> unknown_device_notices;
};

template <Transport T>
class Network;

template <Transport T>
struct Inner {
    using AgentStates = std::pair<DeviceID, runtime::BroadcastReceiver<p2p::AgentState>>;

    Inner(tarnwick_identity::Identity identity, runtime::Sender<PathRequest> path_requests,
          topology::Topology<T> topology, runtime::WatchSender<ConfigValue> config_tx,
          runtime::WatchReceiver<ConfigValue> config_rx, NetId id, ethernet::mac::MAC mac, Options options)
        : identity(std::move(identity)),
          peers(std::make_shared<const PeerMap>()),
          paths(std::make_shared<const PathMap>()),
          path_requests(std::move(path_requests)),
          topology(std::move(topology)),
          listener(std::make_shared<tarnwick::DefaultListener>()),
          config_tx(std::move(config_tx)),
          config_rx(std::move(config_rx)),
          id(id),
          mac(mac),
          options(std::move(options)) {}
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;

    // Fields in declaration order (also the order in which they are released).
    tarnwick_identity::Identity identity;                           // own identity (a copy)
    ArcSwap<const PeerMap> peers;                                   // this network's members
    ArcSwap<const PathMap> paths;                                   // written by the path worker
    runtime::Sender<PathRequest> path_requests;                     // 128 slots, offered without waiting
    std::mutex override_paths_mutex;                                // short-held
    OverrideMap override_paths;                                     // guarded by override_paths_mutex
    topology::Topology<T> topology;                                 // shared with the core
    ArcSwap<tarnwick::DataListener> listener;                       // starts as DefaultListener
    ethernet::arp::ArpTable arp;                                    // MAC -> DeviceID
    runtime::AsyncRwLock<std::unordered_set<DeviceID>> subscribed;  // peers whose agent state is watched
    acl::FilterEngine acl;                                          // starts allowing all
    runtime::WatchSender<ConfigValue> config_tx;                    // written only by watch_config
    runtime::WatchReceiver<ConfigValue> config_rx;                  // each watcher copies it
    NetId id;
    ethernet::mac::MAC mac;            // own MAC in this network
    std::atomic<bool> stopped{false};  // set by Network::stop
    Options options;

    // --- recompute requests -------------------------------------------------
    // Offers the ids (in order) to the path worker without waiting; dropped silently when full.
    void refresh_paths_for(std::vector<DeviceID> ids) const;
    // refresh_paths_for with every peer of the current table.
    void update_all_paths() const;
    // refresh_paths_for with the status entries that name members of this network.
    void update_orb_paths(const std::vector<config::client::ClientOrbStatus>& statuses) const;
    // Logs the change and asks for that peer's path.
    void on_peer_state_changed(const DeviceID& id, p2p::AgentState state) const;

    // --- watcher bodies (each holds its own reference to the state) ----------
    static runtime::Task<void> watch_config(std::shared_ptr<Inner> self, std::shared_ptr<config::Configr> configr);
    static runtime::Task<void> watch_acl(std::shared_ptr<Inner> self);
    static runtime::Task<void> watch_orb(std::shared_ptr<Inner> self);
    static runtime::Task<void> p2p_run(std::shared_ptr<Inner> self);
    static runtime::Task<void> try_subscribe_p2p(std::shared_ptr<Inner> self, runtime::Sender<AgentStates> tx);
    static runtime::Task<void> watch_p2p(std::shared_ptr<Inner> self, runtime::Receiver<AgentStates> rx);

    // --- peer synchronisation -----------------------------------------------
    static runtime::Task<void> sync(std::shared_ptr<Inner> self);
    static runtime::Task<void> sync_network(std::shared_ptr<Inner> self);
    static runtime::Task<void> sync_peer(std::shared_ptr<Inner> self);
    // The current configuration's peers (marking it seen), or none before the first one.
    static std::optional<std::vector<config::network::PeerInfo>> poll_peers(runtime::WatchReceiver<ConfigValue>& rx);

    // STAND-IN path worker: takes requests (up to 32 at once), records them in
    // options.path_requests_log, pauses options.path_worker_pause, repeats.
    static runtime::Task<void> path_worker(std::shared_ptr<Inner> self, runtime::Receiver<PathRequest> rx);
};

template <Transport T>
class Network {
public:
    // Builds the network (MAC derived from identity and id; Openssl error when
    // that fails, and nothing is started) and starts its path worker on the
    // topology's executor.
    static std::expected<Network, error::Error> connect(NetId id, tarnwick_identity::Identity identity,
                                                        topology::Topology<T> topology, Options options = {});

    const std::shared_ptr<Inner<T>>& inner() const { return inner_; }
    NetId id() const { return inner_->id; }
    const ethernet::mac::MAC& mac() const { return inner_->mac; }
    bool is_stopped() const { return inner_->stopped.load(std::memory_order_acquire); }
    // Handles of the network's tasks, in start order.
    std::vector<runtime::TaskHandle> task_handles() const { return tasks_->snapshot(); }

    // Starts a background task and appends its handle to the task list.
    void append_task(runtime::Task<void> task) const;

    // Installs the host side's listener for this network's received frames.
    void subscribe(std::shared_ptr<tarnwick::DataListener> listener) const;

    // A copy of the current path table.
    PathMap paths() const;
    // STAND-IN for the path worker's writes: replaces the path table (tests, hand-made paths).
    void set_paths(PathMap paths) const;

    // Logs, resets the listener to DefaultListener, aborts every task, sets `stopped`.
    void stop() const;

    // --- send path ------------------------------------------------------------
    // A copy of the peer's path from one snapshot, or none.
    std::optional<path::Path> lookup_method(const DeviceID& peer) const;
    // Runs op(const peer::Peer&) on the member found in one snapshot of the peer table.
    template <class F>
    auto execute_peer(const DeviceID& id, F&& op) const -> std::optional<std::invoke_result_t<F, const peer::Peer&>> {
        auto snapshot = inner_->peers.load();
        auto it = snapshot->find(id);
        if (it == snapshot->end())
            return std::nullopt;
        return std::invoke(std::forward<F>(op), std::as_const(*it->second));
    }
    runtime::Task<std::expected<void, error::Error>> send_data_buff(DeviceID peer, Buff frame) const;
    // Sends a copy of the frame to every member but the own device; always succeeds.
    runtime::Task<std::expected<void, error::Error>> broadcast(Buff frame) const;
    runtime::Task<std::expected<void, error::Error>> process_local_frame_buff(Buff frame) const;
    // Seals a batch in place on a sealing thread; the outcome travels with its completion flag.
    void process_buff_vec(tarnwick_protocol::ProcessBuffVec batch) const;
    runtime::Task<std::expected<void, error::Error>> send_data_buff_vec(tarnwick_protocol::SendBuffVec batch) const;

    // --- receive path -----------------------------------------------------------
    // Keeps, in order, the frames the inbound ACL lets in (unclassifiable frames pass).
    void decrypt_and_filter(std::vector<Buff>& frames) const;
    // Gives the frames to the current listener and waits for it; its error is dropped.
    runtime::Task<void> dispatch_packets(DeviceID peer, std::vector<Buff> frames) const;

private:
    Network(std::shared_ptr<Inner<T>> inner, std::shared_ptr<TaskList> tasks)
        : inner_(std::move(inner)), tasks_(std::move(tasks)) {}

    std::shared_ptr<Inner<T>> inner_;
    std::shared_ptr<TaskList> tasks_;
};

// Starts a new network's watchers; made by Tarnwick::connect right after Network::connect.
template <Transport T>
struct Configuration {
    const Network<T>& network;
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
