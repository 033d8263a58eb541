#pragma once
// Member definitions of network::Network<T> and network::Inner<T> for the
// network's life: connect, the task list, the listener, the path table, stop,
// the recompute-request queue with the stand-in path worker, and the starters of
// network::Configuration. The watcher bodies are in network_watch_impl.hpp, peer
// synchronisation in peer_sync_impl.hpp. Included only by the explicit-
// instantiation units.

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "crash_report/crash_report.hpp"
#include "logger/logger.hpp"
#include "runtime/time.hpp"
#include "tarnwick_core/network.hpp"

namespace tarnwick_core::network {

// --- building and stopping ----------------------------------------------------------

template <Transport T>
std::expected<Network<T>, error::Error> Network<T>::connect(NetId id, tarnwick_identity::Identity identity,
                                                            topology::Topology<T> topology, Options options) {
    auto [config_tx, config_rx] = runtime::watch<ConfigValue>(std::nullopt);
    auto mac = ethernet::mac::MAC::derive(identity, id);
    if (!mac)
        return std::unexpected(std::move(mac.error()));
    auto [path_tx, path_rx] = runtime::channel<PathRequest>(kPathRequestQueue);
    auto inner = std::make_shared<Inner<T>>(std::move(identity), std::move(path_tx), std::move(topology),
                                            std::move(config_tx), std::move(config_rx), id, *mac, std::move(options));
    Network net(inner, std::make_shared<TaskList>());
    net.append_task(Inner<T>::path_worker(inner, std::move(path_rx)));
    return net;
}

template <Transport T>
void Network<T>::append_task(runtime::Task<void> task) const {
    tasks_->append(crash_report::spawn_with_hub(inner_->topology.executor(), std::move(task)));
}

template <Transport T>
void Network<T>::subscribe(std::shared_ptr<tarnwick::DataListener> listener) const {
    inner_->listener.store(std::move(listener));
}

template <Transport T>
PathMap Network<T>::paths() const {
    return *inner_->paths.load();
}

template <Transport T>
void Network<T>::set_paths(PathMap paths) const {
    inner_->paths.store(std::make_shared<const PathMap>(std::move(paths)));
}

// Frames still arriving go nowhere; the tables, the filter and the configuration
// stay as they are until the last reference to the state is gone. Safe to repeat.
template <Transport T>
void Network<T>::stop() const {
    logger::debug("stopped", logger::field("id", inner_->id.debug()));
    inner_->listener.store(std::make_shared<tarnwick::DefaultListener>());
    tasks_->abort_all();
    inner_->stopped.store(true, std::memory_order_release);
}

// --- starting the watchers ----------------------------------------------------------

template <Transport T>
void Configuration<T>::enable_network() const {
    const auto& inner = network.inner();
    network.append_task(Inner<T>::sync(inner));
    network.append_task(Inner<T>::watch_config(inner, configr));
}

template <Transport T>
void Configuration<T>::enable_orb() const {
    network.append_task(Inner<T>::watch_orb(network.inner()));
}

template <Transport T>
void Configuration<T>::enable_p2p() const {
    network.append_task(Inner<T>::p2p_run(network.inner()));
}

template <Transport T>
void Configuration<T>::enable_acl() const {
    network.append_task(Inner<T>::watch_acl(network.inner()));
}

// --- recompute requests -------------------------------------------------------------

// Control items never wait: a full queue (or a gone worker) drops the request.
template <Transport T>
void Inner<T>::refresh_paths_for(std::vector<DeviceID> ids) const {
    (void)path_requests.try_send(std::move(ids));
}

template <Transport T>
void Inner<T>::update_all_paths() const {
    auto snapshot = peers.load();
    std::vector<DeviceID> ids;
    ids.reserve(snapshot->size());
    for (const auto& entry : *snapshot)
        ids.push_back(entry.first);
    refresh_paths_for(std::move(ids));
}

template <Transport T>
void Inner<T>::update_orb_paths(const std::vector<config::client::ClientOrbStatus>& statuses) const {
    auto snapshot = peers.load();
    std::vector<DeviceID> ids;
    for (const auto& status : statuses) {
        if (snapshot->contains(status.id))
            ids.push_back(status.id);
    }
    refresh_paths_for(std::move(ids));
}

template <Transport T>
void Inner<T>::on_peer_state_changed(const DeviceID& peer, p2p::AgentState state) const {
    if (logger::enabled(logger::Level::Debug)) {
        const std::string message = fmt::format("state change to {}", p2p::debug_name(state));
        logger::debug(message, logger::field("id", peer.to_string()));
    }
    refresh_paths_for({peer});
}

// STAND-IN path worker. PLUG-IN POINT: the relay subsystem's path worker replaces
// this body (merge the ids, compute with the overrides, swap the path table).
template <Transport T>
runtime::Task<void> Inner<T>::path_worker(std::shared_ptr<Inner> self, runtime::Receiver<PathRequest> rx) {
    if (!self->options.start_path_worker) {
        // Holds the queue open without taking anything (tests of the queue's limit).
        for (;;)
            co_await runtime::sleep(std::chrono::hours(24));
    }
    if (self->options.path_worker_gate) {
        auto gate = *self->options.path_worker_gate;
        while (!gate.borrow_and_update()) {
            const bool open = co_await gate.changed();
            if (!open && !gate.borrow()) {
                for (;;)
                    co_await runtime::sleep(std::chrono::hours(24));
            }
        }
    }
    std::vector<PathRequest> taken;
    taken.reserve(32);
    for (;;) {
        taken.clear();
        const std::size_t n = co_await rx.recv_many(taken, 32);
        if (n == 0)
            co_return;
        if (self->options.path_requests_log) {
            for (auto& request : taken)
                self->options.path_requests_log->record(std::move(request));
        }
        co_await runtime::sleep(self->options.path_worker_pause);
    }
}

}  // namespace tarnwick_core::network
