/*
 * Finds out which of a peer's addresses can be reached directly and selects one, in the manner of
 * ICE. Signalled candidates and sources of signed messages become pairs; tick() sends their
 * checks, fails those out of retries, nominates, commits a selection and gives the wait until the
 * next round. Answers find their pair by transaction id and make it selectable. One side controls
 * and nominates, and tie breakers settle a clash of roles. There is no locking here, so calls must
 * come one at a time. Events that make a check due set rearm_, which asks the caller for an early
 * tick().
 */
#include "agent_inner.hpp"

#include <sys/random.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "logger/format.hpp"
#include "logger/logger.hpp"
#include "tarnwick_core/p2p/binding.hpp"
#include "tarnwick_core/p2p/candidate_id.hpp"
#include "p2p_log.hpp"

namespace tarnwick_core::p2p::agent {

using candidate::Candidate;
using candidate::CandidatePair;
using candidate::CandidateType;
using candidate::PairState;
using candidate::same_address;
using location::LocationPrefer;

namespace {

// The STUN error code for a role conflict. It is the one error in an answer that switches the
// role; other errors fail the pair.
constexpr std::uint32_t kRoleConflict = 487;

// A source address in a span's field, put in text only when the span opens.
struct AddressText {
    // A reference, so this must not outlive the address. In the two handlers the span ends before
    // their `source` does.
    const SocketAddr& address;
    std::string to_string() const { return config::to_string(address); }
};

std::string ms_text(Duration d) {
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

// The peer has answered a check of this pair, and the pair has not failed since.
bool answered(const CheckPair& p) {
    return p.pair.state != PairState::Failed && !p.tracker.samples().empty();
}

// Whether the pair has a next check to wait for. When this holds for no pair, tick() declares the
// agent failed.
bool checkable(const CheckPair& p) {
    return p.pair.state == PairState::Waiting || p.pair.state == PairState::InProgress || p.transaction.keep_alive;
}

}  // namespace

// A failed or interrupted call is repeated until all eight bytes are filled, so a partly random
// value is not returned.
std::uint64_t SystemRandom::next_u64() {
    std::uint64_t v = 0;
    // getrandom for up to 256 bytes does not fail short once the pool is ready.
    while (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    }
    return v;
}

// Retries left, time to the next check and current timeout, then an x when the pair is kept alive.
// A check already due shows a time of zero.
std::string Transaction::to_string(TimePoint now) const {
    const Duration until = next > now ? next - now : Duration::zero();
    return fmt::format("{}/{} {{{}, {}}}[{}]", retries, kMaxRetries, ms_text(until), ms_text(rto),
                       keep_alive ? "x" : " ");
}

// Retries and timeout are refilled only for a Waiting pair, so a caller that wants a full new run
// must set the state first. For a pair InProgress or Succeed just the time moves: a role conflict
// brings the next check forward but does not give back the retries already spent.
void CheckPair::enqueue(TimePoint now, Duration delay) {
    transaction.next = now + delay;
    if (pair.state == PairState::Waiting) {
        transaction.retries = kMaxRetries;
        transaction.rto = kInitialRto;
    }
}

// Clears the flags that would let the pair be selected or kept alive. The transaction id stays, so
// while the pair is listed a late answer still finds it and is put down as outdated.
void CheckPair::mark_failed() {
    pair.state = PairState::Failed;
    pair.nominated = false;
    pair.nomination_requested = false;
    transaction.keep_alive = false;
    transaction.retries = 0;
}

message::BindMessage CheckPair::get_request(bool controlled, std::uint64_t tie_breaker) const {
    message::BindRequest req;
    // The local side is unknown until the first accepted answer, so a fixed value for the address
    // family is sent until then. Afterwards the lower 24 bits come from the local candidate under
    // a top byte of 0x6E: a priority of 0x7E0012FF is sent as 0x6E0012FF.
    if (!pair.local)
        req.priority = remote_address().address().is_v4() ? 0x6E7FFFFFu : 0x6EFFFFFFu;
    else
        req.priority = 0x6E000000u | (pair.local->priority & 0x00FFFFFFu);
    // On the controlled side the flag only remembers that the peer asked for this pair, so it must
    // not go out as a nomination of our own.
    req.use_candidate = controlled ? false : pair.nomination_requested;
    if (controlled)
        req.controlled = tie_breaker;
    else
        req.controlling = tie_breaker;
    return message::BindMessage{transaction.transaction_id, req};
}

// The numbers are only compared with each other, and the larger wins. City and Ignore weigh the
// same, so neither displaces the other.
std::uint32_t location_weight(LocationPrefer p) {
    switch (p) {
        case LocationPrefer::Global:
            return 400;
        case LocationPrefer::Continent:
            return 600;
        case LocationPrefer::Country:
            return 800;
        case LocationPrefer::City:
        case LocationPrefer::Ignore:
            return 1000;
        case LocationPrefer::Unknown:
            return 200;
    }
    return 200;
}

bool is_checkable_remote(const SocketAddr& a) {
    const auto ip = a.address();
    if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast())
        return false;
    if (ip.is_v4() && ip.to_v4() == boost::asio::ip::address_v4::broadcast())
        return false;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
        return !(v4.is_unspecified() || v4.is_loopback() || v4.is_multicast() ||
                 v4 == boost::asio::ip::address_v4::broadcast());
    }
    return true;
}

