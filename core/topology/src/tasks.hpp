#pragma once
// The topology's optional tasks (topology_tasks.hpp): their decisions as plain
// state machines that take `now`, and the thin coroutines around them.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "events/bus.hpp"
#include "logger/logger.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "tarnwick_core/config/client.hpp"
#include "tarnwick_core/config/provider.hpp"
#include "tarnwick_core/p2p/candidate.hpp"
#include "tarnwick_core/topology.hpp"

namespace tarnwick_core::topology {

inline constexpr runtime::Duration kOrbStatusPeriod = std::chrono::seconds(15);
inline constexpr runtime::Duration kOrbStatusRetryPause = std::chrono::seconds(5);
inline constexpr std::size_t kOrbStatusOutgoingSlots = 32;
inline constexpr runtime::Duration kUploadPeriod = std::chrono::seconds(60);

// The relay-status sync's timing. Between exchanges it says when to open the
// next one; while one is open, when the own status is due. Ticks follow a
// fixed grid (missed ones skipped, no burst) that lives across exchanges, so
// a tick that fell into a pause is due as soon as the next exchange is open.
class OrbSyncMachine {
public:
    // No exchange is open: open one at `at` (at once when `at` <= now).
    struct Open {
        runtime::TimePoint at;
    };
    // An exchange is open: watch its incoming stream and NETWORK_CHANGE, and
    // send the own status at `tick_at`.
    struct Watch {
        runtime::TimePoint tick_at;
    };
    using Step = std::variant<Open, Watch>;

    OrbSyncMachine(runtime::Duration period, runtime::Duration pause, runtime::TimePoint start)
        : pause_(pause), ticks_(period, start), reopen_at_(start) {}

    Step next() const;
    // The exchange asked for by Open is open.
    void opened() { open_ = true; }
    // The tick was found ready at `now`: true when the own status is due (the
    // tick is then taken), false when it is not due yet.
    bool tick(runtime::TimePoint now);
    // The incoming stream failed or ended: reopen after the pause.
    void stream_failed(runtime::TimePoint now) { close(now + pause_); }
    // The outgoing channel was closed: reopen at once.
    void send_failed(runtime::TimePoint now) { close(now); }
    // NETWORK_CHANGE: reopen at once, the own status due at once.
    void network_changed(runtime::TimePoint now);

private:
    void close(runtime::TimePoint reopen_at) {
        open_ = false;
        reopen_at_ = reopen_at;
    }

    runtime::Duration pause_;
    runtime::IntervalSchedule ticks_;
    runtime::TimePoint reopen_at_;
    bool open_ = false;
};

// The candidate upload's decision: which candidates to upload in a pass, if
// any. Peer-reflexive candidates (learnt from the peers' checks) are never
// uploaded; two sets are the same when they hold the same (type, address)
// pairs, whatever the ids, priorities and locations.
class CandidateUpload {
public:
    // The set to upload for the current local candidates, or none when it
    // equals the last uploaded set.
    std::optional<p2p::candidate::CandidateSet> pass(const p2p::candidate::CandidateSet& local) const;
    // `set` reached the server. Only then does it count as uploaded, so a failed
    // upload is tried again at the next pass.
    void uploaded(p2p::candidate::CandidateSet set) {
        last_ = std::move(set);
        failing_ = false;
    }
    const p2p::candidate::CandidateSet& last() const { return last_; }
    // An upload failed: the level to log it at. ERROR for the first failure
    // after a success (or at the start), WARN for the retries that follow,
    // so that one outage makes one error report, not one a minute.
    logger::Level failed() { return std::exchange(failing_, true) ? logger::Level::Warn : logger::Level::Error; }

private:
    p2p::candidate::CandidateSet last_;
    bool failing_ = false;
};

// Same members by type and socket address.
bool same_candidates(const p2p::candidate::CandidateSet& a, const p2p::candidate::CandidateSet& b);
// The control plane's form of each member.
std::vector<config::client::Candidate> to_upload(const p2p::candidate::CandidateSet& set);

// Runs the relay-status sync until aborted.
[[nodiscard]] runtime::Task<void> sync_orb(std::shared_ptr<Inner> inner, std::shared_ptr<config::Configr> configr,
                                           std::shared_ptr<const runtime::Clock> clock);
// Runs the candidate upload until aborted, or until every sender of its trigger is gone.
[[nodiscard]] runtime::Task<void> upload_candidates(std::shared_ptr<Inner> inner,
                                                    std::shared_ptr<config::Configr> configr,
                                                    runtime::BroadcastReceiver<events::Unit> trigger,
                                                    std::shared_ptr<const runtime::Clock> clock);
// The report handling behind Topology::on_orb_status.
void on_orb_status(Inner& inner, std::vector<config::client::ClientOrbStatus> reports);

}  // namespace tarnwick_core::topology
