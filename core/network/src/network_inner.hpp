#pragma once
// The state behind a Network handle, and the bodies of its tasks. Private to the
// network (and to the test fixtures' narrow access API).

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "tarnwick_core/acl.hpp"
#include "tarnwick_core/snapshot_ptr.hpp"
#include "tarnwick_core/arp.hpp"
#include "tarnwick_core/config/client.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_core/p2p/agent_state.hpp"

namespace tarnwick_core::network {

struct Inner {
    using AgentStates = std::pair<DeviceID, runtime::BroadcastReceiver<p2p::AgentState>>;

    Inner(std::shared_ptr<const tarnwick_identity::Identity> identity, runtime::Sender<PathRequest> path_requests,
          topology::Topology topology, runtime::WatchSender<ConfigValue> config_tx,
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
    std::shared_ptr<const tarnwick_identity::Identity> identity;    // own identity, shared
    SnapshotPtr<const PeerMap> peers;                               // this network's members
    SnapshotPtr<const PathMap> paths;                               // written by the path worker
    runtime::Sender<PathRequest> path_requests;                     // 128 slots, offered without waiting
    std::mutex override_paths_mutex;                                // short-held
    OverrideMap override_paths;                                     // guarded by override_paths_mutex
    // Two-relay overrides of the configuration that had no negotiated option
    // yet (they stand as Auto): peer -> (our group, their group). Converted
    // again when relay status arrives; guarded by override_paths_mutex and
    // emptied whenever the override map is replaced whole.
    std::unordered_map<DeviceID, std::pair<std::uint32_t, std::uint32_t>> unconverted_multi;
    topology::Topology topology;                                    // shared with the core
    SnapshotPtr<tarnwick::DataListener> listener;                   // starts as DefaultListener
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
    // The path worker's pass over this state.
    static PathPass path_pass(const std::shared_ptr<Inner>& self);
    // Offers the ids (in order) to the path worker without waiting; dropped silently when full.
    void refresh_paths_for(std::vector<DeviceID> ids) const;
    // refresh_paths_for with every peer of the current table.
    void update_all_paths() const;
    // refresh_paths_for with the status entries that name members of this
    // network, after converting the two-relay overrides still waiting for an
    // option (those that now convert are recomputed too).
    void update_orb_paths(const std::vector<config::client::ClientOrbStatus>& statuses);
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
};

}  // namespace tarnwick_core::network