AgentInner::AgentInner(AgentInnerConfig config, RandomSource& random, DatagramSender& sender, AgentObserver& observer)
    : config_(std::move(config)), random_(random), sender_(sender), observer_(observer) {
    tie_breaker_ = random_.next_u64();
}

// The observer is told on each call, even when the state stays the same; a caller that wants to
// report only changes tests first.
void AgentInner::set_state(AgentState s) {
    state_ = s;
    observer_.on_state(s);
}

// Makes a pair that is due at once, with no local side and no measured latency. It is not entered
// anywhere: the caller adds it to pairs_ and sorts.
CheckPair AgentInner::new_pair(TimePoint now, Candidate remote) {
    CheckPair p{CandidatePair::create(std::nullopt, std::move(remote), !controlled_),
                Transaction::init(now),
                {},
                UINT32_MAX,
                std::nullopt};
    p.transaction.transaction_id = random_.next_u64();
    p.pair.state = PairState::Waiting;
    p.enqueue(now, Duration::zero());
    return p;
}

// Smallest priority value first, with equal ones left in their order. This order decides which
// pair wins a tie in the selection.
void AgentInner::sort_pairs() {
    std::ranges::stable_sort(pairs_,
                             [](const CheckPair& a, const CheckPair& b) { return a.pair.priority < b.pair.priority; });
}

// Gives null for an unknown address. The pointer leads into pairs_, so it must not be kept across
// an insertion, a removal or a sort.
CheckPair* AgentInner::find_by_address(const SocketAddr& a) {
    for (auto& p : pairs_)
        if (same_address(p.remote_address(), a))
            return &p;
    return nullptr;
}

// Must follow a change of controlled_, or the pairs would go on with the old role.
void AgentInner::fix_roles() {
    for (auto& p : pairs_)
        p.pair.set_role(!controlled_);
}

// ---- sending ----

std::expected<void, error::Error> AgentInner::send_message(const SendTag& tag, const message::BindMessage& msg,
                                                           const SocketAddr& to) {
    auto packet = binding::signed_packet(*config_.identity, config_.peer.id(), msg);
    if (!packet)
        return std::unexpected(packet.error());
    std::vector<std::uint8_t> datagram;
    packet->encode(datagram);
    return sender_.send(tag, std::move(datagram), to);
}

// Only a failure to sign or to hand over shows up here; a failure of the actual sending may be
// reported later through the same on_send_failed(). That function may fail a pair but removes
// none, so tick() can call this while it walks pairs_.
void AgentInner::send_request(CheckPair& pair, SendKind kind) {
    const SendTag tag{kind, pair.transaction.transaction_id};
    auto sent = send_message(tag, pair.get_request(controlled_, tie_breaker_), pair.remote_address());
    if (!sent)
        on_send_failed(tag, pair.remote_address(), sent.error());
}

// A signed message alone does not show that the peer can be reached at its source address. That
// takes an answer to a check sent there.
bool AgentInner::verified(const SocketAddr& a) {
    const CheckPair* p = find_by_address(a);
    return p && answered(*p);
}

std::expected<void, error::Error> AgentInner::reply(TimePoint now, const SocketAddr& to, std::uint64_t transaction_id,
                                                    const message::BindRequest& req, std::uint32_t error) {
    // Asked before the token bucket, so that copies of a request already answered do not use up
    // the allowance for unverified addresses.
    if (answered_.recent(now, transaction_id, req)) {
        input_debug_log_.logf(now, "reply({}) to {} held back, answered less than a second ago", transaction_id,
                              config::to_string(to));
        return {};
    }
    if (!verified(to) && !unverified_sends_.take(now)) {
        input_debug_log_.logf(now, "reply to {} held back, too many to unverified addresses", config::to_string(to));
        // Counts as success, so handle_request() still goes on to its triggered check, whose
        // answer can verify the address.
        return {};
    }
    // Recorded only past both tests, so that a request held back for want of a token can still be
    // answered when the peer sends it again.
    answered_.record(now, transaction_id, req);
    if (kLog.enabled(logger::Level::Trace))
        kLog.tracef("sending reply({}) to {}", transaction_id, config::to_string(to));
    // The answer carries the address it is sent to, which tells the peer how its own address looks
    // from here.
    const message::BindMessage msg{transaction_id, message::BindResponse{error, to}};
    return send_message(SendTag{SendKind::Reply, transaction_id}, msg, to);
}

void AgentInner::warn_role_conflict(TimePoint now, std::string_view text) {
    // A replayed request repeats this for every copy.
    conflict_log_.log(now, text);
}

