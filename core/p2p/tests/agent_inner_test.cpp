// The agent's state machine in virtual time: schedules, roles, received
// messages, selection, candidate sets and the mended weak points.

#include "agent_fixture.hpp"
#include "logger/logger.hpp"

namespace agent_test {
namespace {

// The peer's signalled address. kLocal below is what the peer's answers report as our mapped
// address, and so what the agent learns as its own candidate.
const SocketAddr kRemote = addr("198.18.0.2", 4000);
const SocketAddr kLocal = addr("198.18.0.1", 4000);

// Runs the timer alone from `start` while the next wake stays within `end` and
// the agent has not failed; gives the time of the last tick.
TimePoint run_timer(Side& s, TimePoint start, TimePoint end) {
    TimePoint t = start;
    // The bound turns a schedule that never passes `end` into a test failure instead of an endless
    // loop. It is far above the handful of ticks that one round of checks needs.
    for (int i = 0; i < 500; ++i) {
        const auto wait = s.tick(t);
        (void)s.inner.take_rearm();
        // Without a wait the same moment is ticked again, so an agent that neither fails nor asks
        // for a wake runs into the bound.
        const TimePoint next = wait ? t + *wait : t;
        // The state is read after the tick, so when the agent fails, the time returned is that of
        // the tick that failed it.
        if (next > end || s.inner.state() == AgentState::Failed)
            return t;
        t = next;
    }
    ADD_FAILURE() << "timer did not settle";
    return t;
}

// Milliseconds after `t0` at which datagrams of one kind went out, in sending order, to be
// compared with a whole schedule at once.
std::vector<std::int64_t> send_times(const std::vector<Sent>& sent, TimePoint t0, SendKind kind) {
    std::vector<std::int64_t> out;
    for (const auto& s : sent)
        if (s.tag.kind == kind)
            out.push_back(ms_since(t0, s.at));
    return out;
}

// Every test gets fresh keys and a fresh agent. The peer has no agent of its own here: its
// messages are made by hand and signed with its key.
struct AgentInnerTest : ::testing::Test {
    Keys own = Keys::make();
    Keys peer = Keys::make();
    Side side{own, peer};

