/*
 * Starts the relay task and gives the rest of the program access to it. create makes one event
 * channel and one shared snapshot; the task gets the receiving end and an Inner holding the
 * snapshot, while OrbRelay keeps the sending end and the same snapshot. Readers copy what they
 * need under a shared lock, and only set_latencies here takes the exclusive one.
 */
#include "inner.hpp"

namespace tarnwick_core::orb {

std::shared_ptr<OrbRelay> OrbRelay::create(runtime::Executor ex,
                                           std::shared_ptr<const tarnwick_identity::Identity> identity,
                                           std::shared_ptr<transport::DatagramSocket> socket, Options options) {
    auto [tx, rx] = runtime::channel<Event>(kEventQueueSize);
    auto snapshot = std::make_shared<SharedSnapshot>();
    // The snapshot is copied here because the next line moves it into Inner.
    auto relay = std::make_shared<OrbRelay>(std::move(tx), snapshot);
    auto inner = std::make_unique<Inner>(std::move(identity), std::move(socket), std::move(snapshot), *options.clock);
    relay->task_ = runtime::spawn(std::move(ex), run(std::move(inner), std::move(rx), options.period));
    return relay;
}

std::vector<OrbGroupStatus> OrbRelay::get_status() const {
    std::shared_lock lock(snapshot_->mutex);
    return snapshot_->value.status;
}

// Does not wait: if the event cannot be queued, the reply is dropped.
void OrbRelay::process_handshake(const SocketAddr& source, const HandshakeReply& reply) const {
    (void)sender_.try_send(Event{Reply{source, reply}});
}

std::optional<SocketAddr> OrbRelay::lookup_address(std::uint32_t group) const {
    std::shared_lock lock(snapshot_->mutex);
    return snapshot_->value.lookup_address(group);
}

std::optional<Fallback> OrbRelay::get_fallback_endpoint() const {
    std::shared_lock lock(snapshot_->mutex);
    return snapshot_->value.fallback;
}

void OrbRelay::set_latencies(Latencies latencies) const {
    {
        std::unique_lock lock(snapshot_->mutex);
        // The swap leaves the old table in the parameter, so it is freed after the lock is
        // released.
        snapshot_->value.latencies.swap(latencies);
    }
}

}  // namespace tarnwick_core::orb