void AgentInner::on_send_failed(const SendTag& tag, const SocketAddr& to, const error::Error& e) {
    const auto addr = config::to_string(to);
    // One WARN per pair and streak: a pair the host has no route to (its
    // uplink route gone) fails at every retry and revival until it has. Only
    // the kinds that warn open a streak: a reply's failure, logged at DEBUG,
    // must not silence the next check's warning.
    CheckPair* failing = find_by_address(to);
    // Asking for the level also opens the streak, so it is done once per failure: the first gives
    // Warn and sets the flag, later ones give Debug. An address without a pair has no flag and
    // gives Warn each time.
    const auto level = [&] {
        return failing && std::exchange(failing->send_failing, true) ? logger::Level::Debug : logger::Level::Warn;
    };
    switch (tag.kind) {
        case SendKind::Check:
            kLog.logf(level(), "send request to {} failed: {}", addr, e);
            return;
        case SendKind::KeepAlive:
            kLog.logf(level(), "send keep-alive to {} failed: {}", addr, e);
            return;
        case SendKind::Reply:
            kLog.debugf("send reply to {} failed: {}", addr, e);
            return;
        case SendKind::Nomination:
            kLog.logf(level(), "send nominate request to {} failed: {}", addr, e);
            // Failed checks and keep-alives are left to their retries or their deadline, but a
            // nomination fails its pair at once. The report can arrive after the tick that made
            // the message, so the pair must still be in that same attempt.
            for (auto& p : pairs_) {
                if (p.transaction.transaction_id == tag.transaction_id && same_address(p.remote_address(), to) &&
                    p.pair.state == PairState::InProgress && p.pair.nomination_requested) {
                    p.mark_failed();
                    break;
                }
            }
            return;
    }
}

// Ends the streak, so that the next failure to this address is a warning again.
void AgentInner::on_sent(const SocketAddr& to) {
    if (CheckPair* p = find_by_address(to))
        p->send_failing = false;
}

// ---- the timer ----