    void one_remote(TimePoint now, const SocketAddr& a = kRemote) {
        side.inner.set_remote_candidate(now, {host("198.18.0.2", a.port())});
    }
    CheckPair& pair(std::size_t i = 0) { return side.inner.pairs_for_test().at(i); }
    // The peer answers the pair's outstanding request with success.
    void answer(TimePoint now, std::size_t i = 0, const SocketAddr& from = kRemote) {
        // The transaction id is read from the pair at the moment of the call, so this answers the
        // current transaction even when its request could not be sent. The assertion ends only
        // this helper, not the calling test.
        ASSERT_TRUE(
            deliver(side, now, sign(peer.identity, response(pair(i).transaction.transaction_id, 0, kLocal)), from));
    }
};

// The wait doubles after each check: 500 ms, 1 s, 2 s, 4 s and 8 s. The sends therefore fall at 0,
// 500, 1500, 3500 and 7500 ms, and the last wait ends at 15500 ms, where the pair fails. As it is
// the agent's single pair, the agent fails in the same tick.
TEST_F(AgentInnerTest, UnansweredChecksRetransmitThenFail) {
    one_remote(kT0);
    const TimePoint last = run_timer(side, kT0, kT0 + 30s);
    EXPECT_EQ(send_times(side.sender.sent, kT0, SendKind::Check),
              (std::vector<std::int64_t>{0, 500, 1500, 3500, 7500}));
    EXPECT_EQ(ms_since(kT0, last), 15500);
    EXPECT_EQ(pair().pair.state, PairState::Failed);
    EXPECT_EQ(side.inner.state(), AgentState::Failed);
    // One state only: the agent starts out running and does not publish that, so the failure is
    // the first thing the observer hears.
    EXPECT_EQ(side.observer.states, (std::vector<AgentState>{AgentState::Failed}));
    // Every request carries the pair's transaction id and the controlling tie-breaker.
    for (const auto& s : side.sender.sent) {
        ASSERT_NE(s.request(), nullptr);
        EXPECT_EQ(s.request()->priority, 0x6E7FFFFFu);
        EXPECT_EQ(s.request()->controlling, side.inner.tie_breaker());
        EXPECT_FALSE(s.request()->use_candidate);
        EXPECT_EQ(s.to, kRemote);
    }
}

// The nomination goes out once under its own kind; its repeats count as checks. They start 500 ms
// later with a new series of doubling waits, so five checks follow at 500, 1000, 2000, 4000 and
// 8000 ms, and the pair fails at 16000 ms, which is the 500 ms plus the 15500 ms of an unanswered
// round.
TEST_F(AgentInnerTest, NominationRetransmitsThenFails) {
    one_remote(kT0);
    side.tick(kT0);
    answer(kT0 + 10ms);
    EXPECT_EQ(pair().pair.state, PairState::Succeed);
    // Drops the first check, so the schedule below counts only what follows the answer.
    side.sender.take();
    // The first keep-alive and the nomination go out 500 ms after the answer.
    const TimePoint start = kT0 + 510ms;
    const TimePoint last = run_timer(side, start, start + 40s);
    const auto sent = side.sender.sent;
    EXPECT_EQ(send_times(sent, start, SendKind::Nomination), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(send_times(sent, start, SendKind::Check), (std::vector<std::int64_t>{500, 1000, 2000, 4000, 8000}));
    for (const auto& s : sent) {
        // The keep-alive of the same tick is left out; the nomination and its repeats have to
        // carry the flag, or a lost first datagram would lose the nomination.
        if (s.tag.kind != SendKind::KeepAlive) {
            EXPECT_TRUE(s.request()->use_candidate);
        }
    }
    EXPECT_EQ(ms_since(start, last), 16000);
    EXPECT_EQ(pair().pair.state, PairState::Failed);
}

// Two phases on one pair. First each keep-alive is answered for a minute and the agent has to stay
// connected; then the answers stop. Keep-alives go on at their 4 to 6 s spacing until 15 s have
// passed since the last answer, and the next tick after that fails the pair.
TEST_F(AgentInnerTest, ControlledSideKeepsAliveEveryFourToSixSecondsAndExpiresAfterFifteen) {
    side.inner.set_role_for_test(true, 7);
    one_remote(kT0);
    side.tick(kT0);
    answer(kT0 + 20ms);
    // The controlling peer nominates the pair.
    ASSERT_TRUE(deliver(side, kT0 + 30ms, sign(peer.identity, request(99, 1, true, 5, std::nullopt)), kRemote));
    // Nominated at once, because the pair's own check had already succeeded at 20 ms. A pair still
    // in progress would have to wait for its success.
    EXPECT_TRUE(pair().pair.nominated);
    side.sender.take();
    // Answer every keep-alive for a minute.
    TimePoint t = kT0 + 30ms;
    TimePoint last_answer = kT0 + 20ms;
    // The count limits the loop if waits become very short; at 4 to 6 s per keep-alive a minute
    // takes far fewer ticks.
    for (int i = 0; i < 100 && t < kT0 + 60s; ++i) {
        const auto wait = side.tick(t);
        for (const auto& s : side.sender.take()) {
            EXPECT_NE(s.tag.kind, SendKind::Nomination);
            if (s.tag.kind == SendKind::KeepAlive) {
                answer(t + 5ms);
                last_answer = t + 5ms;
            }
        }
        ASSERT_TRUE(wait);
        t += *wait;
    }
    EXPECT_EQ(side.inner.state(), AgentState::Connected);
    EXPECT_EQ(side.observer.endpoint, kRemote);
    // The endpoint has to be published before the Connected state, so that whoever reacts to the
    // state finds an address to use.
    EXPECT_FALSE(side.observer.connected_before_selection);
    // Keep-alive intervals all lie in [4 s, 6 s] (after the first at 500 ms).
    side.sender.take();
    // The early keep-alive of 500 ms belongs to the first phase, so the gaps measured from here
    // all come from the random delay.
    std::vector<TimePoint> keep_alives;
    for (int i = 0; i < 20 && side.inner.state() == AgentState::Connected; ++i) {
        const auto wait = side.tick(t);
        for (const auto& s : side.sender.take())
            if (s.tag.kind == SendKind::KeepAlive)
                keep_alives.push_back(t);
        // Checked after the tick: an agent that is still connected then must be within 15 s of the
        // last answer. A tick that is itself past the deadline has to have failed the pair.
        if (side.inner.state() == AgentState::Connected) {
            EXPECT_LE(t - last_answer, 15s) << "still alive after its deadline";
        }
        ASSERT_TRUE(wait);
        t += *wait;
    }
    // Two sends are needed for one gap; without this the loop below could pass without comparing
    // anything.
    ASSERT_GE(keep_alives.size(), 2u);
    for (std::size_t i = 1; i < keep_alives.size(); ++i) {
        EXPECT_GE(keep_alives[i] - keep_alives[i - 1], 4s);
        EXPECT_LE(keep_alives[i] - keep_alives[i - 1], 6s);
    }
    EXPECT_EQ(pair().pair.state, PairState::Failed);
    // No keep-alive answered since: the pair failed at the first tick past 15 s.
    EXPECT_EQ(side.inner.state(), AgentState::Failed);
    EXPECT_EQ(side.observer.recomputes, 1) << "losing the selected pair asks for a path recomputation";
}

// The delay is 4000 ms plus the drawn value modulo 2001, which puts both 4000 and 6000 in reach.
// So 2000 gives 6000, 2001 wraps to 4000, and 4001 leaves 2000 and gives 6000 again.
TEST_F(AgentInnerTest, KeepAliveDelayIsFourToSixSecondsBothEndsIncluded) {
    struct Case {
        std::uint64_t drawn;  // the random value the delay is drawn from
        std::int64_t delay_ms;
    };
    const Case cases[] = {{0, 4000}, {1, 4001}, {2000, 6000}, {2001, 4000}, {4001, 6000}};
    for (const auto& c : cases) {
        Side s(own, peer);
        // As the controlled side the agent does not nominate, so no nomination draws random values
        // in the tick that is measured.
        s.inner.set_role_for_test(true, 7);
        s.inner.set_remote_candidate(kT0, {host("198.18.0.2", 4000)});
        s.tick(kT0);
        const auto tid = s.inner.pairs().at(0).transaction.transaction_id;
        ASSERT_TRUE(deliver(s, kT0 + 20ms, sign(peer.identity, response(tid, 0, kLocal)), kRemote));
        // The keep-alive draws its transaction id, then the delay.
        s.random = CountingRandom(c.drawn - 1);
        // The first keep-alive is due 500 ms after the success at 20 ms.
        const TimePoint due = kT0 + 520ms;
        s.tick(due);
        ASSERT_EQ(s.sender.sent.back().tag.kind, SendKind::KeepAlive) << c.drawn;
        EXPECT_EQ(ms_since(due, s.inner.pairs().at(0).transaction.next), c.delay_ms) << c.drawn;
    }
}

// An agent without remote candidates fails at each tick, so the returned waits show the bare
// back-off. It doubles from 2 s up to 64 s and is then held at 60 s: the cap is lower than the
// last doubled value, so the wait shrinks once.
TEST_F(AgentInnerTest, BackoffDoublesToSixtyFourThenStaysAtSixty) {
    std::vector<std::int64_t> waits;
    TimePoint t = kT0;
    for (int i = 0; i < 9; ++i) {
        const auto wait = side.tick(t);
        ASSERT_TRUE(wait);
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*wait).count());
        t += *wait;
    }
    EXPECT_EQ(waits, (std::vector<std::int64_t>{2, 4, 8, 16, 32, 64, 60, 60, 60}));
    // Each later tick revives the agent and fails it again.
    ASSERT_EQ(side.observer.states.size(), 17u);
    for (std::size_t i = 0; i < side.observer.states.size(); ++i)
        EXPECT_EQ(side.observer.states[i], i % 2 == 0 ? AgentState::Failed : AgentState::Running);
}

// The success at 40 ms sets the next send to 540 ms and the deadline to 15040 ms. A second answer
// to the same transaction at 100 ms still counts as a sign of life: it adds a latency sample and
// moves the deadline to 15100 ms. It leaves the next send alone, or repeated answers could keep
// pushing the keep-alive back.
TEST_F(AgentInnerTest, FirstSuccessReschedulesLaterOnesDoNot) {
    side.inner.set_role_for_test(true, 7);
    one_remote(kT0);
    side.tick(kT0);
    answer(kT0 + 40ms);
    EXPECT_EQ(pair().transaction.next, kT0 + 540ms);
    EXPECT_EQ(pair().latency, 40u);
    EXPECT_EQ(pair().transaction.keep_alive_deadline, kT0 + 40ms + 15s);
    answer(kT0 + 100ms);
    EXPECT_EQ(pair().transaction.next, kT0 + 540ms);
    EXPECT_EQ(pair().transaction.keep_alive_deadline, kT0 + 100ms + 15s);
    EXPECT_EQ(pair().tracker.samples().size(), 2u);
    // The answer's mapped address became exactly one local peer-reflexive candidate.
    const auto locals = side.locals.get();
    // Both answers report the same mapped address, and the second must not add a duplicate.
    ASSERT_EQ(locals.size(), 1u);
    EXPECT_EQ(locals[0].typ, CandidateType::PeerReflexive);
    ASSERT_TRUE(pair().pair.local);
    EXPECT_EQ(pair().pair.local->address, kLocal);
}

// A check that cannot be sent keeps its place in the retry schedule, so a short outage does not
// cost the pair. At 510 ms the keep-alive and the nomination are both refused, and here the pair
// fails at once and its nomination request is withdrawn.
TEST_F(AgentInnerTest, FailedSendsOnlyFailTheNomination) {
    one_remote(kT0);
    side.sender.fail_kinds = {SendKind::Check};
    side.tick(kT0);
    EXPECT_EQ(pair().pair.state, PairState::InProgress) << "a failed check send relies on the retry";
    // Works although the check was refused, because answer() takes the transaction id from the
    // pair and not from a recorded datagram.
    answer(kT0 + 10ms);
    side.sender.fail_kinds = {SendKind::Nomination, SendKind::KeepAlive};
    side.tick(kT0 + 510ms);
    EXPECT_EQ(pair().pair.state, PairState::Failed);
    EXPECT_FALSE(pair().pair.nomination_requested);
}

// A pair the host cannot send to (its uplink route gone) fails at every retry
// and revival: one WARN per pair and streak, the repeats at DEBUG. A datagram
// that goes out to the pair again (the event loop says so) ends its streak.
TEST_F(AgentInnerTest, FailedSendsAreWarnedOncePerPairAndStreak) {
    // Two addresses, so that the streak can be seen to belong to the pair and not to the agent.
    side.inner.set_remote_candidate(kT0, {host("198.18.0.2", 4000), host("198.18.0.3", 4000)});
    side.sender.fail_kinds = {SendKind::Check};
    logger::Capture log(logger::Level::Debug);
    const auto logged = [&](const char* level, const char* to) {
        return log.count(fmt::format("{} tarnwick_core::p2p: send request to {} failed", level, to));
    };
    // Five checks each, then the agent fails; after the back-off it checks again.
    TimePoint t = run_timer(side, kT0, kT0 + 30s);
    // 60 s after the failure the early back-off is over, so the first tick revives the agent and a
    // second round of five checks runs. Together that is ten refused sends per address: one WARN
    // and nine DEBUG.
    t = run_timer(side, t + 60s, t + 90s);
    for (const char* to : {"198.18.0.2:4000", "198.18.0.3:4000"}) {
        SCOPED_TRACE(to);
        EXPECT_EQ(logged("WARN", to), 1u);
        EXPECT_EQ(logged("DEBUG", to), 9u);
    }

    // Reported by hand, since the recording sender still refuses checks. Only the first address
    // gets a new streak: its third round warns again, while the five failures of the other stay at
    // DEBUG.
    side.inner.on_sent(kRemote);
    log.clear();
    run_timer(side, t + 60s, t + 90s);
    EXPECT_EQ(logged("WARN", "198.18.0.2:4000"), 1u);
    EXPECT_EQ(logged("WARN", "198.18.0.3:4000"), 0u);
    EXPECT_EQ(logged("DEBUG", "198.18.0.3:4000"), 5u);
}

// A reply that cannot be sent is logged at DEBUG and opens no streak: the
// pair's next failed check still warns.
TEST_F(AgentInnerTest, AFailedReplyLeavesTheWarningToTheNextFailedCheck) {
    one_remote(kT0);
    logger::Capture log(logger::Level::Debug);
    // Called directly, in place of the event loop's report about a reply that failed to go out.
    side.inner.on_send_failed(SendTag{SendKind::Reply, 1}, kRemote,
                              error::Error::IO(std::make_error_code(std::errc::network_unreachable)));
    side.sender.fail_kinds = {SendKind::Check};
    side.tick(kT0);
    EXPECT_EQ(log.count("DEBUG tarnwick_core::p2p: send reply to 198.18.0.2:4000 failed"), 1u);
    EXPECT_EQ(log.count("WARN tarnwick_core::p2p: send request to 198.18.0.2:4000 failed"), 1u);
    // Zero here shows that the check's failure was taken as the first of a streak and not as a
    // repeat of the failed reply.
    EXPECT_EQ(log.count("DEBUG tarnwick_core::p2p: send request to 198.18.0.2:4000 failed"), 0u);
}

// ---- roles ----

TEST(AgentRoles, EqualTieBreakersBothAnswer487AndBothSwitch) {
    Keys a_keys = Keys::make(), b_keys = Keys::make();
    Side a(a_keys, b_keys), b(b_keys, a_keys);
    // Both sides claim the controlling role with the same number, so neither can win the
    // comparison.
    a.inner.set_role_for_test(false, 77);
    b.inner.set_role_for_test(false, 77);
    const SocketAddr a_addr = addr("198.18.0.1", 4000), b_addr = addr("198.18.0.2", 4000);
    a.inner.set_remote_candidate(kT0, {host("198.18.0.2", 4000)});
    b.inner.set_remote_candidate(kT0, {host("198.18.0.1", 4000)});
    a.tick(kT0);
    b.tick(kT0);
    // Both requests are taken before either is delivered, so they cross on the way. Delivered one
    // after the other with an answer in between, one side could have switched before it saw the
    // conflict.
    auto a_req = a.sender.take().at(0), b_req = b.sender.take().at(0);
    ASSERT_TRUE(b.inner.handle_input(kT0, a_req.msg, a_addr, a_req.message_bytes, a_req.signature));
    ASSERT_TRUE(a.inner.handle_input(kT0, b_req.msg, b_addr, b_req.message_bytes, b_req.signature));
    // The answers cross as well: each side has already refused the other's request when it
    // receives a refusal of its own.
    auto a_ans = a.sender.take(), b_ans = b.sender.take();
    ASSERT_EQ(a_ans.size(), 1u);
    ASSERT_EQ(b_ans.size(), 1u);
    EXPECT_EQ(a_ans[0].response()->error, 487u);
    EXPECT_EQ(b_ans[0].response()->error, 487u);
    // Each request was sent as controlling, so its 487 makes the sender controlled. The
    // tie-breaker is drawn anew, which keeps a repeated conflict from comparing the old equal
    // numbers again.
    ASSERT_TRUE(a.inner.handle_input(kT0, b_ans[0].msg, b_addr, b_ans[0].message_bytes, b_ans[0].signature));
    ASSERT_TRUE(b.inner.handle_input(kT0, a_ans[0].msg, a_addr, a_ans[0].message_bytes, a_ans[0].signature));
    EXPECT_TRUE(a.inner.controlled());
    EXPECT_TRUE(b.inner.controlled());
    EXPECT_NE(a.inner.tie_breaker(), 77u);
    EXPECT_NE(b.inner.tie_breaker(), 77u);
}

// In the four rows the result is the opposite of sent_controlled, whatever the role is by the time
// the answer arrives. Toggling the current role instead would go wrong in the second and fourth
// row, where the agent has already switched: the late answer would switch it back.
TEST_F(AgentInnerTest, RoleConflictAnswerTakesTheOppositeOfTheRoleTheRequestWasSentWith) {
    struct Case {
        const char* label;
        bool sent_controlled;
        bool controlled_when_answered;
        bool expect_controlled;
    };
    const Case cases[] = {
        {"sent controlled, still controlled", true, true, false},
        {"sent controlled, already controlling", true, false, false},
        {"sent controlling, still controlling", false, false, true},
        {"sent controlling, already controlled", false, true, true},
    };
    for (const auto& c : cases) {
        Side s(own, peer);
        s.inner.set_role_for_test(c.sent_controlled, 50);
        s.inner.set_remote_candidate(kT0, {host("198.18.0.2", 4000)});
        s.tick(kT0);
        // Changes the role between the request and its answer. The tie-breaker is set to the same
        // 50, so the check below shows that the answer itself draws a new one.
        s.inner.set_role_for_test(c.controlled_when_answered, 50);
        const auto tid = s.inner.pairs().at(0).transaction.transaction_id;
        ASSERT_TRUE(deliver(s, kT0 + 5ms, sign(peer.identity, response(tid, 487, kLocal)), kRemote));
        EXPECT_EQ(s.inner.controlled(), c.expect_controlled) << c.label;
        EXPECT_NE(s.inner.tie_breaker(), 50u) << c.label;
    }
}

// Both sides claim to be controlled and ours is 100. Against 101 we answer 487 and keep the role,
// so the peer has to move. Against 100 or 99 we become controlling ourselves. The tie-breaker
// stays at 100 in the three cases: a new one is drawn after receiving a 487, not after settling a
// conflict here.
TEST_F(AgentInnerTest, ControlledConflictAnswers487OnlyToALargerTieBreaker) {
    struct Case {
        const char* label;
        std::uint64_t theirs;
        bool expect_487;
        bool expect_controlled;
    };
    const Case cases[] = {
        {"larger: ask peer to switch", 101, true, true},
        {"equal: we switch", 100, false, false},
        {"smaller: we switch", 99, false, false},
    };
    for (const auto& c : cases) {
        Side s(own, peer);
        s.inner.set_role_for_test(true, 100);
        s.inner.set_remote_candidate(kT0, {host("198.18.0.2", 4000)});
        ASSERT_TRUE(deliver(s, kT0, sign(peer.identity, request(9, 1, false, std::nullopt, c.theirs)), kRemote));
        const auto sent = s.sender.take();
        if (c.expect_487) {
            ASSERT_EQ(sent.size(), 1u) << c.label;
            EXPECT_EQ(sent[0].response()->error, 487u) << c.label;
        } else {
            // The request that makes us switch gets no answer.
            EXPECT_TRUE(sent.empty()) << c.label;
        }
        EXPECT_EQ(s.inner.controlled(), c.expect_controlled) << c.label;
        EXPECT_EQ(s.inner.tie_breaker(), 100u) << c.label;
    }
}

// The pair has succeeded but the peer does not nominate it, so the agent has to stay Running with
// nothing selected. The run ends at 12 s, before the deadline 15 s after the answer at 10 ms could
// fail the pair.
TEST_F(AgentInnerTest, ControlledSideNeverNominates) {
    side.inner.set_role_for_test(true, 7);
    one_remote(kT0);
    side.tick(kT0);
    answer(kT0 + 10ms);
    const TimePoint t = run_timer(side, kT0 + 10ms, kT0 + 12s);
    (void)t;
    EXPECT_FALSE(pair().pair.nominated);
    EXPECT_FALSE(pair().pair.nomination_requested);
    EXPECT_TRUE(send_times(side.sender.sent, kT0, SendKind::Nomination).empty());
    // No request reached the agent, so it has sent no replies and request() is not null for these
    // datagrams.
    for (const auto& s : side.sender.sent)
        EXPECT_FALSE(s.request()->use_candidate);
    EXPECT_EQ(side.inner.state(), AgentState::Running);
}

// ---- received messages ----

TEST_F(AgentInnerTest, BadSignatureChangesNothing) {
    // Three ways to be invalid: signed with another key, a signature one byte short, and one bit
    // of the message bytes flipped after signing.
    one_remote(kT0);
    Keys stranger = Keys::make();
    auto forged = sign(stranger.identity, request(5, 1, true, 1, std::nullopt));
    auto short_sig = sign(peer.identity, request(6, 1, true, 1, std::nullopt));
    short_sig.signature.pop_back();
    auto tampered = sign(peer.identity, request(7, 1, false, 1, std::nullopt));
    tampered.bytes.back() ^= 1;
    for (const auto* s : {&forged, &short_sig, &tampered}) {
        // Tried from an unknown address, which a valid request would have added to the candidates,
        // and from the known one, where it could have nominated the pair or raised a role
        // conflict. The call still reports success: a message that fails verification is dropped,
        // not passed up as an error.
        ASSERT_TRUE(side.inner.handle_input(kT0, s->msg, addr("198.18.9.9", 1), s->bytes, s->signature));
        ASSERT_TRUE(side.inner.handle_input(kT0, s->msg, kRemote, s->bytes, s->signature));
    }
    EXPECT_EQ(side.inner.remote_candidates().size(), 1u);
    EXPECT_EQ(side.inner.pairs().size(), 1u);
    EXPECT_FALSE(pair().pair.nomination_requested);
    EXPECT_FALSE(side.inner.controlled());
    EXPECT_TRUE(side.sender.sent.empty());
}

// The pair must exist by the time the reply is sent. The hook counts pairs inside the send call,
// so an agent that replied first and learned the address afterwards would show 1 instead of 2.
TEST_F(AgentInnerTest, RequestFromANewAddressAddsAWaitingPairBeforeTheAnswer) {
    one_remote(kT0);
    (void)side.inner.take_rearm();
    const SocketAddr fresh = addr("198.18.5.5", 6000);
    std::size_t pairs_at_reply = 0;
    side.sender.on_send = [&](const SendTag& tag) {
        if (tag.kind == SendKind::Reply)
            pairs_at_reply = side.inner.pairs().size();
    };
    ASSERT_TRUE(deliver(side, kT0, sign(peer.identity, request(41, 0x6E7FFF00, false, std::nullopt, 3)), fresh));
    EXPECT_EQ(pairs_at_reply, 2u);
    const auto it =
        std::ranges::find_if(side.inner.pairs(), [&](const CheckPair& p) { return p.remote_address() == fresh; });
    ASSERT_NE(it, side.inner.pairs().end());
    EXPECT_EQ(it->pair.remote.typ, CandidateType::PeerReflexive);
    // A learned candidate takes the priority that the request carries.
    EXPECT_EQ(it->pair.remote.priority, 0x6E7FFF00u);
    EXPECT_EQ(it->pair.state, PairState::Waiting);
    // The new check is due sooner than the wake the event loop may be sleeping towards, so the
    // loop has to be told to set its timer again.
    EXPECT_TRUE(side.inner.take_rearm());
    const auto sent = side.sender.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].response()->error, 0u);
    // The reply reports the source the request was seen from, which is how the peer learns its
    // address as seen from here.
    EXPECT_EQ(sent[0].response()->mapped_address, fresh);
    EXPECT_EQ(sent[0].msg.transaction_id, 41u);
    // The triggered check follows 50 ms later.
    EXPECT_EQ(it->transaction.next, kT0 + 50ms);
}

