#pragma once
// AgentInner: the decisions of one peer's connectivity agent as a plain state
// machine. It owns the check list, the role and the agent state; it is driven by
// tick(now), handle_input(now, ...), set_remote_candidate(now, ...) and
// restart(now), reads no clock, draws randomness from a RandomSource, emits
// datagrams through a DatagramSender and reports what it publishes through an
// AgentObserver. The event loop (agent.cpp) runs it; tests drive it in virtual time.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "latency_tracker/latency_tracker.hpp"
#include "logger/logger.hpp"
#include "runtime/clock.hpp"
#include "tarnwick_core/p2p/agent_state.hpp"
#include "tarnwick_core/p2p/candidate.hpp"
#include "tarnwick_core/p2p/error.hpp"
#include "tarnwick_core/p2p/local_candidates.hpp"
#include "tarnwick_core/p2p/location.hpp"
#include "tarnwick_core/p2p/message.hpp"
#include "tarnwick_core/p2p/overlay_subnets.hpp"
#include "tarnwick_identity/identity.hpp"
#include "p2p_log.hpp"

namespace tarnwick_core::p2p::agent {

using candidate::SocketAddr;
using runtime::Duration;
using runtime::TimePoint;
using namespace std::chrono_literals;

// The round-trip estimator of a pair (swap point for the shared tracker).
using LatencyTracker = latency_tracker::LatencyTracker;

inline constexpr std::uint8_t kMaxRetries = 5;
inline constexpr Duration kInitialRto = 500ms;
inline constexpr Duration kKeepAliveTimeout = 15s;
inline constexpr Duration kTriggeredCheckDelay = 50ms;
inline constexpr Duration kFirstKeepAliveDelay = 500ms;
inline constexpr Duration kInitialBackoff = 1s;
inline constexpr Duration kMaxBackoff = 60s;
// A replayed request from a spoofed source must not make us hammer that address:
// at most this many learned remote addresses are kept (oldest dropped), and a
// pair is put back to Waiting by the peer's requests at most once per interval.
inline constexpr std::size_t kMaxRemoteReflexive = 15;
inline constexpr Duration kTriggeredCheckInterval = 1s;
// Nor may a list turn the agent into a traffic source: at most this many
// remote candidates are kept in all; the control plane's list gets what the
// learned ones may not take (highest priority first).
inline constexpr std::size_t kMaxRemoteCandidates = 64;
inline constexpr std::size_t kMaxSignalledCandidates = kMaxRemoteCandidates - kMaxRemoteReflexive;
// New learned addresses: a burst of kLearnBurst, then one per kLearnEvery. A
// learned address whose checks fail is dropped, not revived with the others.
inline constexpr std::size_t kLearnBurst = 4;
inline constexpr Duration kLearnEvery = 2500ms;
// Datagrams to addresses the peer has not yet answered from: answers (success
// or role conflict) to such an address, and the checks of a learned address,
// take a token of one budget: a burst of kUnverifiedSendBurst, then one per
// kUnverifiedSendEvery. A signed request replayed from spoofed sources would
// otherwise be reflected one for one and each learned address checked five
// times. A held-back answer is made good by the peer's retransmission, a
// held-back check counts as a lost one.
inline constexpr std::size_t kUnverifiedSendBurst = 16;
inline constexpr Duration kUnverifiedSendEvery = 1s;
// Role-conflict warnings: at most this many per period, the rest counted.
inline constexpr std::uint32_t kConflictWarnBurst = 5;
inline constexpr Duration kConflictWarnPeriod = 60s;
// A request replayed from the peer's own address would otherwise be answered
// copy for copy: the same request (transaction id and fields) is answered at
// most once per kAnswerInterval. The requests answered within it are kept, at
// most kMaxRecentAnswers of them (beyond that the oldest is forgotten early).
// The peer's retransmissions come 0.5, 1.5, 3.5 s after its first try, so an
// answer that was lost is sent again at the second retransmission at latest;
// a nomination or a retry in a new role reuses the transaction id with other
// fields and is answered at once.
inline constexpr Duration kAnswerInterval = 1s;
inline constexpr std::size_t kMaxRecentAnswers = 128;

// `burst` events at once, then one per `every`; a full bucket earns nothing
// while it waits.
class TokenBucket {
public:
    TokenBucket(std::size_t burst, Duration every) : burst_(burst), every_(every), tokens_(burst) {}
    // Takes one token when there is one.
    bool take(TimePoint now);

private:
    std::size_t burst_;
    Duration every_;
    std::size_t tokens_;
    std::optional<TimePoint> filled_;  // when tokens were last earned
};

// The requests answered within the last kAnswerInterval, oldest first.
class RecentAnswers {
public:
    // Whether the same request was answered less than kAnswerInterval before `now`.
    bool recent(TimePoint now, std::uint64_t id, const message::BindRequest& req);
    void record(TimePoint now, std::uint64_t id, const message::BindRequest& req);

private:
    struct Answered {
        std::uint64_t id = 0;
        message::BindRequest request;
        TimePoint at;
    };
    std::deque<Answered> answered_;
};

struct Transaction {
    TimePoint sent_at;
    TimePoint next;
    Duration rto = kInitialRto;
    TimePoint keep_alive_deadline;
    std::uint64_t transaction_id = 0;
    bool sent_controlled = false;
    bool keep_alive = false;
    std::uint8_t retries = kMaxRetries;

