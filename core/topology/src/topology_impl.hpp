#pragma once
// Member definitions of topology::Topology<T> (plain form, without the relay
// subsystem). Included only by the explicit-instantiation units.
// Topology::batch_add is defined with peer synchronisation (peer_sync_impl.hpp).

#include <utility>

#include "crash_report/crash_report.hpp"
#include "tarnwick_core/topology.hpp"

namespace tarnwick_core::topology {

template <Transport T>
Topology<T> Topology<T>::create(runtime::Executor executor, T transport, tarnwick_identity::Identity identity,
                                std::shared_ptr<p2p::P2PManager> p2p, Options options) {
    Topology t;
    t.inner_ = std::make_shared<Inner<T>>(executor, std::move(transport), std::move(identity), std::move(p2p));
    auto [tx, rx] = runtime::channel<ControlPacket>(executor, kControlQueueSize);
    t.control_tx_ = std::make_shared<runtime::Sender<ControlPacket>>(std::move(tx));
    t.tasks_ = std::make_shared<TaskList>();
    // The control-packet task is a plain task (no crash-reporting scope).
    ControlConsumer consumer =
        options.control_consumer ? options.control_consumer : ControlConsumer(drop_control_packets);
    t.tasks_->append(runtime::spawn(executor, consumer(std::move(rx))));
    return t;
}

template <Transport T>
std::optional<runtime::BroadcastReceiver<p2p::AgentState>> Topology<T>::subscribe_p2p_state(
    const DeviceID& peer) const {
    {
        std::lock_guard lock(inner_->agent_states_mutex);
        auto it = inner_->agent_states.find(peer);
        if (it != inner_->agent_states.end())
            return it->second.resubscribe();
    }
    auto peers = inner_->peers.load();
    auto it = peers->find(peer);
    if (it == peers->end() || !it->second->agent)
        return std::nullopt;
    auto rx = it->second->agent->subscribe_state();
    {
        std::lock_guard lock(inner_->agent_states_mutex);
        inner_->agent_states.insert_or_assign(peer, rx.resubscribe());
    }
    return rx;
}

template <Transport T>
std::optional<path::PathMeta> Topology<T>::convert_multi_orb_path(const DeviceID&, std::uint32_t, std::uint32_t) const {
    // STAND-IN: no negotiated two-relay options exist without the relay subsystem.
    return std::nullopt;
}

template <Transport T>
void Topology<T>::append_task(runtime::Task<void> task) const {
    tasks_->append(crash_report::spawn_with_hub(inner_->executor, std::move(task)));
}

template <Transport T>
void Topology<T>::stop() const {
    inner_->stopped.store(true, std::memory_order_release);
    if (inner_->p2p)
        inner_->p2p->stop();
    // The relay link manager would stop here once it exists.
    tasks_->drain_and_abort();
}

}  // namespace tarnwick_core::topology