// The answer is signed by the peer and its transaction matches, but it comes from another address
// than the check went to. Such a path does not work the same way in both directions, so the
// checked pair fails, and the source is learned as a candidate of its own.
TEST_F(AgentInnerTest, ResponseFromAnUnknownAddressFailsThePairAsNonSymmetric) {
    one_remote(kT0);
    side.tick(kT0);
    const SocketAddr other = addr("198.18.7.7", 7000);
    answer(kT0 + 5ms, 0, other);
    const auto remote =
        std::ranges::find_if(side.inner.pairs(), [](const CheckPair& p) { return p.remote_address() == kRemote; });
    EXPECT_EQ(remote->pair.state, PairState::Failed);
    const auto learned =
        std::ranges::find_if(side.inner.remote_candidates(), [&](const Candidate& c) { return c.address == other; });
    ASSERT_NE(learned, side.inner.remote_candidates().end());
    EXPECT_EQ(learned->typ, CandidateType::PeerReflexive);
    // A response has no priority field to take over, unlike a request, so the learned candidate
    // gets 0.
    EXPECT_EQ(learned->priority, 0u);
}

// A request is handled in a DEBUG span "request", a response in one named
// "response", each with the transaction id, the source and the peer's id.
TEST_F(AgentInnerTest, RequestsAndResponsesAreHandledInTheirSpans) {
    // The capture has to let DEBUG through, since both the spans and the lines looked up in them
    // are at that level or below the usual output.
    logger::Capture log(logger::Level::Trace);
    one_remote(kT0);
    side.tick(kT0);
    ASSERT_TRUE(deliver(side, kT0 + 5ms, sign(peer.identity, request(8, 1, false, std::nullopt, 9)), kRemote));
    // The counting random source starts at 1 and few values have been drawn, so no pair holds this
    // id and the "not found" line is written inside the response span.
    ASSERT_TRUE(deliver(side, kT0 + 6ms, sign(peer.identity, response(12345, 0, kLocal)), kRemote));
    const std::string fields = "src=\"198.18.0.2:4000\" id=\"" + peer.identity.id().to_string() + "\"}";
    EXPECT_EQ(log.spans_of("sending reply(8)"), std::optional<std::string>("request{transaction_id=8 " + fields));
    EXPECT_EQ(log.spans_of("transaction 12345 not found"),
              std::optional<std::string>("response{transaction_id=12345 " + fields));
}