    static Transaction init(TimePoint now) {
        return Transaction{now, now, kInitialRto, now, 0, false, false, kMaxRetries};
    }
    // "4/5 {480ms, 1s}[ ]"
    std::string to_string(TimePoint now) const;
};

struct CheckPair {
    candidate::CandidatePair pair;
    Transaction transaction;
    LatencyTracker tracker;
    std::uint32_t latency = UINT32_MAX;
    // When the peer's request last put this pair back to Waiting.
    std::optional<TimePoint> last_triggered;
    // The last datagram to the pair's address could not be sent.
    bool send_failing = false;

    // next = now + delay; a Waiting pair also gets its retries and rto back.
    void enqueue(TimePoint now, Duration delay);
    void mark_failed();
    message::BindMessage get_request(bool controlled, std::uint64_t tie_breaker) const;
    const SocketAddr& remote_address() const { return pair.remote.address; }
};

// Why a datagram is sent; the event loop hands it back with a send failure.
enum class SendKind : std::uint8_t { Check, KeepAlive, Nomination, Reply };
struct SendTag {
    SendKind kind = SendKind::Check;
    std::uint64_t transaction_id = 0;
};

// "Send these bytes as one datagram to that address." An error given here is
// handled at once; the event loop's sender queues and reports failures later
// through AgentInner::on_send_failed.
class DatagramSender {
public:
    virtual ~DatagramSender() = default;
    [[nodiscard]] virtual std::expected<void, error::Error> send(const SendTag& tag, std::vector<std::uint8_t> datagram,
                                                                 const SocketAddr& to) = 0;
};

class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual std::uint64_t next_u64() = 0;
};

// The kernel's generator (getrandom).
class SystemRandom final : public RandomSource {
public:
    std::uint64_t next_u64() override;
};

// What the agent publishes; the event loop writes it to the store and the state broadcast.
class AgentObserver {
public:
    virtual ~AgentObserver() = default;
    virtual void on_state(AgentState state) = 0;
    virtual void on_selection(const SocketAddr& endpoint, std::uint32_t latency,
                              location::LocationPreferExt prefer) = 0;
    // The address in use went (the selected pair failed and nothing replaced
    // it) or another pair's took its place: the path must be recomputed.
    virtual void on_path_stale() = 0;
};

struct AgentInnerConfig {
    std::shared_ptr<const tarnwick_identity::Identity> identity;
    tarnwick_identity::PublicIdentity peer;
    candidate::LocalCandidates local_candidates;
    SharedGeoPtr geo;
    // The subnets of the networks up on this host: no remote address inside
    // one is checked, learned or selected, and no message from one is
    // answered. None: no network's subnet is known.
    std::shared_ptr<const OverlaySubnets> overlay;
};

std::uint32_t location_weight(location::LocationPrefer p);

// Whether a candidate from the control plane may be checked: a unicast address
// that is not unspecified, loopback, multicast or the IPv4 broadcast address.
bool is_checkable_remote(const candidate::SocketAddr& a);

class AgentInner {
public:
    AgentInner(AgentInnerConfig config, RandomSource& random, DatagramSender& sender, AgentObserver& observer);

    // One run of the check timer; the wait until the next run, none for at once.
    std::optional<Duration> tick(TimePoint now);

    // One received binding message with its exact bytes and signature.
    [[nodiscard]] std::expected<void, error::Error> handle_input(TimePoint now, const message::BindMessage& msg,
                                                                 const SocketAddr& source,
                                                                 std::span<const std::uint8_t> message_bytes,
                                                                 std::span<const std::uint8_t> signature);