std::optional<Duration> AgentInner::tick(TimePoint now) {
    // Learned addresses that failed (an error answer since the last tick) go
    // before the revival could put them back into checking.
    drop_failed_reflexive();
    // A network that came up since the last tick may cover a pair's address:
    // it goes before anything is sent to it or it is selected.
    drop_overlay_pairs();

    // 1. Revival after a failure.
    if (state_ == AgentState::Failed) {
        // Reached when the backoff is over, or sooner if an event asked for a tick. Waiting is set
        // before enqueue() so that each pair starts with full retries.
        for (auto& p : pairs_) {
            p.pair.state = PairState::Waiting;
            p.pair.nominated = false;
            p.pair.nomination_requested = false;
            p.enqueue(now, Duration::zero());
        }
        set_state(AgentState::Running);
    }

    // 2. Checks, retransmissions and keep-alives.
    for (auto& p : pairs_) {
        auto& t = p.transaction;
        if (kLog.enabled(logger::Level::Trace))
            kLog.tracef("checking: {}, trans: {}", p.pair.to_string(), t.to_string(now));
        switch (p.pair.state) {
            case PairState::Waiting:
            case PairState::InProgress:
                if (t.next > now)
                    break;
                if (t.retries > 0) {
                    if (kLog.enabled(logger::Level::Trace))
                        kLog.tracef("send retry request to {}, retry remains: {}",
                                    config::to_string(p.remote_address()), t.retries);
                    p.pair.state = PairState::InProgress;
                    // The wait doubles with each sending: with a first timeout of 100 ms, checks
                    // would go out at 0, 100, 300 and 700 ms. The transaction id stays the same,
                    // so an answer to an earlier copy still counts, but sent_at moves and the
                    // round trip is measured from the latest one.
                    --t.retries;
                    t.sent_at = now;
                    t.next = now + t.rto;
                    t.rto *= 2;
                    t.sent_controlled = controlled_;
                    // The retry and its timeout are already spent here, so a learned address whose
                    // checks are held back runs out of retries like one that stays silent.
                    if (p.pair.remote.typ == CandidateType::PeerReflexive && !answered(p) &&
                        !unverified_sends_.take(now))
                        kLog.debugf("check of {} held back, too many to unverified addresses",
                                       config::to_string(p.remote_address()));
                    else
                        send_request(p, SendKind::Check);
                } else {
                    // Reached when the timeout after the last check has passed, so that check had
                    // its full time to be answered.
                    kLog.debug("no retry remains, pair failed");
                    p.mark_failed();
                }
                break;
            case PairState::Succeed:
                if (kLog.enabled(logger::Level::Trace))
                    kLog.tracef("keep-alive expired in: {}",
                                ms_text(t.keep_alive_deadline > now ? t.keep_alive_deadline - now : Duration::zero()));
                // Tested before the keep-alive, so an expired pair sends nothing more. Only an
                // accepted answer moves the deadline; sending does not.
                if (t.keep_alive_deadline < now) {
                    kLog.warn("pair keep-alive expired");
                    p.mark_failed();
                } else if (t.keep_alive && t.next <= now) {
                    kLog.trace("send keep-alive");
                    // A new id for each keep-alive: a late answer to the previous one no longer
                    // matches and cannot be timed against this sending.
                    t.transaction_id = random_.next_u64();
                    t.sent_at = now;
                    t.sent_controlled = controlled_;
                    send_request(p, SendKind::KeepAlive);
                    // Gives 4000 to 6000 ms: a random value of 2000 leads to 6000, and 2001 wraps
                    // to 4000. The pair is Succeed, so enqueue() leaves its retries alone.
                    p.enqueue(now, std::chrono::milliseconds(random_.next_u64() % 2001 + 4000));
                }
                break;
            case PairState::Failed:
            case PairState::Frozen:
                break;
        }
    }
    // Learned pairs that failed in the loop above leave before the selection. This removes entries
    // from pairs_, so it cannot be done inside that loop.
    drop_failed_reflexive();

    // 3. Nomination and selection.
    struct Selection {
        std::optional<SocketAddr> address;
        std::uint32_t latency = UINT32_MAX;
        location::LocationPreferExt prefer;
    } sel;
    for (auto& p : pairs_) {
        if (!p.pair.nominated) {
            if (p.pair.state == PairState::Succeed && !controlled_ && !p.pair.nomination_requested) {
                kLog.tracef("send nominate request to {}", p.pair.to_string());
                auto& t = p.transaction;
                // Flag and state are set before the send: get_request() turns the flag into
                // use_candidate, and on_send_failed() recognises the attempt by both. The pair has
                // to be answered once more before it counts as nominated.
                p.pair.nomination_requested = true;
                p.pair.state = PairState::InProgress;
                t.keep_alive = false;
                t.sent_at = now;
                t.sent_controlled = controlled_;
                t.next = now + kInitialRto;
                t.rto = kInitialRto;
                t.retries = kMaxRetries;
                send_request(p, SendKind::Nomination);
            }
            continue;
        }
        if (p.pair.state == PairState::Succeed) {
            const auto ext = p.pair.location_prefer_ext();
            // Only a greater weight replaces the choice, so a tie stays with the pair earlier in
            // the list: Country (800) displaces Continent (600), but a second Country pair does
            // not displace the first. Latency plays no part.
            if (!sel.address || location_weight(ext.prefer) > location_weight(sel.prefer.prefer)) {
                sel.address = p.remote_address();
                sel.latency = p.latency;
                sel.prefer = ext;
            }
            // Also for nominated pairs that are not selected, so that they stay ready to take over
            // when the selected one fails.
            p.transaction.keep_alive = true;
        } else {
            // Comes about after a new candidate list, which puts kept pairs back to Waiting but
            // leaves them nominated. The next accepted answer makes such a pair selectable again.
            kLog.warnf("pair {} nominated, but pair not ready", p.pair.remote.to_string());
        }
    }

    // 4. Commit.
    bool lost_selection = false;
    if (sel.address) {
        // A Connected agent that moves to another pair changes no state, and
        // the peer's path keeps the address it was computed with.
        bool moved = false;
        if (!endpoint_) {
            kLog.debugf("agent connected, remote: {}", config::to_string(*sel.address));
        } else if (!same_address(*endpoint_, *sel.address)) {
            kLog.debugf("new selected pair: {}", config::to_string(*sel.address));
            moved = true;
        }
        endpoint_ = sel.address;
        latency_ = sel.latency;
        location_prefer_ = sel.prefer;
        // The selection is published before the state: a reader on another
        // thread that sees Connected must also see where to send.
        observer_.on_selection(*sel.address, sel.latency, sel.prefer);
        if (state_ != AgentState::Connected)
            set_state(AgentState::Connected);
        if (moved)
            observer_.on_path_stale();
    } else if (state_ == AgentState::Connected && endpoint_) {
        // The selected pair failed (or left the list) and nothing replaced it:
        // keeping Connected would send direct traffic into a dead address.
        const CheckPair* selected = find_by_address(*endpoint_);
        // A selected pair that is merely being checked again keeps its endpoint, so a restart or a
        // new list does not by itself interrupt direct traffic.
        if (!selected || selected->pair.state == PairState::Failed) {
            kLog.warnf("selected pair {} failed, agent leaves connected", config::to_string(*endpoint_));
            lost_selection = true;
            endpoint_.reset();
            latency_ = UINT32_MAX;
            location_prefer_.reset();
        }
    }

    // 5. Park or fail.
    const CheckPair* earliest = nullptr;
    for (const auto& p : pairs_)
        if (checkable(p) && (!earliest || p.transaction.next < earliest->transaction.next))
            earliest = &p;
    if (!earliest) {
        endpoint_.reset();
        latency_ = UINT32_MAX;
        location_prefer_.reset();
        set_state(AgentState::Failed);
        // Doubled before use: after a restart the first failure waits twice kInitialBackoff and
        // the next four times, as far as the cap allows.
        backoff_ = backoff_ >= kMaxBackoff ? kMaxBackoff : backoff_ * 2;
        kLog.debug("no pair to check, agent failed", logger::field("backoff", ms_text(backoff_)));
        if (lost_selection)
            observer_.on_path_stale();
        return backoff_;
    }
    // The state goes out before the callback, so a path recomputed there finds the agent no longer
    // connected.
    if (lost_selection) {
        set_state(AgentState::Running);
        observer_.on_path_stale();
    }
    if (earliest->transaction.next > now) {
        const Duration wait = earliest->transaction.next - now;
        if (kLog.enabled(logger::Level::Trace))
            kLog.tracef("park task, next check in {}, pair: {}", ms_text(wait), earliest->pair.to_string());
        return wait;
    }
    // A check is already due, so the caller should tick again without waiting.
    return std::nullopt;
}