// The nomination at 5 ms is only noted, because our own check has not succeeded yet. It triggers a
// new check 50 ms later, at 55 ms, and the answer to that one at 60 ms completes the nomination.
// Nominating at 5 ms would select a path that has not been shown to work from this side.
TEST_F(AgentInnerTest, UseCandidateOnAnInProgressPairWaitsForOwnSuccess) {
    side.inner.set_role_for_test(true, 7);
    one_remote(kT0);
    side.tick(kT0);
    ASSERT_TRUE(deliver(side, kT0 + 5ms, sign(peer.identity, request(8, 1, true, 9, std::nullopt)), kRemote));
    EXPECT_TRUE(pair().pair.nomination_requested);
    EXPECT_FALSE(pair().pair.nominated);
    EXPECT_EQ(pair().pair.state, PairState::Waiting);
    EXPECT_EQ(pair().transaction.next, kT0 + 55ms);
    // Without `controlling` the nomination is ignored without an answer.
    side.sender.take();
    ASSERT_TRUE(
        deliver(side, kT0 + 6ms, sign(peer.identity, request(9, 1, true, std::nullopt, std::nullopt)), kRemote));
    EXPECT_TRUE(side.sender.sent.empty());
    // Sends the triggered check. The answer afterwards uses the transaction id the pair has after
    // this tick.
    side.tick(kT0 + 55ms);
    answer(kT0 + 60ms);
    EXPECT_TRUE(pair().pair.nominated);
}

// ---- selection ----

struct SelectionCase {
    const char* label;
    location::LocationPrefer first;
    location::LocationPrefer second;
    int expect;  // index of the selected pair
};

// A nominated Succeed pair whose location preference is `p`.
CheckPair nominated_pair(const SocketAddr& remote, location::LocationPrefer p, std::uint64_t priority) {
    using LP = location::LocationPrefer;
    // Fills in the place names only; the two remaining fields of a location stay empty.
    auto loc = [](const char* continent, const char* country, const char* city) {
        return candidate::EndpointLocation{continent, country, city, "", ""};
    };
    // The remote end stays in Berlin, and the switch places the local end so that the pair gets
    // the preference asked for: the same city, the same country, the same continent or another
    // continent. Without a local location the preference is Unknown.
    Candidate r{1, CandidateType::Host, 1, remote, loc("EU", "DE", "Berlin")};
    Candidate l{2, CandidateType::Host, 1, addr("203.0.113.1", 1), {}};
    switch (p) {
        case LP::City:
            l.location = loc("EU", "DE", "Berlin");
            break;
        case LP::Country:
            l.location = loc("EU", "DE", "Munich");
            break;
        case LP::Continent:
            l.location = loc("EU", "FR", "Paris");
            break;
        case LP::Global:
            l.location = loc("NA", "US", "Boston");
            break;
        case LP::Ignore:
            // Ignore comes from private addresses on both ends without locations. This replaces
            // the address the caller gave and keeps its port, so tests read the address back from
            // the pair.
            r = Candidate{
                1, CandidateType::Host, 1, SocketAddr(boost::asio::ip::make_address("10.0.0.2"), remote.port()), {}};
            l = Candidate{2, CandidateType::Host, 1, addr("10.0.0.1", 1), {}};
            break;
        case LP::Unknown:
            break;
    }
    // Set up as a pair in the middle of its life: the next keep-alive is due at 4 s and the
    // deadline is at 15 s, so a tick at kT0 selects it without sending or expiring anything.
    CheckPair cp{candidate::CandidatePair::create(l, r, true), Transaction::init(kT0), {}, 5, std::nullopt};
    // Overrides the computed priority, so that a test decides it independently of the candidates.
    cp.pair.priority = priority;
    cp.pair.state = PairState::Succeed;
    cp.pair.nominated = true;
    cp.transaction.keep_alive = true;
    cp.transaction.keep_alive_deadline = kT0 + 15s;
    cp.transaction.next = kT0 + 4s;
    // Guards the table above: if the location rules change, this fails here and not as a puzzling
    // selection in another test.
    EXPECT_EQ(cp.pair.location_prefer(), p);
    return cp;
}

// A later pair replaces an earlier one only when its location weighs strictly more. On equal
// weight the earlier one stays, and as the agent keeps pairs in ascending priority, that is the
// one with the lower priority. Ignore and City weigh the same, so the first of the two is kept.
TEST_F(AgentInnerTest, SelectionPrefersStrictlyHeavierLocations) {
    using LP = location::LocationPrefer;
    const SelectionCase cases[] = {
        {"Country < City", LP::Country, LP::City, 1},
        {"Ignore = City keeps the first", LP::Ignore, LP::City, 0},
        {"Unknown replaced by Global", LP::Unknown, LP::Global, 1},
        {"equal weights keep the lower priority", LP::Continent, LP::Continent, 0},
        {"City > Global", LP::City, LP::Global, 0},
    };
    for (const auto& c : cases) {
        Side s(own, peer);
        // Pairs are put straight into the agent's list, past the candidate sets, so selection is
        // tested without checks or answers.
        auto& pairs = s.inner.pairs_for_test();
        pairs.push_back(nominated_pair(addr("198.18.1.1", 1), c.first, 10));
        pairs.push_back(nominated_pair(addr("198.18.1.2", 2), c.second, 20));
        s.tick(kT0);
        ASSERT_TRUE(s.observer.endpoint) << c.label;
        EXPECT_EQ(*s.observer.endpoint, pairs[c.expect].remote_address()) << c.label;
        EXPECT_EQ(s.inner.state(), AgentState::Connected) << c.label;
    }
}