    void set_remote_candidate(TimePoint now, candidate::CandidateSet fresh);
    void restart(TimePoint now);
    void add_remote_reflexive_candidate(TimePoint now, candidate::CandidateType typ, std::uint32_t priority,
                                        const SocketAddr& address);
    void fix_roles();

    // A datagram queued by the sender could not be sent. Logged at WARN for
    // the first failure of a pair's streak, at DEBUG for the rest.
    void on_send_failed(const SendTag& tag, const SocketAddr& to, const error::Error& e);
    // A datagram queued by the sender went out: a streak of failed sends to
    // `to` ends.
    void on_sent(const SocketAddr& to);

    // Whether the timer must fire at once (cleared by reading).
    bool take_rearm() { return std::exchange(rearm_, false); }

    const std::vector<CheckPair>& pairs() const { return pairs_; }
    std::vector<CheckPair>& pairs_for_test() { return pairs_; }
    const candidate::CandidateSet& remote_candidates() const { return remote_candidates_; }
    AgentState state() const { return state_; }
    bool controlled() const { return controlled_; }
    std::uint64_t tie_breaker() const { return tie_breaker_; }
    void set_role_for_test(bool controlled, std::uint64_t tie_breaker) {
        controlled_ = controlled;
        tie_breaker_ = tie_breaker;
        fix_roles();
    }
    Duration backoff() const { return backoff_; }
    const std::optional<SocketAddr>& endpoint() const { return endpoint_; }
    std::uint32_t latency() const { return latency_; }
    const tarnwick_identity::PublicIdentity& peer() const { return config_.peer; }

private:
    void set_state(AgentState s);
    CheckPair new_pair(TimePoint now, candidate::Candidate remote);
    void sort_pairs();
    CheckPair* find_by_address(const SocketAddr& a);
    void drop_oldest_reflexive();
    void drop_failed_reflexive();
    // Whether the address lies inside the subnet of a network up on this host.
    bool inside_overlay(const SocketAddr& a) const;
    // Drops the pairs (and their candidates) whose address came to lie inside
    // such a subnet after they were made.
    void drop_overlay_pairs();
    // Whether the peer has answered a check of ours from this address (and the
    // pair has not failed since).
    bool verified(const SocketAddr& a);
    void warn_role_conflict(TimePoint now, std::string_view text);

    void send_request(CheckPair& pair, SendKind kind);
    [[nodiscard]] std::expected<void, error::Error> send_message(const SendTag& tag, const message::BindMessage& msg,
                                                                 const SocketAddr& to);
    // Answers the request `req` of that transaction.
    [[nodiscard]] std::expected<void, error::Error> reply(TimePoint now, const SocketAddr& to,
                                                          std::uint64_t transaction_id, const message::BindRequest& req,
                                                          std::uint32_t error);
    [[nodiscard]] std::expected<void, error::Error> handle_request(TimePoint now, std::uint64_t transaction_id,
                                                                   const message::BindRequest& req,
                                                                   const SocketAddr& source);
    void handle_response(TimePoint now, std::uint64_t transaction_id, const message::BindResponse& resp,
                         const SocketAddr& source);

    AgentInnerConfig config_;
    RandomSource& random_;
    DatagramSender& sender_;
    AgentObserver& observer_;

    std::vector<CheckPair> pairs_;
    Duration backoff_ = kInitialBackoff;
    std::optional<SocketAddr> endpoint_;
    std::uint32_t latency_ = UINT32_MAX;
    std::optional<location::LocationPreferExt> location_prefer_;
    candidate::CandidateSet remote_candidates_;
    std::deque<SocketAddr> reflexive_order_;  // learned remote addresses, oldest first
    TokenBucket learn_{kLearnBurst, kLearnEvery};                       // new learned addresses
    TokenBucket unverified_sends_{kUnverifiedSendBurst, kUnverifiedSendEvery};
    Notice conflict_log_{logger::Level::Warn, kConflictWarnBurst, kConflictWarnPeriod};
    // The other notices of received messages, each with a budget of its own
    // so that a flood of one kind hides no other.
    Notice input_debug_log_{logger::Level::Debug};
    Notice unknown_transaction_log_{logger::Level::Warn};
    Notice error_answer_log_{logger::Level::Warn};
    Notice non_symmetric_log_{logger::Level::Warn};
    Notice outdated_log_{logger::Level::Warn};
    Notice use_candidate_log_{logger::Level::Warn};
    RecentAnswers answered_;
    std::uint64_t tie_breaker_ = 0;
    bool controlled_ = false;
    AgentState state_ = AgentState::Running;
    bool rearm_ = false;
};

}  // namespace tarnwick_core::p2p::agent