// ---- received messages ----

std::expected<void, error::Error> AgentInner::handle_input(TimePoint now, const message::BindMessage& msg,
                                                           const SocketAddr& source,
                                                           std::span<const std::uint8_t> message_bytes,
                                                           std::span<const std::uint8_t> signature) {
    if (inside_overlay(source)) {
        // It came through the overlay itself: an answer or a check would go
        // back into it.
        input_debug_log_.logf(now, "binding message from {} inside an overlay subnet, ignore",
                              config::to_string(source));
        return {};
    }
    // Must stay ahead of all that follows, since both branches below add candidates and change
    // pairs. A message with a bad signature gets no answer and is no error.
    if (signature.size() != tarnwick_identity::kSignatureSize || !config_.peer.verify(message_bytes, signature))
        return {};
    if (const auto* req = std::get_if<message::BindRequest>(&msg.body)) {
        // Learned before it is handled, because handle_request() needs a pair for the source. If
        // the limit on new addresses refuses it, an ordinary request ends there unanswered.
        add_remote_reflexive_candidate(now, CandidateType::PeerReflexive, req->priority, source);
        return handle_request(now, msg.transaction_id, *req, source);
    }
    const auto& resp = std::get<message::BindResponse>(msg.body);
    add_remote_reflexive_candidate(now, CandidateType::PeerReflexive, 0, source);
    handle_response(now, msg.transaction_id, resp, source);
    return {};
}

// Addresses stand in the order they were learned, so the first one not in use goes, together with
// its candidate and pair. Signalled entries for the same address stay.
void AgentInner::drop_oldest_reflexive() {
    for (auto it = reflexive_order_.begin(); it != reflexive_order_.end(); ++it) {
        if (endpoint_ && same_address(*endpoint_, *it))
            continue;  // never the address in use
        // A copy, because the erase below destroys the entry while its address is still needed.
        const SocketAddr gone = *it;
        reflexive_order_.erase(it);
        std::erase_if(remote_candidates_, [&](const Candidate& c) {
            return c.typ == CandidateType::PeerReflexive && same_address(c.address, gone);
        });
        std::erase_if(pairs_, [&](const CheckPair& p) {
            return p.pair.remote.typ == CandidateType::PeerReflexive && same_address(p.remote_address(), gone);
        });
        kLog.debugf("remote reflexive candidates full, dropped {}", config::to_string(gone));
        return;
    }
}

bool AgentInner::inside_overlay(const SocketAddr& a) const {
    return config_.overlay && config_.overlay->contains(a.address());
}

// Unlike drop_failed_reflexive() this removes signalled candidates too. If the selected pair goes,
// tick() no longer finds its endpoint and gives up the connection or takes another pair.
void AgentInner::drop_overlay_pairs() {
    if (!config_.overlay || config_.overlay->empty())
        return;
    const auto inside = [this](const CheckPair& p) { return inside_overlay(p.remote_address()); };
    for (const auto& p : pairs_) {
        if (!inside(p))
            continue;
        const SocketAddr gone = p.remote_address();
        kLog.debugf("remote candidate {} inside an overlay subnet, dropped", p.pair.remote.to_string());
        std::erase_if(remote_candidates_, [&](const Candidate& c) { return same_address(c.address, gone); });
        std::erase_if(reflexive_order_, [&](const SocketAddr& a) { return same_address(a, gone); });
    }
    // Erased only after the loop, which walks this list.
    std::erase_if(pairs_, inside);
}

// Only learned pairs go. A signalled candidate that failed stays listed and is tried again at the
// next revival.
void AgentInner::drop_failed_reflexive() {
    // A signed request replayed from a spoofed source would otherwise be
    // checked again at every revival, for as long as the login lasts. The
    // peer's real address comes back with its next request.
    const auto failed_learned = [](const CheckPair& p) {
        return p.pair.remote.typ == CandidateType::PeerReflexive && p.pair.state == PairState::Failed;
    };
    for (const auto& p : pairs_) {
        if (!failed_learned(p))
            continue;
        const SocketAddr gone = p.remote_address();
        kLog.debugf("learned remote address {} failed its checks, dropped", config::to_string(gone));
        std::erase_if(remote_candidates_, [&](const Candidate& c) {
            return c.typ == CandidateType::PeerReflexive && same_address(c.address, gone);
        });
        std::erase_if(reflexive_order_, [&](const SocketAddr& a) { return same_address(a, gone); });
    }
    std::erase_if(pairs_, failed_learned);
}