// The selected pair expires 1 ms after its deadline at 15 s while another is still being checked.
// The agent must not report failure, since a path may still be found: it goes back to Running,
// drops its endpoint and asks once for a new path.
TEST_F(AgentInnerTest, LostSelectionWithAnotherPairCheckingLeavesConnectedForRunning) {
    auto& pairs = side.inner.pairs_for_test();
    pairs.push_back(nominated_pair(addr("198.18.1.1", 1), location::LocationPrefer::City, 10));
    side.tick(kT0);
    ASSERT_EQ(side.inner.state(), AgentState::Connected);
    // A second pair is still being checked when the selected one expires.
    pairs.push_back(nominated_pair(addr("198.18.1.2", 2), location::LocationPrefer::City, 20));
    // Turns the ready pair back into one under check. Its next send is put at 20 s so that the
    // tick at 15.001 s leaves it untouched.
    pairs[1].pair.nominated = false;
    pairs[1].pair.state = PairState::InProgress;
    pairs[1].transaction.keep_alive = false;
    pairs[1].transaction.next = kT0 + 20s;
    side.tick(kT0 + 15s + 1ms);
    EXPECT_EQ(pairs[0].pair.state, PairState::Failed);
    EXPECT_EQ(side.inner.state(), AgentState::Running);
    EXPECT_FALSE(side.inner.endpoint());
    EXPECT_EQ(side.observer.recomputes, 1);
    EXPECT_EQ(side.observer.states.back(), AgentState::Running);
}

// The path keeps the address it was computed with; a Connected agent that
// moves its selection changes no state, so only the agent can tell the owner.
TEST_F(AgentInnerTest, SelectionMovingToAnotherPairAsksForAPathRecomputationOnce) {
    using LP = location::LocationPrefer;
    // Both pairs would do as a path. What differs between the cases is whether and when the
    // selection moves from the first to the second.
    const SocketAddr first = addr("198.18.1.1", 1);
    const SocketAddr second = addr("198.18.1.2", 2);
    struct Case {
        const char* label;
        LP first_prefer;
        bool second_from_start;  // else nominated after the first tick
        TimePoint last_tick;
        SocketAddr selected;
        int recomputes;
    };
    const Case cases[] = {
        // As a peer's old port after its forced login: the learned pair in
        // use stops answering while the new port's pair is nominated.
        {"the pair in use expires, a nominated one takes over", LP::City, true, kT0 + 15s + 1ms, second, 1},
        {"a heavier pair nominated later takes over", LP::Country, false, kT0 + 1s, second, 1},
        {"an unchanged selection asks for nothing", LP::City, true, kT0 + 14s, first, 0},
    };
    for (const auto& c : cases) {
        Side s(own, peer);
        auto& pairs = s.inner.pairs_for_test();
        pairs.push_back(nominated_pair(first, c.first_prefer, 10));
        auto later = nominated_pair(second, LP::City, 20);
        // Outlives the first pair, whose deadline is at 15 s, so in the first case there is a
        // nominated pair left to take over.
        later.transaction.keep_alive_deadline = kT0 + 1min;
        if (c.second_from_start)
            pairs.push_back(later);
        s.tick(kT0);
        // In each case the first pair starts as the selected one: either it stands alone, or the
        // second weighs the same and comes later.
        ASSERT_EQ(s.inner.endpoint(), first) << c.label;
        if (!c.second_from_start)
            pairs.push_back(later);
        // Ticks once a second, so a recomputation asked for at each tick after the move, and not
        // once, would show in the count. At exactly 15 s the first pair still lives; the last tick
        // of the first case is 1 ms later.
        for (TimePoint t = kT0 + 1s; t < c.last_tick; t += 1s)
            s.tick(t);
        s.tick(c.last_tick);
        EXPECT_EQ(s.inner.state(), AgentState::Connected) << c.label;
        EXPECT_EQ(s.inner.endpoint(), c.selected) << c.label;
        EXPECT_EQ(s.observer.endpoint, c.selected) << c.label;
        EXPECT_EQ(s.observer.recomputes, c.recomputes) << c.label;
    }
}

// The only pair expires at 15 s and nothing is left to check, so the agent fails at 16 s. Its own
// endpoint is gone, but the observer hears no withdrawal and keeps the last address it was given.
TEST_F(AgentInnerTest, ConnectedAgentThatFailsKeepsTheLastEndpointInTheStore) {
    auto& pairs = side.inner.pairs_for_test();
    pairs.push_back(nominated_pair(addr("198.18.1.1", 1), location::LocationPrefer::City, 10));
    side.tick(kT0);
    side.tick(kT0 + 16s);
    EXPECT_EQ(side.inner.state(), AgentState::Failed);
    EXPECT_EQ(side.observer.endpoint, addr("198.18.1.1", 1)) << "published endpoint is kept";
    EXPECT_FALSE(side.inner.endpoint());
}

// ---- candidate sets and restarts ----

TEST_F(AgentInnerTest, OnlyPeerReflexiveOrUnspecifiedDifferencesCountAsUnchanged) {
    // The check is already in flight, so an unwanted restart would show as a new transaction id
    // and a pair back in Waiting.
    one_remote(kT0);
    side.tick(kT0);
    const auto tid = pair().transaction.transaction_id;
    // Differs from the current set by a peer-reflexive entry and two hosts with an unspecified
    // address. These are left out of the comparison, so the set counts as the same.
    CandidateSet same{host("198.18.0.2", 4000),
                      Candidate{0, CandidateType::PeerReflexive, 1, addr("198.18.3.3", 1), {}}, host("0.0.0.0", 4000),
                      host("::", 4000)};
    side.inner.set_remote_candidate(kT0 + 1s, same);
    EXPECT_EQ(pair().transaction.transaction_id, tid) << "unchanged set: nothing happens";
    EXPECT_EQ(pair().pair.state, PairState::InProgress);
    // Given to a Failed agent, the same set restarts every pair with a back-off of 1 s.
    run_timer(side, kT0 + 1s, kT0 + 20s);
    ASSERT_EQ(side.inner.state(), AgentState::Failed);
    // The same set that was ignored before now has an effect, because a failed agent takes it as a
    // reason to try again at once. The back-off returns to 1 s and the loop is asked to set its
    // timer again.
    side.inner.set_remote_candidate(kT0 + 20s, same);
    EXPECT_EQ(pair().pair.state, PairState::Waiting);
    EXPECT_EQ(side.inner.backoff(), 1s);
    EXPECT_TRUE(side.inner.take_rearm());
    EXPECT_EQ(side.inner.state(), AgentState::Failed) << "restart leaves the state to the next tick";
    side.tick(kT0 + 20s);
    EXPECT_EQ(side.inner.state(), AgentState::Running);
}

// One address stays, one goes, one is new, and a learned one is kept, which makes three pairs. The
// kept pair holds on to its latency of 30 ms and the sample behind it, but is checked again under
// a new transaction id, so answers to the earlier check no longer match it.
TEST_F(AgentInnerTest, ChangedSetKeepsLatencySamplesWithNewTransactionIds) {
    side.inner.set_remote_candidate(kT0, {host("198.18.0.2", 4000), host("198.18.0.3", 4000, 0x7E7FFEFF)});
    side.tick(kT0);
    // Looked up because the list is ordered by priority, not by the order in which the candidates
    // were given.
    const auto it =
        std::ranges::find_if(side.inner.pairs(), [](const CheckPair& p) { return p.remote_address() == kRemote; });
    const auto index = static_cast<std::size_t>(it - side.inner.pairs().begin());
    answer(kT0 + 30ms, index);
    // A learned address stays across the change.
    ASSERT_TRUE(
        deliver(side, kT0 + 40ms, sign(peer.identity, request(3, 5, false, std::nullopt, 1)), addr("198.18.8.8", 1)));
    const auto old_tid = side.inner.pairs()[index].transaction.transaction_id;
    side.inner.set_remote_candidate(kT0 + 1s, {host("198.18.0.2", 4000), host("198.18.0.4", 4000)});
    const auto& pairs = side.inner.pairs();
    ASSERT_EQ(pairs.size(), 3u);
    for (std::size_t i = 1; i < pairs.size(); ++i)
        EXPECT_LE(pairs[i - 1].pair.priority, pairs[i].pair.priority) << "ascending priority";
    const auto kept = std::ranges::find_if(pairs, [](const CheckPair& p) { return p.remote_address() == kRemote; });
    ASSERT_NE(kept, pairs.end());
    EXPECT_EQ(kept->tracker.samples().size(), 1u);
    EXPECT_EQ(kept->latency, 30u);
    EXPECT_NE(kept->transaction.transaction_id, old_tid);
    EXPECT_EQ(kept->pair.state, PairState::Waiting);
    EXPECT_TRUE(
        std::ranges::none_of(pairs, [](const CheckPair& p) { return p.remote_address() == addr("198.18.0.3", 4000); }));
    EXPECT_TRUE(
        std::ranges::any_of(pairs, [](const CheckPair& p) { return p.remote_address() == addr("198.18.8.8", 1); }));
}

