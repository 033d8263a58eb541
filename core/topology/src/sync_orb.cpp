// The relay-status sync: the device's own relay status goes to the control
// plane every 15 s through a bidirectional exchange, and the peers' reports
// that come back go to the negotiation (Topology::on_orb_status).

#include <utility>

#include "logger/logger.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "tarnwick_core/buses.hpp"
#include "tarnwick_core/orb/orb.hpp"
#include "tarnwick_core/timer.hpp"
#include "tasks.hpp"
#include "topology_inner.hpp"
#include "topology_log.hpp"

namespace tarnwick_core::topology {

OrbSyncMachine::Step OrbSyncMachine::next() const {
    if (!open_)
        return Open{reopen_at_};
    return Watch{ticks_.next()};
}

bool OrbSyncMachine::tick(runtime::TimePoint now) {
    if (!ticks_.due(now))
        return false;
    ticks_.fired(now);
    return true;
}

void OrbSyncMachine::network_changed(runtime::TimePoint now) {
    ticks_.reset(now);
    close(now);
}

namespace {

// One exchange, from opening it to its end; the machine says why it ended.
// Ending releases the incoming stream, the outgoing channel's sending side
// (the provider's side then sees the end of its outgoing stream) and the
// NETWORK_CHANGE subscription.
runtime::Task<void> run_exchange(Inner& inner, config::ClientConfigProvider& provider, OrbSyncMachine& machine,
                                 const runtime::Clock& clock) {
    auto network_change = NETWORK_CHANGE().subscribe();
    auto [outgoing, outgoing_rx] = runtime::channel<config::OwnOrbStatus>(kOrbStatusOutgoingSlots);
    kLog.debug("initialize orb status sync");
    auto incoming = co_await provider.orb_status(std::move(outgoing_rx));
    machine.opened();

    for (;;) {
        const auto watch = std::get<OrbSyncMachine::Watch>(machine.next());
        const runtime::Deadline tick(watch.tick_at, clock);
        const std::size_t which = co_await runtime::select(incoming, tick, network_change);
        if (which == 0) {
            std::optional<config::ClientOrbStatusItem> item = co_await incoming.recv();
            if (!item) {
                kLog.warn("orb status stream closed");
                machine.stream_failed(clock.now());
                co_return;
            }
            if (!item->has_value()) {
                kLog.error("sync orb status failed", logger::field("error", item->error().debug()));
                machine.stream_failed(clock.now());
                co_return;
            }
            on_orb_status(inner, std::move(**item));
        } else if (which == 1) {
            if (!machine.tick(clock.now()))
                continue;
            // Waits for room and watches nothing else meanwhile.
            config::OwnOrbStatus own = inner.orb->get_status();
            auto sent = co_await outgoing.send(std::move(own));
            if (!sent) {
                kLog.error("send orb status failed");
                machine.send_failed(clock.now());
                co_return;
            }
        } else {
            // A message or a lag notice: either way the network changed.
            machine.network_changed(clock.now());
            co_return;
        }
    }
}

}  // namespace

runtime::Task<void> sync_orb(std::shared_ptr<Inner> inner, std::shared_ptr<config::Configr> configr,
                             std::shared_ptr<const runtime::Clock> clock) {
    if (!clock)
        clock = timer::steady();
    auto provider = co_await configr->client();
    OrbSyncMachine machine(kOrbStatusPeriod, kOrbStatusRetryPause, clock->now());
    for (;;) {
        const auto open = std::get<OrbSyncMachine::Open>(machine.next());
        if (open.at > clock->now())
            co_await timer::sleep_until(clock, open.at);
        if (!provider) {
            // A control plane without a client provider: try again after a pause.
            kLog.warn("sync orb status failed", logger::field("error", "no client provider"));
            machine.stream_failed(clock->now());
            provider = co_await configr->client();
            continue;
        }
        co_await run_exchange(*inner, *provider, machine, *clock);
    }
}

}  // namespace tarnwick_core::topology
