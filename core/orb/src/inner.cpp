/*
 * Measures the relay links and decides which relay each group uses. run() waits for a tick or a
 * queued event: a tick settles the handshakes of the last round, picks the best endpoints and
 * orbs, sends new handshakes and publishes a snapshot, while an event is either a reply that feeds
 * a tracker or a patch that reshapes the groups. A handshake sent in one ping is therefore judged
 * by a reply in between or by a later ping. The groups belong to the one task and need no lock;
 * only the published snapshot is shared, and it is locked just for the swap.
 */
#include "inner.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "tarnwick_core/buses.hpp"
#include "tarnwick_core/orb/metrics.hpp"
#include "tarnwick_protocol/big_endian.hpp"
#include "orb_log.hpp"

namespace tarnwick_core::orb {

namespace {

using latency_tracker::tracker::Lost;
using latency_tracker::tracker::Received;

// Replies come from the network and anybody can send one: their warnings are
// bounded like the send path's "unknown device id" notices.
logger::RateLimit& unknown_orb_log() {
    static logger::RateLimit limit(5, std::chrono::seconds(10));
    return limit;
}
logger::RateLimit& unknown_endpoint_log() {
    static logger::RateLimit limit(5, std::chrono::seconds(10));
    return limit;
}
// Each kind of warning has its own limit, so a flood of one kind cannot use up the lines of
// another.
logger::RateLimit& outdated_log() {
    static logger::RateLimit limit(5, std::chrono::seconds(10));
    return limit;
}

// A WARN whose message carries a value, built only when it goes out.
template <class MakeLine>
void warn_limited(logger::RateLimit& limit, MakeLine make_line) {
    // The level comes first, so a disabled WARN takes nothing from the limit and its text is never
    // built.
    if (!kLog.enabled(logger::Level::Warn) || !limit.allow())
        return;
    const std::string line = make_line();
    const std::uint64_t dropped = limit.take_suppressed();
    if (dropped)
        kLog.warn(line, logger::field("suppressed", dropped));
    else
        kLog.warn(line);
}

// The span of a ping. The relay task has no hub of its own, so the span is
// held only where nothing waits: around the bookkeeping and around the
// outcome of each send.
logger::Span ping_span() {
    return logger::Span(kLog, logger::Level::Debug, "ping");
}

// Follows each outcome given to the tracker, so the gauges show the same figures the next choice
// is based on.
void update_gauges(OrbLiveEndpoint& ep) {
    ep.latency_gauge.set(ep.tracker.latency());
    ep.loss_rate_gauge.set(ep.tracker.lose_rate());
}

// Carries an orb that stays configured over to its new configuration.
void merge_orb(OrbState& orb, std::uint32_t group, const OrbConfig& config) {
    // The new list follows the order of the configuration, because prepare_ping settles ties by
    // that order. Endpoints are matched by address, and old ones that are no longer listed vanish
    // with the old vector.
    std::vector<OrbLiveEndpoint> next;
    next.reserve(config.endpoints.size());
    for (const auto& e : config.endpoints) {
        auto old = std::find_if(orb.endpoints.begin(), orb.endpoints.end(),
                                [&](const OrbLiveEndpoint& o) { return o.endpoint.address == e.address; });
        if (old != orb.endpoints.end()) {
            // Keeps the tracker, the sequence number and an outstanding handshake, so a reply
            // already under way still counts after the patch. Copied rather than moved, since an
            // address listed twice finds the same old entry again.
            next.push_back(*old);
            continue;
        }
        OrbLiveEndpoint fresh = OrbLiveEndpoint::create(config.id, group, e);
        // Shows the endpoint as lost until its first outcome is tracked; creating it leaves the
        // gauge at whatever value it had.
        fresh.latency_gauge.set(latency_tracker::tracker::kLostLatency);
        next.push_back(std::move(fresh));
    }
    orb.endpoints = std::move(next);
    if (config.endpoints.empty()) {
        // Nothing left to reach it through: its old address must not stay in use.
        orb.reachable = false;
        orb.latency = kNotMeasured;
    } else {
        // The endpoint in use stays as long as its address is still listed. Otherwise the first
        // configured one stands in until the next ping chooses by latency.
        const bool kept = std::any_of(config.endpoints.begin(), config.endpoints.end(),
                                      [&](const OrbEndpoint& e) { return e.address == orb.current.address; });
        if (!kept)
            orb.current = config.endpoints.front();
    }
    orb.config = config;
}

// The patch goes on after this warning: one orb that cannot be created does not hold back the
// others.
void warn_add_orb_failed(std::uint32_t id, const error::Error& e) {
    const std::string text = e.to_string();
    kLog.warn("add orb failed", logger::field("id", id), logger::field("error", text));
}

}  // namespace

std::uint32_t round_trip_ms(runtime::Duration rtt) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rtt).count();
    // Handled before the cast below, which would turn a negative count into a huge unsigned one.
    if (ns <= 0)
        return 0;
    // Rounds up by adding one less than a millisecond: 1 ns gives 1, exactly 1,000,000 ns gives 1
    // and 1,000,001 ns gives 2. A positive round trip thus never reads as 0.
    const std::uint64_t ms = (static_cast<std::uint64_t>(ns) + 999'999) / 1'000'000;
    // Clamped before narrowing, so a very long span cannot wrap round to a small latency.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// The clock is kept as a reference and must outlive this object; the identity, socket and snapshot
// are held through shared pointers.
Inner::Inner(std::shared_ptr<const tarnwick_identity::Identity> identity,
             std::shared_ptr<transport::DatagramSocket> socket, std::shared_ptr<SharedSnapshot> snapshot,
             const runtime::Clock& clock)
    : identity_(std::move(identity)), socket_(std::move(socket)), snapshot_(std::move(snapshot)), clock_(clock) {}

// Treats the list as the complete configuration: known groups and orbs are merged so that their
// measurements survive, new ones are created, and those not listed are erased. An empty list
// therefore removes every group.
void Inner::patch_orbs(const std::vector<OrbGroupConfig>& configs) {
    std::set<std::uint32_t> configured_groups;
    for (const auto& gc : configs) {
        configured_groups.insert(gc.id);
        auto found = groups_.find(gc.id);
        if (found == groups_.end()) {
            std::map<std::uint32_t, OrbState> orbs;
            for (const auto& oc : gc.orbs) {
                auto made = OrbState::create(gc.id, oc);
                if (!made) {
                    warn_add_orb_failed(oc.id, made.error());
                    continue;
                }
                // When an id is listed twice in a new group, the later entry wins.
                orbs.insert_or_assign(oc.id, std::move(*made));
            }
            // A new group without a single usable orb is not created; a later patch that lists it
            // with one starts it afresh.
            if (orbs.empty())
                continue;
            metrics::Gauge gauge = group_latency_gauge(gc.id);
            gauge.set(latency_tracker::tracker::kLostLatency);
            groups_.emplace(gc.id, OrbGroup{.best = std::nullopt,
                                            .orbs = std::move(orbs),
                                            .latency_gauge = std::move(gauge),
                                            .id = gc.id,
                                            .latency = kNotMeasured,
                                            .multi_hop = gc.multi_hop});
            continue;
        }
        OrbGroup& group = found->second;
        std::set<std::uint32_t> configured_orbs;
        for (const auto& oc : gc.orbs) {
            configured_orbs.insert(oc.id);
            if (auto held = group.orbs.find(oc.id); held != group.orbs.end()) {
                merge_orb(held->second, gc.id, oc);
                continue;
            }
            auto made = OrbState::create(gc.id, oc);
            if (!made) {
                warn_add_orb_failed(oc.id, made.error());
                continue;
            }
            group.orbs.emplace(oc.id, std::move(*made));
        }
        // Only orbs missing from the configuration go. A held orb that is still listed but has
        // lost all its endpoints stays, marked unreachable by merge_orb, whereas a new orb without
        // endpoints is refused above.
        std::erase_if(group.orbs, [&](const auto& kv) { return !configured_orbs.contains(kv.first); });
        group.multi_hop = gc.multi_hop;
        // The best orb is a copy, so erasing the original does not remove it here; it has to be
        // replaced, or readers would still be sent to a relay that is no longer configured.
        if (group.best && !group.orbs.contains(group.best->config.id)) {
            if (group.orbs.empty()) {
                group.best.reset();
            } else {
                // The lowest id stands in until the next ping compares latencies: if best was orb
                // 7 and orbs 3 and 9 remain, orb 3 is taken.
                group.best = group.orbs.begin()->second;
                group.latency = group.best->latency;
                group.latency_gauge.set(group.latency);
            }
        }
    }
    std::erase_if(groups_, [&](const auto& kv) { return !configured_groups.contains(kv.first); });
}

// Works from the bottom up: overdue handshakes become losses, then each orb takes its best
// endpoint, then each group its best orb. Each choice reads the values the step before it has just
// written, so the order matters.
std::size_t Inner::prepare_ping(runtime::TimePoint now) {
    std::size_t checked = 0;
    for (auto& [group_id, group] : groups_) {
        kLog.tracef("start ping orb group {}", group_id);
        for (auto& [orb_id, orb] : group.orbs) {
            for (auto& ep : orb.endpoints) {
                ++checked;
                // Only a deadline strictly in the past counts. A ping that comes sooner, as one
                // after a patch may, records no loss for the handshake still outstanding.
                if (ep.deadline && *ep.deadline < now) {
                    kLog.debug("orb endpoint timeout", logger::field("id", orb_id));
                    (void)ep.tracker.track(Lost{});  // a loss never raises the change event
                    update_gauges(ep);
                    ep.sent_at.reset();
                    ep.deadline.reset();
                }
            }
            // The comparison below needs at least one endpoint, since best is dereferenced after
            // it.
            if (orb.endpoints.empty()) {
                orb.reachable = false;
                continue;
            }
            const OrbLiveEndpoint* best = nullptr;
            std::uint32_t best_latency = 0;
            for (const auto& ep : orb.endpoints) {
                // A run of fresh losses overrides the tracker's own latency, so a dead endpoint
                // loses to a working one without waiting for its average to rise.
                const std::uint32_t l = ep.tracker.newest_lost(kLostInARow) ? latency_tracker::tracker::kLostLatency
                                                                           : ep.tracker.latency();
                // The strict comparison keeps the earlier endpoint on a tie: with 40, 25 and 25 ms
                // the second one is chosen.
                if (best == nullptr || l < best_latency) {
                    best = &ep;
                    best_latency = l;
                }
            }
            // This step only clears the flag; raising it takes a reply. At 499 ms the flag stays
            // as it was, at 500 ms it falls. An orb that answers too slowly is raised by its reply
            // and cleared here again before the snapshot is published.
            if (best_latency >= kUnreachableLatency)
                orb.reachable = false;
            orb.latency = best_latency;
            orb.current = best->endpoint;
        }
        if (group.orbs.empty())
            continue;
        // Compares latency alone, not reachability, and on a tie keeps the lowest id.
        const OrbState* best_orb = nullptr;
        for (const auto& [orb_id, orb] : group.orbs)
            if (best_orb == nullptr || orb.latency < best_orb->latency)
                best_orb = &orb;
        // Copied after the loop above, so the copy carries the current endpoint, latency and flag
        // of this ping.
        group.best = *best_orb;
        group.latency = best_orb->latency;
        group.latency_gauge.set(group.latency);
    }
    // This choice serves the debug line only; nothing of it is stored.
    const OrbGroup* best_group = nullptr;
    for (const auto& [group_id, group] : groups_)
        if (best_group == nullptr || group.latency < best_group->latency)
            best_group = &group;
    if (best_group != nullptr)
        kLog.debugf("best group: {}", best_group->id);
    kLog.debugf("{} orb endpoints checked", checked);
    return checked;
}

// Fetches the public key once for the round, then signs and sends to one endpoint after another.
// If the key cannot be had, it returns before any sequence number or deadline has changed.
runtime::Task<std::expected<void, error::Error>> Inner::send_handshakes(std::vector<std::uint32_t> group_ids) {
    auto public_identity = identity_->public_identity();
    if (!public_identity)
        co_return std::unexpected(error::Error::Identity(public_identity.error()));
    std::array<std::uint8_t, tarnwick_identity::kKeySize> key{};
    const auto raw = public_identity->sign_raw();
    // The copy below fills a fixed array, so a key of another length must be refused first.
    if (raw.size() != key.size())
        co_return std::unexpected(error::Error::Identity(tarnwick_identity::error::Error::InvalidLength()));
    std::copy(raw.begin(), raw.end(), key.begin());

    for (const std::uint32_t group_id : group_ids) {
        auto group = groups_.find(group_id);
        if (group == groups_.end())
            continue;
        for (auto orb = group->second.orbs.begin(); orb != group->second.orbs.end(); ++orb) {
            const std::uint32_t orb_id = orb->first;
            for (OrbLiveEndpoint& ep : orb->second.endpoints) {
                // From here on only a reply with the new number matches; a late one to the
                // previous handshake is dropped as outdated.
                ep.seq += 1;
                const runtime::TimePoint t = clock_.now();
                // Set before signing, so that a handshake whose signing fails still has a deadline
                // and can be counted as lost.
                ep.sent_at = t;
                ep.deadline = t + kHandshakeTimeout;

                // The signed text is the 32 key bytes followed by the 8 bytes of the sequence
                // number, 40 in all, the same two values that the packet carries.
                std::array<std::uint8_t, tarnwick_identity::kKeySize + 8> to_sign{};
                std::copy(key.begin(), key.end(), to_sign.begin());
                tarnwick_protocol::put_be(to_sign.data() + key.size(), ep.seq);
                auto signature = identity_->sign(std::span<const std::uint8_t>(to_sign));
                if (!signature || signature->size() != tarnwick_identity::kSignatureSize)
                    continue;  // counts as lost at the next ping

                // The header fills bytes 0 to 18, the sequence number starts at 19, the key at 27
                // and the signature at 59. With its 64 bytes the packet ends at 123, which must
                // stay equal to kHandshakeSize.
                std::uint8_t* p = packet_.data();
                tarnwick_protocol::put_be(p, tarnwick_protocol::next_packet_id());
                p[8] = static_cast<std::uint8_t>(tarnwick_protocol::PacketKind::Handshake);
                std::memcpy(p + 9, identity_->id().bytes.data(), 5);
                std::memset(p + 14, 0, 5);
                tarnwick_protocol::put_be(p + 19, ep.seq);
                std::memcpy(p + 27, key.data(), key.size());
                std::memcpy(p + 59, signature->data(), signature->size());

                // Read again after signing, so that the time spent on the signature is not counted
                // in the round trip.
                const runtime::TimePoint t2 = clock_.now();
                const SocketAddr to = ep.endpoint.address;
                // The iterators and ep are held across this wait. That works because run() handles
                // no event, and so no patch, until the ping is over; the shared packet buffer
                // likewise relies on one send at a time.
                auto sent = co_await socket_->send(std::span<const std::uint8_t>(packet_), to);
                const logger::Span span = ping_span();
                if (sent) {
                    kLog.tracef("send handshake to orb {} success", orb_id);
                    ep.sent_at = t2;
                    ep.deadline = t2 + kHandshakeTimeout;
                    ep.failed_sends = 0;
                } else {
                    // One WARN per streak: an endpoint the host has no route to
                    // (its uplink route gone) fails at every ping until it has.
                    const logger::Level level = ep.failed_sends++ ? logger::Level::Debug : logger::Level::Warn;
                    kLog.logf(level, "send handshake to orb {} failed: {}", orb_id, sent.error().message());
                    // A handshake that could not be sent is lost: counted as
                    // nothing, the endpoint would keep its last latency and its
                    // orb the traffic for as long as the sends fail. Only the
                    // first losses of a streak count: they stay the newest, so
                    // the endpoint stays unreachable for the whole streak, and
                    // a streak of minutes does not fill the tracker with losses
                    // that would hold the orb unreachable for minutes after it
                    // answers again.
                    if (ep.failed_sends <= kLostInARow) {
                        (void)ep.tracker.track(Lost{});  // a loss never raises the change event
                        update_gauges(ep);
                    }
                    // Nothing is outstanding after a failed send; otherwise the next prepare_ping
                    // would count the same handshake as a second loss.
                    ep.sent_at.reset();
                    ep.deadline.reset();
                }
            }
        }
    }
    // Failed sends are recorded at their endpoints and do not make the round itself fail.
    co_return std::expected<void, error::Error>{};
}

runtime::Task<void> Inner::ping() {
    {
        const logger::Span span = ping_span();
        // Must run before the sends, which overwrite the sent_at and deadline that the last round
        // is judged by.
        prepare_ping(clock_.now());
    }
    std::vector<std::uint32_t> ids;
    ids.reserve(groups_.size());
    for (const auto& kv : groups_)
        ids.push_back(kv.first);
    auto sent = co_await send_handshakes(std::move(ids));
    (void)sent;  // a round without a key or signature is skipped silently
}

// A reply has to pass several tests in turn: a known orb, an address of that orb, a configured
// endpoint, the current sequence number and a handshake still outstanding. Only one that passes
// them all gives a latency.
std::expected<void, error::Error> Inner::process_handshake(const SocketAddr& source, const HandshakeReply& reply,
                                                           runtime::TimePoint now) {
    const logger::Span span(kLog, logger::Level::Debug, "handshake", logger::field("id", reply.relay_id));
    OrbState* orb = nullptr;
    for (auto& [group_id, group] : groups_) {
        if (auto it = group.orbs.find(reply.relay_id); it != group.orbs.end()) {
            orb = &it->second;
            break;
        }
    }
    if (orb == nullptr) {
        warn_limited(unknown_orb_log(),
                     [&] { return fmt::format("receive handshake reply from unknown orb {}", reply.relay_id); });
        return std::unexpected(error::Error::NoUsableOrb());
    }
    // Replies are not signed: only one from an address of the orb itself may
    // mark it reachable (the port may differ, e.g. behind a relay's NAT).
    const bool from_orb = std::any_of(orb->endpoints.begin(), orb->endpoints.end(), [&](const OrbLiveEndpoint& ep) {
        // Compares the host address without the port; the exact endpoint is looked up further
        // down.
        return ep.endpoint.address.address() == source.address();
    });
    auto unknown_endpoint = [&] {
        warn_limited(unknown_endpoint_log(), [&] {
            return fmt::format("receive handshake reply from unknown orb endpoint: {}", config::to_string(source));
        });
    };
    if (!from_orb) {
        unknown_endpoint();
        return {};
    }
    // The flag follows only a reply that echoes a sequence number this orb was
    // sent last: a captured old reply replayed later proves nothing.
    auto ep = std::find_if(orb->endpoints.begin(), orb->endpoints.end(),
                           [&](const OrbLiveEndpoint& e) { return e.endpoint.address == source; });
    if (ep == orb->endpoints.end()) {
        // With a different port no endpoint matches in full, so no tracker is fed. The flag is
        // still raised if the number is the last one sent to an endpoint at this host address.
        const bool current = std::any_of(orb->endpoints.begin(), orb->endpoints.end(), [&](const OrbLiveEndpoint& e) {
            return e.endpoint.address.address() == source.address() && e.seq == reply.seq;
        });
        if (current)
            orb->reachable = true;
        unknown_endpoint();
        return {};
    }
    // The outstanding handshake is left alone: when 8 was sent last, a late reply to 7 changes
    // nothing and the reply to 8 still counts.
    if (reply.seq != ep->seq) {
        logger::log_limited(kLog, outdated_log(), logger::Level::Warn, "receive handshake outdated reply",
                            logger::field("request", ep->seq), logger::field("reply", reply.seq));
        return {};
    }
    orb->reachable = true;
    // A repeated copy of a reply finds sent_at already empty and adds no second measurement.
    if (!ep->sent_at)
        return {};
    // The deadline is not looked at here, so a reply that comes after 3 s but before the next ping
    // is still received, as 3000 ms.
    const std::uint32_t ms = round_trip_ms(now - *ep->sent_at);
    // Settles the handshake, so the next ping does not count it as lost as well.
    ep->sent_at.reset();
    ep->deadline.reset();
    if (ep->tracker.track(Received{ms}))
        (void)topology::ORB_CHANGED().send(events::Unit{});
    update_gauges(*ep);
    return {};
}

bool Inner::dispatch_event(Event event) {
    // A reply is timed when it is taken from the queue. Its error result can be ignored, because
    // the warning has already been logged.
    if (auto* reply = std::get_if<Reply>(&event)) {
        (void)process_handshake(reply->source, reply->body, clock_.now());
        return false;
    }
    patch_orbs(std::get<Patch>(event).groups);
    return true;
}

bool Inner::publish_snapshot() {
    Snapshot fresh;
    fresh.update_from(groups_);
    // Keyed by group and orb, so an orb that appears or disappears counts as a change too, not
    // only one whose flag flips.
    std::map<std::pair<std::uint32_t, std::uint32_t>, bool> reachable;
    for (const auto& [group_id, group] : groups_)
        for (const auto& [orb_id, orb] : group.orbs)
            reachable.emplace(std::pair{group_id, orb_id}, orb.reachable);
    const bool changed = reachable != published_reachable_;
    published_reachable_ = std::move(reachable);
    {
        std::unique_lock lock(snapshot_->mutex);
        // Swapped field by field because latencies is written by another task through the handle;
        // replacing the whole snapshot would wipe that table.
        snapshot_->value.groups.swap(fresh.groups);
        snapshot_->value.status.swap(fresh.status);
        snapshot_->value.fallback = fresh.fallback;
    }
    // The previous groups are released here, outside the lock.
    return changed;
}

// Owns the state for as long as the task lives and handles one thing at a time, so a ping and an
// event never overlap.
runtime::Task<void> run(std::unique_ptr<Inner> inner, runtime::Receiver<Event> events, runtime::Duration period) {
    runtime::Interval interval(period);
    for (;;) {
        // Only tells which source is ready, 0 for the interval; the tick or the event is then
        // taken by its own call below.
        const std::size_t which = co_await runtime::select(interval, events);
        if (which == 0) {
            co_await interval.tick();
            co_await inner->ping();
            if (inner->publish_snapshot()) {
                // Every network recomputes its peers' paths on this notice, and
                // now reads the snapshot in which the relay came or went.
                (void)topology::ORB_CHANGED().send(events::Unit{});
            }
            continue;
        }
        std::optional<Event> event = co_await events.recv();
        // An empty result means that the queue has closed, which is the normal end of the task.
        if (!event) {
            kLog.debug("orb task stopped");
            co_return;
        }
        // After a patch the rhythm starts anew, so new endpoints are pinged at once instead of up
        // to a whole period later.
        if (inner->dispatch_event(std::move(*event)))
            interval.reset();
    }
}

}  // namespace tarnwick_core::orb