// ---- mended weak points ----

TEST_F(AgentInnerTest, ControlPlaneCandidatesMustBeUsableUnicast) {
    // Loopback, multicast and broadcast addresses are refused, also loopback written as an
    // IPv4-mapped IPv6 address. The last two entries, one of each address family, show that the
    // filter does not refuse too much.
    side.inner.set_remote_candidate(kT0, {host("127.0.0.1", 1), host("::1", 1), host("224.0.0.1", 1),
                                          host("ff02::1", 1), host("255.255.255.255", 1), host("::ffff:127.0.0.1", 1),
                                          host("198.18.0.2", 4000), host("fd00::2", 4000)});
    std::vector<SocketAddr> remotes;
    for (const auto& p : side.inner.pairs())
        remotes.push_back(p.remote_address());
    // Both lists are sorted, so the comparison does not depend on how pairs are ordered by
    // priority.
    std::ranges::sort(remotes);
    std::vector<SocketAddr> expected{addr("198.18.0.2", 4000), addr("fd00::2", 4000)};
    std::ranges::sort(expected);
    EXPECT_EQ(remotes, expected);
}

// Twenty addresses are learned one after the other, and at the cap each new one pushes out the
// oldest. Ports 1 to 5 therefore have to be gone at the end. The signalled address is not counted
// against this cap, which is why one pair more remains.
TEST_F(AgentInnerTest, LearnedRemoteAddressesAreCappedOldestDropped) {
    one_remote(kT0);
    // The signature covers the message and not the source address, so one signed request can be
    // delivered from many addresses and verifies each time.
    const auto replay = sign(peer.identity, request(11, 1, false, std::nullopt, 1));
    // Spaced so that the rate of new learned addresses lets each one in.
    for (std::uint16_t port = 1; port <= 20; ++port)
        ASSERT_TRUE(deliver(side, kT0 + port * kLearnEvery, replay, addr("198.18.6.6", port)));
    std::size_t reflexive = 0;
    for (const auto& c : side.inner.remote_candidates())
        reflexive += c.typ == CandidateType::PeerReflexive;
    EXPECT_EQ(reflexive, kMaxRemoteReflexive);
    EXPECT_EQ(side.inner.pairs().size(), kMaxRemoteReflexive + 1);
    for (std::uint16_t port = 1; port <= 5; ++port)
        EXPECT_TRUE(std::ranges::none_of(
            side.inner.pairs(), [&](const CheckPair& p) { return p.remote_address() == addr("198.18.6.6", port); }));
}

// The request at 10 ms puts the pair back to Waiting and its check goes out at 60 ms. Copies at
// 100 ms change nothing. The limit is one triggered check a second, counted from the one at 10 ms:
// at 1009 ms a copy is still held back, at 1010 ms it restarts the check.
TEST_F(AgentInnerTest, TriggeredChecksAreRateLimitedPerSource) {
    one_remote(kT0);
    side.tick(kT0);
    const auto req = sign(peer.identity, request(12, 1, false, std::nullopt, 1));
    ASSERT_TRUE(deliver(side, kT0 + 10ms, req, kRemote));
    EXPECT_EQ(pair().pair.state, PairState::Waiting);
    side.tick(kT0 + 60ms);
    EXPECT_EQ(pair().pair.state, PairState::InProgress);
    side.sender.take();
    // A replay within a second neither restarts the check nor, since the
    // transaction was answered at 10 ms, gets another answer.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(deliver(side, kT0 + 100ms, req, kRemote));
    EXPECT_EQ(pair().pair.state, PairState::InProgress);
    EXPECT_TRUE(side.sender.take().empty());
    // The second after the last triggered check (at 10 ms) ends at 1010 ms exactly.
    ASSERT_TRUE(deliver(side, kT0 + 1009ms, req, kRemote));
    EXPECT_EQ(pair().pair.state, PairState::InProgress);
    ASSERT_TRUE(deliver(side, kT0 + 1010ms, req, kRemote));
    EXPECT_EQ(pair().pair.state, PairState::Waiting);
}

// Runs the timer from `start` to `end`, through failures and back-offs.
void run_through(Side& s, TimePoint start, TimePoint end) {
    TimePoint t = start;
    // Unlike run_timer this goes on after a failure, so it follows revivals too. The bound ends
    // the loop quietly, and callers therefore check what was sent and not the time reached.
    for (int i = 0; i < 20000 && t <= end; ++i) {
        const auto wait = s.tick(t);
        (void)s.inner.take_rearm();
        // Without a wait, time moves on by 1 ms, so the loop cannot stand still.
        t = wait ? t + *wait : t + 1ms;
    }
}

// A signed request replayed from an address that does not answer may cost one reply and one round
// of checks, six datagrams in all. After that the learned address is removed, and the revivals of
// the following ten minutes go to the signalled address alone.
TEST_F(AgentInnerTest, ReplayedRequestFromASpoofedSourceIsCheckedOnceThenForgotten) {
    one_remote(kT0);  // the peer's real address, which never answers here
    const SocketAddr spoofed = addr("198.18.6.6", 7000);
    ASSERT_TRUE(deliver(side, kT0, sign(peer.identity, request(11, 1, false, std::nullopt, 1)), spoofed));
    run_through(side, kT0, kT0 + 10min);
    std::size_t to_spoofed = 0, to_remote = 0;
    for (const auto& sent : side.sender.sent) {
        to_spoofed += sent.to == spoofed;
        to_remote += sent.to == kRemote;
    }
    // One answer and one round of five checks; the real address keeps its revivals.
    EXPECT_EQ(to_spoofed, 1u + kMaxRetries);
    // More than two rounds of five checks, which proves that the agent was revived while the
    // learned address stayed forgotten.
    EXPECT_GT(to_remote, 2u * kMaxRetries);
    EXPECT_TRUE(std::ranges::none_of(side.inner.remote_candidates(),
                                     [&](const Candidate& c) { return c.address == spoofed; }));
    EXPECT_EQ(side.inner.pairs().size(), 1u);
}

// New addresses draw on a budget of four that earns one back per kLearnEvery. Ten at once leave 4
// learned, and 1 ms before the first is earned none gets in. On time one more does, making 5. Nine
// further intervals refill the budget to four and not to nine, so ten attempts add 4 and give 9.
TEST_F(AgentInnerTest, NewLearnedAddressesAreRateLimited) {
    one_remote(kT0);
    const auto replay = sign(peer.identity, request(11, 1, false, std::nullopt, 1));
    struct Step {
        const char* label;
        Duration at;
        std::uint16_t first_port;
        std::uint16_t count;
        std::size_t learned_after;
    };
    const Step steps[] = {
        {"a burst of ten at once: four learned", 0ms, 1, 10, 4},
        {"before a token is earned: none", kLearnEvery - 1ms, 20, 3, 4},
        {"one token earned: one more", kLearnEvery, 30, 3, 5},
        {"a long quiet time refills only the burst", 10 * kLearnEvery, 40, 10, 9},
        {"a known address is no new one", 10 * kLearnEvery, 1, 1, 9},
    };
    for (const auto& st : steps) {
        for (std::uint16_t i = 0; i < st.count; ++i)
            ASSERT_TRUE(
                deliver(side, kT0 + st.at, replay, addr("198.18.6.6", static_cast<std::uint16_t>(st.first_port + i))));
        // Counts what is known after the step, not what the step added, so the expected numbers
        // run on from row to row.
        std::size_t learned = 0;
        for (const auto& c : side.inner.remote_candidates())
            learned += c.typ == CandidateType::PeerReflexive;
        EXPECT_EQ(learned, st.learned_after) << st.label;
    }
}

