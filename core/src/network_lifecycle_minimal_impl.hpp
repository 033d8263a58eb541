#pragma once
// MINIMAL network lifecycle, enough for the receive pipeline and its tests:
// connect, append_task, subscribe, paths/set_paths, stop, the recompute-request
// queue and the stand-in path worker. The watcher starters of
// network::Configuration start nothing here.
//
// The full lifecycle (watchers, peer synchronisation) goes into
// network_lifecycle_impl.hpp; once that file exists the instantiation units
// include it INSTEAD of this one, so it must then define everything below.

#include <utility>

#include "crash_report/crash_report.hpp"
#include "logger/logger.hpp"
#include "runtime/time.hpp"
#include "tarnwick_core/network.hpp"

namespace tarnwick_core::network {

template <Transport T>
std::expected<Network<T>, error::Error> Network<T>::connect(NetId id, tarnwick_identity::Identity identity,
                                                            topology::Topology<T> topology, Options options) {
    auto [config_tx, config_rx] = runtime::watch<ConfigValue>(std::nullopt);
    auto mac = ethernet::mac::MAC::derive(identity, id);
    if (!mac) return std::unexpected(std::move(mac.error()));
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

template <Transport T>
void Network<T>::stop() const {
    logger::debug("stopped", logger::field("id", inner_->id.debug()));
    inner_->listener.store(std::make_shared<tarnwick::DefaultListener>());
    tasks_->abort_all();
    inner_->stopped.store(true, std::memory_order_release);
}

template <Transport T>
void Inner<T>::refresh_paths_for(std::vector<DeviceID> ids) const {
    (void)path_requests.try_send(std::move(ids));
}

template <Transport T>
void Inner<T>::update_all_paths() const {
    auto snapshot = peers.load();
    std::vector<DeviceID> ids;
    ids.reserve(snapshot->size());
    for (const auto& entry : *snapshot) ids.push_back(entry.first);
    refresh_paths_for(std::move(ids));
}

template <Transport T>
runtime::Task<void> Inner<T>::path_worker(std::shared_ptr<Inner> self, runtime::Receiver<PathRequest> rx) {
    if (!self->options.start_path_worker) {
        // Holds the queue open without taking anything (tests of the queue's limit).
        for (;;) co_await runtime::sleep(std::chrono::hours(24));
    }
    std::vector<PathRequest> taken;
    taken.reserve(32);
    for (;;) {
        taken.clear();
        const std::size_t n = co_await rx.recv_many(taken, 32);
        if (n == 0) co_return;
        if (self->options.path_requests_log) {
            for (auto& request : taken) self->options.path_requests_log->record(std::move(request));
        }
        co_await runtime::sleep(self->options.path_worker_pause);
    }
}

// Watchers are not started by the minimal lifecycle.
template <Transport T>
void Configuration<T>::enable_network() const {}
template <Transport T>
void Configuration<T>::enable_orb() const {}
template <Transport T>
void Configuration<T>::enable_p2p() const {}
template <Transport T>
void Configuration<T>::enable_acl() const {}

}  // namespace tarnwick_core::network
