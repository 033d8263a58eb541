// Member definitions of network::Network and network::Inner for the
// network's life: connect, the task list, the listener, the path table, stop,
// the recompute-request queue (its worker: path_worker.hpp), and the starters of
// network::Configuration. The watcher bodies are in network_watch.cpp, peer
// synchronisation in peer_sync.cpp.

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "crash_report/crash_report.hpp"
#include "logger/logger.hpp"
#include "runtime/time.hpp"
#include "network_inner.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_core/timer.hpp"
#include "network_log.hpp"

namespace tarnwick_core::network {

// --- building and stopping ----------------------------------------------------------

std::expected<Network, error::Error> Network::connect(NetId id,
                                                      std::shared_ptr<const tarnwick_identity::Identity> identity,
                                                      topology::Topology topology, Options options) {
    auto [config_tx, config_rx] = runtime::watch<ConfigValue>(std::nullopt);
    auto mac = ethernet::mac::MAC::derive(*identity, id);
    if (!mac)
        return std::unexpected(std::move(mac.error()));
    auto [path_tx, path_rx] = runtime::channel<PathRequest>(kPathRequestQueue);
    auto inner = std::make_shared<Inner>(std::move(identity), std::move(path_tx), std::move(topology),
                                         std::move(config_tx), std::move(config_rx), id, *mac, std::move(options));
    Network net(inner, std::make_shared<TaskList>());
    const PathWorker& worker = inner->options.path_worker;
    if (worker) {
        net.append_task(worker(std::move(path_rx)), "path worker");
    } else {
        auto clock = inner->options.clock ? inner->options.clock : timer::steady();
        net.append_task(path_worker(std::move(path_rx), Inner::path_pass(inner), std::move(clock),
                                    inner->options.path_worker_pause),
                        "path worker");
    }
    return net;
}

NetId Network::id() const {
    return inner_->id;
}

const ethernet::mac::MAC& Network::mac() const {
    return inner_->mac;
}

runtime::WatchReceiver<ConfigValue> Network::config_watch() const {
    return inner_->config_rx;
}

bool Network::is_stopped() const {
    return inner_->stopped.load(std::memory_order_acquire);
}

const runtime::Executor& Network::executor() const {
    return inner_->topology.executor();
}

std::shared_ptr<const PeerMap> Network::members() const {
    return inner_->peers.load();
}

std::optional<DeviceID> Network::lookup_mac(const ethernet::mac::MAC& mac) const {
    return inner_->arp.lookup(mac);
}

void Network::learn_mac(const ethernet::mac::MAC& mac, const DeviceID& peer, const PeerMap& members) const {
    (void)inner_->arp.learn(mac, peer, [&members](const DeviceID& owner) { return members.contains(owner); });
}

void Network::append_task(runtime::Task<void> task, std::string name) const {
    tasks_->append(crash_report::spawn_with_hub(inner_->topology.executor(), std::move(task), std::move(name)));
}

void Network::subscribe(std::shared_ptr<tarnwick::DataListener> listener) const {
    inner_->listener.store(std::move(listener));
}

PathMap Network::paths() const {
    return *inner_->paths.load();
}

void Network::set_paths(PathMap paths) const {
    inner_->paths.store(std::make_shared<const PathMap>(std::move(paths)));
}

OverrideMap Network::override_paths() const {
    std::lock_guard lock(inner_->override_paths_mutex);
    return inner_->override_paths;
}

void Network::set_override_paths(OverrideMap overrides) const {
    std::lock_guard lock(inner_->override_paths_mutex);
    inner_->override_paths.swap(overrides);
    // Two-relay overrides of the replaced configuration no longer wait for conversion.
    inner_->unconverted_multi.clear();
}

void Network::request_paths(std::vector<DeviceID> ids) const {
    inner_->refresh_paths_for(std::move(ids));
}

// Frames still arriving go nowhere; the tables, the filter and the configuration
// stay as they are until the last reference to the state is gone. Safe to repeat.
void Network::stop() const {
    kLog.debug("stopped", logger::field("id", inner_->id.debug()));
    inner_->listener.store(std::make_shared<tarnwick::DefaultListener>());
    tasks_->abort_all();
    inner_->stopped.store(true, std::memory_order_release);
}

// --- starting the watchers ----------------------------------------------------------

void Configuration::enable_network() const {
    const auto& inner = network.inner();
    network.append_task(Inner::sync(inner), "network sync");
    network.append_task(Inner::watch_config(inner, configr), "network config watch");
}

void Configuration::enable_orb() const {
    network.append_task(Inner::watch_orb(network.inner()), "relay status watch");
}

void Configuration::enable_p2p() const {
    network.append_task(Inner::p2p_run(network.inner()), "p2p watch");
}

void Configuration::enable_acl() const {
    network.append_task(Inner::watch_acl(network.inner()), "acl watch");
}

// --- recompute requests -------------------------------------------------------------

// Holds the state only weakly: the worker's queue closes, and the worker ends,
// once the network's state is gone.
PathPass Inner::path_pass(const std::shared_ptr<Inner>& self) {
    return [weak = std::weak_ptr<Inner>(self)](std::span<const DeviceID> ids) {
        auto inner = weak.lock();
        if (!inner)
            return;
        update_paths({inner->paths, inner->override_paths_mutex, inner->override_paths}, inner->topology, ids);
    };
}

// Control items never wait: a full queue (or a gone worker) drops the request.
void Inner::refresh_paths_for(std::vector<DeviceID> ids) const {
    (void)path_requests.try_send(std::move(ids));
}

void Inner::update_all_paths() const {
    auto snapshot = peers.load();
    std::vector<DeviceID> ids;
    ids.reserve(snapshot->size());
    for (const auto& entry : *snapshot)
        ids.push_back(entry.first);
    refresh_paths_for(std::move(ids));
}

void Inner::update_orb_paths(const std::vector<config::client::ClientOrbStatus>& statuses) {
    auto snapshot = peers.load();
    std::vector<DeviceID> ids;
    std::unordered_set<DeviceID> listed;  // what `ids` holds, for the overrides' check below
    for (const auto& status : statuses) {
        if (snapshot->contains(status.id)) {
            ids.push_back(status.id);
            listed.insert(status.id);
        }
    }
    {
        // Same lock order as a path pass: the override map, then the topology's options.
        std::lock_guard lock(override_paths_mutex);
        for (auto it = unconverted_multi.begin(); it != unconverted_multi.end();) {
            auto converted = topology.convert_multi_orb_path(it->first, it->second.first, it->second.second);
            if (!converted) {
                ++it;
                continue;
            }
            override_paths.insert_or_assign(it->first, *converted);
            if (snapshot->contains(it->first) && listed.insert(it->first).second)
                ids.push_back(it->first);
            it = unconverted_multi.erase(it);
        }
    }
    refresh_paths_for(std::move(ids));
}

void Inner::on_peer_state_changed(const DeviceID& peer, p2p::AgentState state) const {
    if (kLog.enabled(logger::Level::Debug)) {
        const std::string message = fmt::format("state change to {}", p2p::debug_name(state));
        kLog.debug(message, logger::field("id", peer.to_string()));
    }
    refresh_paths_for({peer});
}

}  // namespace tarnwick_core::network