// Floods the agent with 10,000 copies of one signed request, each from a different source, in
// three role situations. Datagrams to these sources and log lines must follow from elapsed time
// and the burst sizes, not from the number of copies.
TEST_F(AgentInnerTest, ReplaysFromSpoofedSourcesSendABoundedNumberOfDatagramsAndLines) {
    struct Case {
        const char* label;
        bool controlled;  // our role while the replays arrive (tie-breaker 100)
        message::BindMessage replayed;
    };
    const Case cases[] = {
        {"binding request", false, request(11, 1, false, std::nullopt, 1)},
        {"both controlling, ours larger: 487", false, request(12, 1, false, 50, std::nullopt)},
        {"both controlled, theirs larger: 487", true, request(13, 1, false, std::nullopt, 500)},
    };
    constexpr int kReplays = 10'000;
    constexpr Duration kSpread = 100s;  // the replays arrive within this time
    constexpr Duration kAfter = 1min;   // then the timer runs alone
    // Everything to unverified addresses shares one budget; a learned address
    // is checked for 7.5 s at most.
    const auto max_datagrams =
        kUnverifiedSendBurst + static_cast<std::size_t>((kSpread + 8s) / kUnverifiedSendEvery);
    // One period more than fits into the 160 s, since the limiter's periods need not start with
    // the test, and one burst for each of them.
    const auto max_lines =
        kConflictWarnBurst * (1 + static_cast<std::size_t>((kSpread + kAfter) / kConflictWarnPeriod));
    for (const auto& c : cases) {
        Side s(own, peer);
        s.inner.set_role_for_test(c.controlled, 100);
        s.inner.set_remote_candidate(kT0, {host("198.18.0.2", 4000)});
        const auto replay = sign(peer.identity, c.replayed);
        // Captures from Info upwards, so the bound covers the lines that show up without debug
        // logging.
        logger::Capture log(logger::Level::Info);
        TimePoint t = kT0;
        for (int i = 0; i < kReplays; ++i) {
            t = kT0 + i * (kSpread / kReplays);
            // Two addresses with 5,000 ports each, so no source repeats and limits per source
            // alone would not help. One copy arrives every 10 ms.
            const auto spoofed = addr(i % 2 ? "198.18.6.6" : "198.18.7.7", static_cast<std::uint16_t>(1 + i / 2));
            ASSERT_TRUE(deliver(s, t, replay, spoofed)) << c.label;
            // Ticks at every tenth copy, that is every 100 ms, so the checks of learned addresses
            // go out during the flood and count as well.
            if (i % 10 == 0) {
                (void)s.tick(t);
                (void)s.inner.take_rearm();
            }
        }
        run_through(s, t, t + kAfter);
        std::size_t to_spoofed = 0;
        for (const auto& sent : s.sender.sent)
            to_spoofed += sent.to != kRemote;
        // A lower bound too: an agent that ignored unknown sources altogether would pass the upper
        // one.
        EXPECT_GT(to_spoofed, 0u) << c.label << ": the first ones are still answered";
        EXPECT_LE(to_spoofed, max_datagrams) << c.label;
        EXPECT_LE(log.lines().size(), max_lines) << c.label;
    }
}

TEST_F(AgentInnerTest, ARequestIsAnsweredAtMostOnceASecond) {
    // With our tie-breaker at 1, the conflicting request below with 100 is the larger one and gets
    // a 487, while we stay controlled.
    side.inner.set_role_for_test(true, 1);  // controlled; the peer is controlling with 5
    one_remote(kT0);
    side.tick(kT0);
    answer(kT0 + 10ms);  // the peer's address is verified: only the once-a-second rule holds answers back
    side.sender.take();
    // Same transaction 12 with and without nomination, and 14 first in one role and then in the
    // other: these tell apart what counts as a copy. The transaction id alone does not decide it,
    // or a nomination or a retry after a role change would stay unanswered.
    const auto req12 = sign(peer.identity, request(12, 1, false, 5, std::nullopt));
    const auto req13 = sign(peer.identity, request(13, 1, false, 5, std::nullopt));
    const auto nominate12 = sign(peer.identity, request(12, 1, true, 5, std::nullopt));
    const auto conflict14 = sign(peer.identity, request(14, 1, false, std::nullopt, 100));  // both controlled: 487
    const auto retry14 = sign(peer.identity, request(14, 1, false, 5, std::nullopt));       // after switching
    struct Step {
        const char* label;
        Duration at;
        const Signed* req;
        bool answered;
    } steps[] = {
        {"first copy", 100ms, &req12, true},
        {"a copy at once", 100ms, &req12, false},
        {"another transaction", 100ms, &req13, true},
        {"the same transaction nominating is another request", 150ms, &nominate12, true},
        {"a copy of the nomination", 200ms, &nominate12, false},
        {"a copy just within the second", 1099ms, &req12, false},
        {"a second later", 1100ms, &req12, true},
        {"and not again at once", 1100ms, &req12, false},
        {"a role conflict is answered", 1100ms, &conflict14, true},
        {"its copy is not", 1500ms, &conflict14, false},
        {"the peer's retry in its new role is", 1500ms, &retry14, true},
        {"the other transaction, 1.4 s after its answer", 1500ms, &req13, true},
    };
    for (const auto& st : steps) {
        ASSERT_TRUE(deliver(side, kT0 + st.at, *st.req, kRemote)) << st.label;
        const auto sent = side.sender.take();
        std::size_t replies = 0;
        // Counts replies to this very transaction, so a reply caused by anything else does not
        // pass for the expected one.
        for (const auto& d : sent)
            replies += d.tag.kind == SendKind::Reply && d.msg.transaction_id == st.req->msg.transaction_id;
        EXPECT_EQ(replies, st.answered ? 1u : 0u) << st.label;
    }
    // The 487 was for the peer to act on; our role must have survived the conflict.
    EXPECT_TRUE(side.inner.controlled());
}

// One pair to kRemote, checked once at kT0; answered at 10 ms when `answered`.
void checked_pair(Side& s, const Keys& peer, bool answered) {
    // With an answer the pair has succeeded and the peer's address is verified; without one the
    // check is still outstanding and its transaction id can be used by a prepared response.
    s.inner.set_remote_candidate(kT0, {host("198.18.0.2", 4000)});
    s.tick(kT0);
    if (answered) {
        const auto tid = s.inner.pairs().at(0).transaction.transaction_id;
        ASSERT_TRUE(deliver(s, kT0 + 10ms, sign(peer.identity, response(tid, 0, kLocal)), kRemote));
    }
    // Discards the datagrams of the set-up, so the callers count only what the replays cause.
    s.sender.take();
}

// A member's (or a replayer's) copies of one signed datagram, from the member's
// own address: the notices and answers they cause are bounded, not one each.
TEST_F(AgentInnerTest, ReplaysFromThePeersAddressGiveAFewLinesAndAnswers) {
    // Each row reaches a different branch of message handling that can log or reply. The set-up
    // returns the message unsigned, and the loop below signs it once and replays it.
    struct Case {
        const char* label;
        // Sets the agent up and gives the datagram to replay.
        std::function<message::BindMessage(Side&)> setup;
        SocketAddr from = kRemote;
    };
    // The id of the pair's current check, for rows whose response has to match it.
    const auto tid = [](Side& s) {
        return s.inner.pairs().at(0).transaction.transaction_id;
    };
    const Case cases[] = {
        {"binding request",
         [&](Side& s) {
             checked_pair(s, peer, true);
             return request(21, 1, false, std::nullopt, 1);
         }},
        {"nominating request",
         [&](Side& s) {
             checked_pair(s, peer, true);
             // Set after the pair was checked; in the controlled role a nomination from a
             // controlling peer is valid and raises no conflict.
             s.inner.set_role_for_test(true, 1);
             return request(22, 1, true, 5, std::nullopt);
         }},
        {"use-candidate request without controlling",
         [&](Side& s) {
             checked_pair(s, peer, true);
             return request(23, 1, true, std::nullopt, 1);
         }},
        {"answer to a finished transaction",
         [&](Side& s) {
             checked_pair(s, peer, true);
             return response(24, 0, kLocal);
         }},
        {"error answer",
         [&](Side& s) {
             checked_pair(s, peer, false);
             return response(tid(s), 400, kLocal);
         }},
        {"answer to a failed pair",
         [&](Side& s) {
             checked_pair(s, peer, false);
             // Fails the pair by hand while its transaction id stays known, so the copies match a
             // pair that no longer takes answers.
             s.inner.pairs_for_test().at(0).mark_failed();
             return response(tid(s), 0, kLocal);
         }},
        {"answer from another address",
         [&](Side& s) {
             checked_pair(s, peer, false);
             return response(tid(s), 0, kLocal);
         },
         addr("198.18.0.2", 4001)},
    };
    constexpr int kReplays = 10'000;
    constexpr Duration kSpread = 10s;  // the copies arrive within this time
    // Each copy touches at most three kinds of notice, each with Notice::kBurst
    // lines per period; answers: one a second.
    const auto max_lines = 3 * Notice::kBurst * static_cast<std::size_t>(1 + kSpread / Notice::kPeriod);
    // One answer at the start and one for each second of the 10 s: at most 11.
    const auto max_answers = static_cast<std::size_t>(1 + kSpread / kAnswerInterval);
    for (const auto& c : cases) {
        Side s(own, peer);
        const auto replay = sign(peer.identity, c.setup(s));
        // Opened after the set-up, so its lines are not counted. It captures from Debug, because
        // these notices may be written at that level.
        logger::Capture log(logger::Level::Debug);
        for (int i = 0; i < kReplays; ++i)
            ASSERT_TRUE(deliver(s, kT0 + 20ms + i * (kSpread / kReplays), replay, c.from)) << c.label;
        const auto lines = log.lines();
        std::size_t answers = 0;
        for (const auto& d : s.sender.sent)
            answers += d.tag.kind == SendKind::Reply;
        EXPECT_GT(lines.size(), 0u) << c.label << ": the first copies are still noticed";
        EXPECT_LE(lines.size(), max_lines) << c.label << ", first line: " << (lines.empty() ? "" : lines.front());
        EXPECT_LE(answers, max_answers) << c.label;
    }
}

