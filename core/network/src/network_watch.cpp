// Bodies of a network's watchers: configuration, ACL, relay status and P2P
// state. Each runs as one task holding its own reference to network::Inner and
// ends only when Network::stop aborts it (the configuration task also when its
// stream ends). Watchers of the configuration work on its latest value only.
//

#include <chrono>
#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logger/logger.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "tarnwick_core/buses.hpp"
#include "network_inner.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_core/timer.hpp"
#include "network_log.hpp"

namespace tarnwick_core::network {

// --- configuration and ACL ----------------------------------------------------------

runtime::Task<void> Inner::watch_config(std::shared_ptr<Inner> self, std::shared_ptr<config::Configr> configr) {
    std::unique_ptr<config::NetworkConfigProvider> provider = co_await configr->network();
    runtime::Receiver<config::NetworkConfigItem> stream = co_await provider->config(self->id);
    for (;;) {
        std::optional<config::NetworkConfigItem> item = co_await stream.recv();
        if (!item)
            break;
        if (*item) {
            // Every configuration wakes the watchers, also one equal to the last.
            self->config_tx.send(ConfigValue(std::move(**item)));
        } else {
            kLog.warnf("failed to watch network config: {}", item->error().to_string());
        }
    }
    // The stream ended: the last configuration stays; the other watchers keep waiting.
}

runtime::Task<void> Inner::watch_acl(std::shared_ptr<Inner> self) {
    auto rx = self->config_rx;
    for (;;) {
        const ConfigValue current = rx.borrow_and_update();
        if (current) {
            auto filters = acl::Filters::try_from(current->acl);
            if (filters) {
                self->acl.set_rules(std::move(*filters));
            } else {
                // The rules in force stay (allow-all until a list compiles).
                kLog.error("parse acl rules failed");
            }
        }
        const bool more = co_await rx.changed();
        if (!more)
            co_return;
    }
}

// --- relay status -------------------------------------------------------------------

runtime::Task<void> Inner::watch_orb(std::shared_ptr<Inner> self) {
    auto status_rx = topology::ORB_STATUS().subscribe();
    auto changed_rx = topology::ORB_CHANGED().subscribe();
    kLog.info("orb status watcher started");
    for (;;) {
        // select() picks at random when both have something, so neither starves.
        const std::size_t which = co_await runtime::select(status_rx, changed_rx);
        if (which == 0) {
            auto statuses = co_await status_rx.recv();
            if (statuses) {
                self->update_orb_paths(*statuses);
            } else if (statuses.error().kind == runtime::RecvError::Closed) {
                co_return;  // the process-wide buses are never closed
            }
            // Lagged: lost reports are not replayed; the next one carries the current state.
        } else {
            auto notice = co_await changed_rx.recv();
            if (!notice && notice.error().kind == runtime::RecvError::Closed)
                co_return;
            // A notice or a report of lost notices: every peer's path may have changed.
            self->update_all_paths();
        }
    }
}

// --- P2P state ----------------------------------------------------------------------

namespace detail {

using PeerState = std::pair<DeviceID, p2p::AgentState>;
// States on their way to the watcher; a forwarder waits for room (its own
// stream keeps what arrives meanwhile, up to its capacity).
constexpr std::size_t kStateQueue = 64;

// One peer's agent states, handed on to the watcher's single queue until the
// stream closes or the watcher is gone. Each peer waits on its own stream, so
// a state wakes only its own forwarder and the watcher, whatever the number of
// peers (a wait on all streams at once would cost every stream at each state).
runtime::Task<void> forward_states(DeviceID id, runtime::BroadcastReceiver<p2p::AgentState> states,
                                   runtime::Sender<PeerState> tx) {
    for (;;) {
        auto state = co_await states.recv();
        if (!state) {
            if (state.error().kind == runtime::RecvError::Closed)
                co_return;
            continue;  // Lagged: lost states give nothing; the next one is the current state.
        }
        auto sent = co_await tx.send(PeerState{id, *state});
        if (!sent)
            co_return;
    }
}

}  // namespace detail

runtime::Task<void> Inner::try_subscribe_p2p(std::shared_ptr<Inner> self, runtime::Sender<AgentStates> tx) {
    std::vector<AgentStates> found;
    {
        auto subscribed = co_await self->subscribed.read();
        auto members = self->peers.load();
        for (const auto& entry : *members) {
            const DeviceID& id = entry.first;
            if (subscribed->contains(id))
                continue;
            auto states = self->topology.subscribe_p2p_state(id);
            if (!states) {
                kLog.warnf("subscribe {} p2p state failed", id.to_string());
                continue;
            }
            found.emplace_back(id, std::move(*states));
        }
    }
    if (found.empty())
        co_return;

    std::vector<DeviceID> ids;
    ids.reserve(found.size());
    {
        auto subscribed = co_await self->subscribed.write();
        for (auto& pair : found) {
            const DeviceID id = pair.first;
            ids.push_back(id);
            auto sent = co_await tx.send(std::move(pair));
            // A closed queue gives the receiver back; it is released, and the
            // peer is tried again on the next pass.
            if (sent)
                subscribed->insert(id);
        }
    }
    self->refresh_paths_for(std::move(ids));
}

runtime::Task<void> Inner::watch_p2p(std::shared_ptr<Inner> self, runtime::Receiver<AgentStates> rx) {
    auto [state_tx, state_rx] = runtime::channel<detail::PeerState>(detail::kStateQueue);
    const runtime::Executor executor = self->topology.executor();
    // Destroyed with this task's frame: a stopped watcher aborts its forwarders.
    std::unordered_map<DeviceID, runtime::ScopedTask> forwarders;
    for (;;) {
        // The queue of states is FIFO across peers, so a busy peer does not starve the others.
        const std::size_t which = co_await runtime::select(rx, state_rx);
        if (which == 0) {
            auto pair = co_await rx.recv();
            if (!pair) {
                // The subscription part is gone (it never ends before the task does).
                for (;;)
                    co_await runtime::sleep(std::chrono::hours(24));
            }
            forwarders.insert_or_assign(
                pair->first,
                runtime::spawn(executor, detail::forward_states(pair->first, std::move(pair->second), state_tx)));
            continue;
        }
        auto state = co_await state_rx.recv();
        if (state)
            self->on_peer_state_changed(state->first, state->second);
    }
}

namespace detail {

// The subscription part of the P2P-state watcher: one pass at once, then one per
// period; passes that fall behind run one after the other.
runtime::Task<void> p2p_subscribe_ticker(std::shared_ptr<Inner> self, runtime::Sender<Inner::AgentStates> tx) {
    const std::shared_ptr<const runtime::Clock> clock = self->options.clock ? self->options.clock : timer::steady();
    timer::Ticker ticker(self->options.p2p_subscribe_period, clock->now());
    for (;;) {
        co_await Inner::try_subscribe_p2p(self, tx);
        const runtime::TimePoint wake = ticker.after_pass();
        co_await timer::sleep_until(clock, wake);
    }
}

}  // namespace detail

runtime::Task<void> Inner::p2p_run(std::shared_ptr<Inner> self) {
    using namespace runtime::operators;
    auto [tx, rx] = runtime::channel<AgentStates>(kP2PStateQueue);
    auto both = detail::p2p_subscribe_ticker(self, std::move(tx)) && watch_p2p(self, std::move(rx));
    co_await std::move(both);
}

}  // namespace tarnwick_core::network