// Entries stand in order of time, so expired ones are all at the front. One exactly
// kAnswerInterval old has expired.
bool RecentAnswers::recent(TimePoint now, std::uint64_t id, const message::BindRequest& req) {
    while (!answered_.empty() && now - answered_.front().at >= kAnswerInterval)
        answered_.pop_front();
    // The id alone is not enough: a nomination can go out under the id of the check before it and
    // differs in use_candidate, so it must not pass for a repeat.
    return std::ranges::any_of(answered_, [&](const Answered& a) { return a.id == id && a.request == req; });
}

// Room is made before the push, so the list stays within kMaxRecentAnswers. A request pushed out
// early would be answered again if repeated.
void RecentAnswers::record(TimePoint now, std::uint64_t id, const message::BindRequest& req) {
    if (answered_.size() == kMaxRecentAnswers)
        answered_.pop_front();
    answered_.push_back(Answered{id, req, now});
}

bool TokenBucket::take(TimePoint now) {
    if (!filled_) {
        filled_ = now;
    } else if (now > *filled_) {
        const auto earned = static_cast<std::size_t>((now - *filled_) / every_);
        // The time moves on by whole tokens only, so a remainder is not lost: with one token per
        // 100 ms, a call after 250 ms earns 2 and leaves 50 ms towards the next.
        if (earned > 0) {
            tokens_ = std::min(burst_, tokens_ + earned);
            *filled_ += static_cast<Duration::rep>(earned) * every_;
        }
    }
    if (tokens_ == burst_)
        filled_ = now;  // a full bucket earns nothing while it waits
    if (tokens_ == 0)
        return false;
    --tokens_;
    return true;
}

void AgentInner::add_remote_reflexive_candidate(TimePoint now, CandidateType typ, std::uint32_t priority,
                                                const SocketAddr& address) {
    // Done before the token is taken, so that a peer's steady messages from a known address cost
    // nothing. The entry found keeps its type and priority.
    for (const auto& c : remote_candidates_)
        if (same_address(c.address, address))
            return;
    if (typ == CandidateType::PeerReflexive && !learn_.take(now)) {
        input_debug_log_.logf(now, "remote address {} not learned, too many new ones", config::to_string(address));
        return;
    }
    // A new port on an address already known takes over that candidate's location.
    std::optional<candidate::EndpointLocation> location;
    for (const auto& c : remote_candidates_) {
        if (c.address.address() == address.address()) {
            location = c.location;
            break;
        }
    }
    Candidate c{candidate::address_id(address), typ, priority, address, std::move(location)};
    kLog.tracef("add remote reflexive candidate: {}", c.to_string());
    if (!remote_candidates_.insert(c).second)
        return;
    if (typ == CandidateType::PeerReflexive) {
        // Candidate, order entry and pair belong together for a learned address; the functions
        // that drop one remove all three.
        reflexive_order_.push_back(address);
        if (reflexive_order_.size() > kMaxRemoteReflexive)
            drop_oldest_reflexive();
    }
    pairs_.push_back(new_pair(now, std::move(c)));
    sort_pairs();
    // The new pair is due now, while the caller may be waiting for a much later check.
    rearm_ = true;
}

std::expected<void, error::Error> AgentInner::handle_request(TimePoint now, std::uint64_t transaction_id,
                                                             const message::BindRequest& req,
                                                             const SocketAddr& source) {
    const logger::Span span(kLog, logger::Level::Debug, "request", logger::field("transaction_id", transaction_id),
                            logger::field("src", AddressText{source}), logger::field("id", config_.peer.id()));
    if (!controlled_ && req.controlling) {
        warn_role_conflict(now, "role conflict detected, both CONTROLLING");
        // In both conflicts the larger tie breaker ends up controlling. With 9 here and 5 at the
        // peer, two controlling sides make this one answer with the conflict code, and two
        // controlled sides make it switch by itself.
        if (tie_breaker_ >= *req.controlling) {
            kLog.trace("ask peer to switch role");
            return reply(now, source, transaction_id, req, kRoleConflict);
        }
        kLog.trace("switch role to CONTROLLED");
        // The request stays unanswered; when the peer sends it again, the roles no longer clash.
        controlled_ = true;
        fix_roles();
        return {};
    }
    if (controlled_ && req.controlled) {
        warn_role_conflict(now, "role conflict detected, both CONTROLLED");
        if (tie_breaker_ >= *req.controlled) {
            kLog.trace("switch role to CONTROLLING");
            controlled_ = false;
            fix_roles();
            return {};
        }
        kLog.trace("ask peer to switch role");
        return reply(now, source, transaction_id, req, kRoleConflict);
    }
    CheckPair* pair = find_by_address(source);
    if (!pair) {
        input_debug_log_.logf(now, "pair not found for remote: {}, ignore", config::to_string(source));
        return {};
    }
    if (req.use_candidate) {
        // Only the controlling side may nominate, so a contradictory request is dropped whole,
        // without an answer.
        if (!req.controlling) {
            use_candidate_log_.log(now, "use-candidate request without controlling, ignore");
            return {};
        }
        // Nominated at once if our own check has already been answered. Otherwise the wish is kept
        // in nomination_requested, and handle_response() nominates the pair when the answer comes.
        if (pair->pair.state == PairState::Succeed) {
            input_debug_log_.logf(now, "pair succeed, nominate {}", config::to_string(source));
            pair->pair.nominated = true;
        } else if (!pair->pair.nomination_requested) {
            kLog.trace("set nomination_requested flag", logger::field("pair", pair->pair.to_string()));
            pair->pair.nomination_requested = true;
        }
    }
    if (auto sent = reply(now, source, transaction_id, req, 0); !sent)
        return sent;
    if (pair->pair.state == PairState::Succeed)
        return {};
    // Each triggered check refills the retries. Without this pause a peer that keeps sending
    // requests but gives no answers would keep the pair from ever running out of them.
    if (pair->last_triggered && now - *pair->last_triggered < kTriggeredCheckInterval) {
        kLog.tracef("triggered check for {} skipped, one ran {} ago", config::to_string(source),
                    ms_text(now - *pair->last_triggered));
        return {};
    }
    // Brings a failed pair back as well. The transaction id is kept, so an answer to a check
    // already under way still matches.
    pair->pair.state = PairState::Waiting;
    pair->last_triggered = now;
    kLog.tracef("triggered check, pair: {}", pair->pair.to_string());
    pair->enqueue(now, kTriggeredCheckDelay);
    rearm_ = true;
    return {};
}

