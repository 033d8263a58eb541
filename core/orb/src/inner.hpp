#pragma once
// The relay task's state and its decisions (the task alone owns it): merging a
// configuration, the bookkeeping of a ping, sending the handshakes and taking
// the replies. Time comes in as `now` or from the injected clock, so tests step
// it by hand; run() is the thin task around it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <utility>
#include <memory>
#include <vector>

#include "logger/logger.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/orb/orb.hpp"

namespace tarnwick_core::orb {

// Handshake: header (19) · seq (8) · public key (32) · signature (64).
inline constexpr std::size_t kHandshakeSize = 123;
inline constexpr std::chrono::seconds kHandshakeTimeout{2};
// A best endpoint at this latency or more makes its orb unreachable.
inline constexpr std::uint32_t kUnreachableLatency = 500;
// An endpoint whose newest handshakes were all lost, this many of them, counts
// as lost at once (its trimmed mean over 100 outcomes would hide it for minutes).
inline constexpr std::size_t kLostInARow = 3;

// Round trip in whole milliseconds, partial milliseconds rounded up; a
// negative span counts as zero, an absurdly long one as the largest value.
std::uint32_t round_trip_ms(runtime::Duration rtt);

class Inner {
public:
    Inner(std::shared_ptr<const tarnwick_identity::Identity> identity,
          std::shared_ptr<transport::DatagramSocket> socket, std::shared_ptr<SharedSnapshot> snapshot,
          const runtime::Clock& clock);

    // Merges a new relay configuration into the live state.
    void patch_orbs(const std::vector<OrbGroupConfig>& configs);
    // Counts lost handshakes, picks each orb's best endpoint and each group's
    // best orb. Gives the number of endpoints checked.
    std::size_t prepare_ping(runtime::TimePoint now);
    // Sends a fresh signed handshake to every endpoint of the listed groups.
    [[nodiscard]] runtime::Task<std::expected<void, error::Error>> send_handshakes(
        std::vector<std::uint32_t> group_ids);
    // prepare_ping, then send_handshakes for all groups.
    runtime::Task<void> ping();
    // Takes a reply: NoUsableOrb for an unknown orb, else success.
    [[nodiscard]] std::expected<void, error::Error> process_handshake(const SocketAddr& source,
                                                                      const HandshakeReply& reply,
                                                                      runtime::TimePoint now);
    // Handles one queued event; true for a Patch (the ping rhythm restarts).
    bool dispatch_event(Event event);
    // Rebuilds the snapshot from the groups (built outside the lock, swapped in
    // under it). True when an orb's reachability differs from the last one
    // published: the paths through it must be recomputed.
    bool publish_snapshot();

    const Groups& groups() const { return groups_; }
    Groups& groups_for_test() { return groups_; }
    const runtime::Clock& clock() const { return clock_; }

private:
    std::shared_ptr<const tarnwick_identity::Identity> identity_;
    std::shared_ptr<transport::DatagramSocket> socket_;
    std::shared_ptr<SharedSnapshot> snapshot_;
    const runtime::Clock& clock_;
    Groups groups_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, bool> published_reachable_;  // (group, orb) -> reachable
    std::array<std::uint8_t, kHandshakeSize> packet_{};  // reused for every handshake
};

// The relay task: pings on every tick of `period` (missed ticks skipped),
// handles events in between, and ends when the queue closes.
runtime::Task<void> run(std::unique_ptr<Inner> inner, runtime::Receiver<Event> events, runtime::Duration period);

}  // namespace tarnwick_core::orb