// 200 candidates with rising priorities are cut to the cap, and the lowest are the ones that go:
// with a cap of n, the lowest priority kept is the base plus 200 - n. Learned addresses may then
// fill the list up to the larger total cap, and 30 attempts are more than there is room for.
TEST_F(AgentInnerTest, ALongControlPlaneListIsCutHighestPriorityFirst) {
    CandidateSet many;
    for (std::uint16_t i = 0; i < 200; ++i) {
        auto c = host("198.18.0.2", static_cast<std::uint16_t>(1000 + i), 0x64000000u + i);
        many.insert(c);
    }
    side.inner.set_remote_candidate(kT0, many);
    ASSERT_EQ(side.inner.pairs().size(), kMaxSignalledCandidates);
    for (const auto& p : side.inner.pairs())
        EXPECT_GE(p.pair.remote.priority, 0x64000000u + 200 - kMaxSignalledCandidates);
    // The same list again is no change; learned addresses fill the rest up to the whole cap.
    side.inner.set_remote_candidate(kT0, many);
    const auto replay = sign(peer.identity, request(11, 1, false, std::nullopt, 1));
    for (std::uint16_t port = 1; port <= 30; ++port)
        ASSERT_TRUE(deliver(side, kT0 + port * kLearnEvery, replay, addr("198.18.6.6", port)));
    EXPECT_EQ(side.inner.remote_candidates().size(), kMaxRemoteCandidates);
    EXPECT_EQ(side.inner.pairs().size(), kMaxRemoteCandidates);
}

// ---- overlay subnets ----

// A network up on this host: its device's connected route catches
// 198.19.77.0/24, so a check sent to an address inside would enter the overlay.
const tarnwick_protocol::NetId kNet{{0x0a, 0x0b, 0x0c, 0x0d}};
const tarnwick_core::config::IpNetwork kSubnet{boost::asio::ip::make_address("198.19.77.2"), 24};
const SocketAddr kOverlayPeer = addr("198.19.77.1", 4000);

// Each case lets an address from the overlay's subnet in by another way: signalled, as the source
// of a request, as the source of an answer, or already in the pair list when the network comes up.
// The checks after the table hold for the five cases alike; `check` adds what is special to one.
TEST_F(AgentInnerTest, NoAddressInsideAnOverlaySubnetIsCheckedLearnedOrSelected) {
    struct Case {
        const char* label;
        // Acts on an agent whose host has the network up (kSubnet entered).
        std::function<void(Side&)> act;
        // What else must hold afterwards.
        std::function<void(Side&)> check;
    };
    // Answers the outstanding check of the outside address, but from a source the case chooses.
    const auto peer_answers = [this](Side& s, TimePoint at, const SocketAddr& from) {
        for (const auto& p : s.inner.pairs()) {
            if (p.remote_address() == kRemote) {
                ASSERT_TRUE(
                    deliver(s, at, sign(peer.identity, response(p.transaction.transaction_id, 0, kLocal)), from));
            }
        }
    };
    const Case cases[] = {
        {"a control-plane candidate inside is refused, the one outside checked",
         [](Side& s) {
             // The third address is an inside one written as IPv4-mapped IPv6, which must be
             // refused like the plain form.
             s.inner.set_remote_candidate(kT0, {host("198.18.0.2", 4000), host("198.19.77.1", 4000),
                                                host("::ffff:198.19.77.3", 4000)});
             run_through(s, kT0, kT0 + 1min);
         },
         [](Side& s) {
             ASSERT_EQ(s.inner.pairs().size(), 1u);
             EXPECT_EQ(s.inner.pairs()[0].remote_address(), kRemote);
         }},
        {"a request from inside is neither learned nor answered",
         [&](Side& s) {
             s.inner.set_remote_candidate(kT0, {host("198.18.0.2", 4000)});
             s.tick(kT0);
             ASSERT_TRUE(deliver(s, kT0 + 5ms, sign(peer.identity, request(21, 1, false, std::nullopt, 3)),
                                 addr("198.19.77.1", 5000)));
             run_through(s, kT0 + 5ms, kT0 + 1min);
         },
         [](Side& s) {
             // The minute of ticking before this also gives checks to a wrongly learned address
             // time to go out, which the common checks would find.
             EXPECT_TRUE(std::ranges::none_of(s.sender.sent, [](const Sent& d) { return d.response(); }));
         }},
        {"an answer from inside is dropped: nothing learned, the pair not failed",
         [&](Side& s) {
             s.inner.set_remote_candidate(kT0, {host("198.18.0.2", 4000)});
             s.tick(kT0);
             peer_answers(s, kT0 + 5ms, kOverlayPeer);
         },
         [](Side& s) {
             ASSERT_EQ(s.inner.pairs().size(), 1u);
             // An answer from an unknown address outside the overlay would have failed this pair
             // as non-symmetric. From inside it is dropped before that, so the pair's check goes
             // on.
             EXPECT_EQ(s.inner.pairs()[0].pair.state, PairState::InProgress);
         }},
        {"a selected pair whose address a network that came up covers is dropped at the next tick",
         [&](Side& s) {
             // The network is taken down first, so the pair can be selected normally; bringing it
             // up afterwards is the change under test.
             s.overlay->remove(kNet);
             s.inner.pairs_for_test().push_back(nominated_pair(kOverlayPeer, location::LocationPrefer::City, 10));
             s.tick(kT0);
             ASSERT_EQ(s.inner.endpoint(), kOverlayPeer);
             s.overlay->set(kNet, {kSubnet});
             // The first tick comes 1 s after the selection, before the keep-alive due at 4 s, so
             // nothing has been sent to the address when the pair is dropped.
             run_through(s, kT0 + 1s, kT0 + 1min);
         },
         [](Side& s) {
             EXPECT_TRUE(s.inner.pairs().empty());
             EXPECT_FALSE(s.inner.endpoint());
             EXPECT_EQ(s.observer.recomputes, 1);
         }},
        {"the pair outside is selected, the one inside never",
         [&](Side& s) {
             s.overlay->remove(kNet);
             auto& pairs = s.inner.pairs_for_test();
             // Inside, earlier in the list and as heavy: it would win the selection.
             pairs.push_back(nominated_pair(kOverlayPeer, location::LocationPrefer::City, 10));
             pairs.push_back(nominated_pair(addr("198.18.1.1", 1), location::LocationPrefer::City, 20));
             // The network comes up before the first tick, so the inside pair is in the list but
             // has not yet been selected.
             s.overlay->set(kNet, {kSubnet});
             s.tick(kT0);
         },
         [](Side& s) {
             EXPECT_EQ(s.inner.endpoint(), addr("198.18.1.1", 1));
             EXPECT_EQ(s.observer.endpoint, addr("198.18.1.1", 1));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Side s(own, peer);
        s.overlay->set(kNet, {kSubnet});
        c.act(s);
        c.check(s);
        // The same subnet test for datagrams, pairs, remote candidates and the selection, because
        // an address left in any one of them could still draw traffic into the overlay.
        const auto inside = [](const SocketAddr& a) {
            return tarnwick_core::p2p::subnet_contains(kSubnet, a.address());
        };
        EXPECT_TRUE(std::ranges::none_of(s.sender.sent, [&](const Sent& d) { return inside(d.to); }));
        EXPECT_TRUE(
            std::ranges::none_of(s.inner.pairs(), [&](const CheckPair& p) { return inside(p.remote_address()); }));
        EXPECT_TRUE(
            std::ranges::none_of(s.inner.remote_candidates(), [&](const Candidate& r) { return inside(r.address); }));
        EXPECT_FALSE(s.inner.endpoint() && inside(*s.inner.endpoint()));
    }
    // Once the network is down, an address there is checked like any other.
    Side s(own, peer);
    s.overlay->set(kNet, {kSubnet});
    s.overlay->remove(kNet);
    s.inner.set_remote_candidate(kT0, {host("198.19.77.1", 4000)});
    s.tick(kT0);
    ASSERT_EQ(s.sender.sent.size(), 1u);
    EXPECT_EQ(s.sender.sent[0].to, kOverlayPeer);
}

}  // namespace
}  // namespace agent_test