void AgentInner::handle_response(TimePoint now, std::uint64_t transaction_id, const message::BindResponse& resp,
                                 const SocketAddr& source) {
    const logger::Span span(kLog, logger::Level::Debug, "response", logger::field("transaction_id", transaction_id),
                            logger::field("src", AddressText{source}), logger::field("id", config_.peer.id()));
    // Looked up by id and not by source, so that an answer arriving from another address is
    // noticed further down.
    auto it = std::ranges::find_if(pairs_,
                                   [&](const CheckPair& p) { return p.transaction.transaction_id == transaction_id; });
    if (it == pairs_.end()) {
        unknown_transaction_log_.logf(now, "transaction {} not found, ignore", transaction_id);
        return;
    }
    CheckPair& pair = *it;
    if (resp.error == kRoleConflict) {
        warn_role_conflict(now, "role conflict detected");
        // The new role is the opposite of the one the request was sent in, not of the present one.
        // Two conflict answers to checks sent as controlling thus both lead to controlled, where a
        // plain toggle would switch back.
        if (pair.transaction.sent_controlled) {
            kLog.trace("switch to CONTROLLING");
            controlled_ = false;
        } else {
            kLog.trace("switch to CONTROLLED");
            controlled_ = true;
        }
        // With equal tie breakers both sides ask the other to switch; a fresh value keeps that
        // from repeating.
        tie_breaker_ = random_.next_u64();
        pair.enqueue(now, Duration::zero());
        fix_roles();
        return;
    }
    if (resp.error != 0) {
        error_answer_log_.log(now, "receive a error response");
        pair.mark_failed();
        return;
    }
    // The pair stands for a path that works both ways between the same addresses. The other source
    // is not lost: handle_input() has already tried to learn it as a pair of its own.
    if (!same_address(source, pair.remote_address())) {
        non_symmetric_log_.log(now, "non-symmetric transport addresses detected");
        pair.mark_failed();
        return;
    }
    if (pair.pair.state == PairState::Failed || pair.pair.state == PairState::Frozen) {
        outdated_log_.log(now, "receive a outdated response");
        return;
    }
    auto& locals = config_.local_candidates;
    // The mapped address is ours as the peer sees it. One not yet in the local set, such as a port
    // opened by a NAT, is entered first, so that the lookup below can find it.
    if (!locals.exist_for_address(resp.mapped_address)) {
        kLog.debugf("adding a new peer-reflexive candidate {}", config::to_string(resp.mapped_address));
        locals.insert(Candidate{0, CandidateType::PeerReflexive, 0, resp.mapped_address, std::nullopt});
    }
    const SocketAddr mapped = resp.mapped_address;
    pair.pair.local = locals.find([&mapped](const Candidate& c) { return same_address(c.address, mapped); });
    if (pair.pair.local && config_.geo) {
        // The table is shared, so it is read under its lock. An address it does not hold leaves
        // the location as it was.
        std::shared_lock lock(config_.geo->lock);
        if (auto g = config_.geo->table.find(mapped.address()); g != config_.geo->table.end())
            pair.pair.local->location = g->second;
    }
    // Noted before the state is overwritten. Only a new success schedules the first keep-alive;
    // the answer to a later one must leave the time that tick() has chosen.
    const bool was_succeed = pair.pair.state == PairState::Succeed;
    auto& t = pair.transaction;
    pair.pair.state = PairState::Succeed;
    t.keep_alive = true;
    t.keep_alive_deadline = now + kKeepAliveTimeout;
    t.retries = kMaxRetries;
    t.rto = kInitialRto;
    if (!was_succeed)
        pair.enqueue(now, kFirstKeepAliveDelay);
    const auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.sent_at).count();
    // The clamp turns a negative time into 0 and keeps a huge one within 32 bits. The latency
    // shown is the trimmed mean, so a single slow answer need not carry through.
    pair.tracker.add_measurement(static_cast<std::uint32_t>(std::clamp<std::int64_t>(rtt, 0, UINT32_MAX)));
    pair.latency = pair.tracker.get_trimmed_mean();
    // Completes a nomination from either side: on the controlling side our request was answered,
    // on the controlled side the peer's wish had come before our check succeeded.
    if (pair.pair.nomination_requested && !pair.pair.nominated) {
        kLog.debugf("nominate pair {}", config::to_string(pair.remote_address()));
        pair.pair.nominated = true;
    }
}

