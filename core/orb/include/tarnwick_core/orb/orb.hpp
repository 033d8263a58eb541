#pragma once
// OrbRelay: the relay link manager, one per login. One relay task owns the
// live link state; it sends a signed handshake to every relay endpoint every
// 5 seconds, measures the replies and rebuilds the snapshot after each ping.
// Everybody else talks to it through its bounded event queue (4096 events) or
// reads the snapshot under a short-held lock that the relay task takes only to
// swap in a new snapshot, never while pinging, so readers never wait for a ping.
//
// The task ends when the last handle is gone (its queue closes) or on stop().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/orb/state.hpp"
#include "tarnwick_core/transport/datagram.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_protocol/packet.hpp"

namespace tarnwick_core::config {
class Configr;
}

namespace tarnwick_core::orb {

using config::orb::OrbLatency;
using tarnwick_protocol::HandshakeReply;

inline constexpr std::size_t kEventQueueSize = 4096;
inline constexpr std::chrono::seconds kPingPeriod{5};

// A handshake reply that reached the device: its source and body.
struct Reply {
    SocketAddr source;
    HandshakeReply body;
};
// A new relay configuration, merged into the live state; a ping follows at once.
struct Patch {
    std::vector<OrbGroupConfig> groups;
};
using Event = std::variant<Reply, Patch>;

// The inter-relay latency table of a relay directory: keyed (smaller id,
// larger id), a later entry of the same pair replacing an earlier one. Logs
// each entry at DEBUG.
Latencies build_latencies(const std::vector<OrbLatency>& entries);

// The snapshot behind its lock.
struct SharedSnapshot {
    mutable std::shared_mutex mutex;
    Snapshot value;
};

class OrbRelay {
public:
    struct Options {
        runtime::Duration period = kPingPeriod;                           // the ping rhythm
        const runtime::Clock* clock = &runtime::SteadyClock::instance();  // must outlive the task
    };

    // Makes the event queue, an empty snapshot and the task state, and starts
    // the relay task on `ex` (a plain task); its first ping comes at once.
    static std::shared_ptr<OrbRelay> create(runtime::Executor ex,
                                            std::shared_ptr<const tarnwick_identity::Identity> identity,
                                            std::shared_ptr<transport::DatagramSocket> socket, Options options);
    static std::shared_ptr<OrbRelay> create(runtime::Executor ex,
                                            std::shared_ptr<const tarnwick_identity::Identity> identity,
                                            std::shared_ptr<transport::DatagramSocket> socket) {
        return create(std::move(ex), std::move(identity), std::move(socket), Options{});
    }

    // A handle around a queue and a snapshot without a task (create() uses it;
    // tests drive the task state themselves).
    OrbRelay(runtime::Sender<Event> sender, std::shared_ptr<SharedSnapshot> snapshot)
        : sender_(std::move(sender)), snapshot_(std::move(snapshot)) {}
    OrbRelay(const OrbRelay&) = delete;
    OrbRelay& operator=(const OrbRelay&) = delete;

    // The device's own relay status (a copy).
    std::vector<OrbGroupStatus> get_status() const;
    // Queues a received reply without waiting; dropped silently when the queue
    // is full or closed (the handshake then counts as lost).
    void process_handshake(const SocketAddr& source, const HandshakeReply& reply) const;
    // The address of the group's best orb when that orb is reachable.
    std::optional<SocketAddr> lookup_address(std::uint32_t group) const;
    // The relay endpoint to use when no better path exists.
    std::optional<Fallback> get_fallback_endpoint() const;
    // The relay options toward a peer that reported `theirs` (negotiate.hpp);
    // the snapshot is copied under its read lock before anything is computed.
    config::orb::DeviceOrbStatus negotiate_orb_groups(const std::vector<OrbGroupStatus>& theirs) const;
    // Aborts the relay task.
    void stop() const { task_.abort(); }

    // The relay-configuration task: every relay directory that the control
    // plane publishes goes to the relay task as a Patch (waiting for room), and
    // then its inter-relay latencies replace the snapshot's table, so a
    // negotiation never sees latencies of a directory the relay task has not
    // been given. An error item is logged (ERROR "failed to get orb groups")
    // and skipped. Ends when the directory stream ends, or when the relay task
    // is gone (WARN "orb relay stopped"). Holds the handle, so the relay task
    // lives at least as long.
    [[nodiscard]] static runtime::Task<void> watch(std::shared_ptr<OrbRelay> relay,
                                                   std::shared_ptr<config::Configr> configr);

    // The way in for configuration patches (send() waits for room).
    const runtime::Sender<Event>& sender() const { return sender_; }
    // Replaces the inter-relay latency table.
    void set_latencies(Latencies latencies) const;
    // Calls f(const Snapshot&) under the read lock; copy out what you need.
    template <class F>
    auto read_snapshot(F&& f) const {
        std::shared_lock lock(snapshot_->mutex);
        return std::forward<F>(f)(std::as_const(snapshot_->value));
    }

    const runtime::TaskHandle& task() const { return task_; }

private:
    runtime::Sender<Event> sender_;
    runtime::TaskHandle task_;
    std::shared_ptr<SharedSnapshot> snapshot_;
};

}  // namespace tarnwick_core::orb