// ---- candidate sets and restarts ----

void AgentInner::set_remote_candidate(TimePoint now, candidate::CandidateSet fresh) {
    // A signalled peer-reflexive entry is refused because that type marks addresses learned here
    // from messages, which are limited, dropped and kept by rules of their own.
    std::erase_if(fresh, [this](const Candidate& c) {
        if (c.typ == CandidateType::PeerReflexive)
            return true;
        if (!is_checkable_remote(c.address)) {
            if (!c.address.address().is_unspecified())
                kLog.debugf("remote candidate {} refused, not a usable unicast address", c.to_string());
            return true;
        }
        if (inside_overlay(c.address)) {
            kLog.debugf("remote candidate {} refused, inside an overlay subnet", c.to_string());
            return true;
        }
        return false;
    });
    if (fresh.size() > kMaxSignalledCandidates) {
        // Highest priority first (ties by address), so that the same list
        // always keeps the same members.
        std::vector<Candidate> ranked(fresh.begin(), fresh.end());
        std::ranges::sort(ranked, [](const Candidate& a, const Candidate& b) {
            if (a.priority != b.priority)
                return a.priority > b.priority;
            if (a.address != b.address)
                return a.address < b.address;
            return a.typ < b.typ;
        });
        kLog.debugf("remote candidate list of {} cut to {}", ranked.size(), kMaxSignalledCandidates);
        ranked.resize(kMaxSignalledCandidates);
        fresh = candidate::CandidateSet(ranked.begin(), ranked.end());
    }
    // An unchanged list must not disturb checks under way, but for a failed agent it is a reason
    // to try again now and not after the backoff.
    if (!candidate::is_candidates_changed(remote_candidates_, fresh)) {
        kLog.trace("remote candidates not changed, ignore");
        if (state_ == AgentState::Failed)
            restart(now);
        return;
    }
    kLog.debug("candidate changes, restart");
    std::vector<CheckPair> list;
    // Learned pairs are carried over although the new list does not name them.
    for (const auto& p : pairs_)
        if (p.pair.remote.typ == CandidateType::PeerReflexive)
            list.push_back(p);
    for (const auto& c : fresh) {
        // The whole candidate must be equal, not just the address. A pair found this way keeps its
        // measurements and its nomination.
        auto it = std::ranges::find_if(pairs_, [&](const CheckPair& p) { return p.pair.remote == c; });
        if (it != pairs_.end())
            list.push_back(*it);
        else
            list.push_back(CheckPair{CandidatePair::create(std::nullopt, c, !controlled_),
                                     Transaction::init(now),
                                     {},
                                     UINT32_MAX,
                                     std::nullopt});
    }
    std::ranges::stable_sort(list,
                             [](const CheckPair& a, const CheckPair& b) { return a.pair.priority < b.pair.priority; });
    for (auto& p : list) {
        p.transaction = Transaction::init(now);
        // A fresh id cuts the pair off from its earlier checks: an answer still on its way finds
        // no transaction.
        p.transaction.transaction_id = random_.next_u64();
        p.pair.state = PairState::Waiting;
        p.enqueue(now, Duration::zero());
    }
    // Built aside, since the learned entries are read from the set it replaces. They all stay, so
    // reflexive_order_ needs no change.
    candidate::CandidateSet kept;
    for (const auto& c : remote_candidates_)
        if (c.typ == CandidateType::PeerReflexive)
            kept.insert(c);
    for (auto& c : fresh)
        kept.insert(c);
    remote_candidates_ = std::move(kept);
    pairs_ = std::move(list);
    // The pairs are already waiting with full retries, so the next tick must not go through the
    // revival again.
    if (state_ == AgentState::Failed)
        set_state(AgentState::Running);
    backoff_ = kInitialBackoff;
    rearm_ = true;
}

// Leaves the state alone: a failed agent becomes Running in the next tick, and a connected one
// keeps its endpoint while its pairs are checked and nominated anew.
void AgentInner::restart(TimePoint now) {
    kLog.tracef("{} restart agent", config_.peer.id().to_string());
    for (auto& p : pairs_) {
        p.pair.state = PairState::Waiting;
        p.pair.nominated = false;
        p.pair.nomination_requested = false;
        p.enqueue(now, Duration::zero());
    }
    backoff_ = kInitialBackoff;
    rearm_ = true;
}

}  // namespace tarnwick_core::p2p::agent
