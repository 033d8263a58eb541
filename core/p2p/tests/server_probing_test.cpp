// The decisions of P2P server probing in virtual time: rounds, answers,
// withdrawal, and the backoff while the server name does not resolve.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "logger/logger.hpp"
#include "tarnwick_core/p2p/candidate_id.hpp"
#include "tarnwick_core/p2p/server_gather.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick_core::p2p;
using candidate::Candidate;
using candidate::CandidateType;
using candidate::LocalCandidates;
using message::BindMessage;
using message::BindResponse;
using server::Answer;
using server::ServerProbing;
using SocketAddr = candidate::SocketAddr;
namespace ip = boost::asio::ip;

// Drives ServerProbing and ResolveBackoff directly, without sockets or real waiting: probing calls
// are handed the time they should assume. In a typical test poll starts a round and gives the
// server a new transaction id, then handle_answer judges a message by that id, its source, its
// content and its age. Accepted answers put a server-reflexive candidate into the LocalCandidates
// set that the test also holds, and a later poll takes it out if the round before went unanswered.
// Answers must therefore be built after the poll they reply to, and a log capture must exist
// before the calls it observes.
SocketAddr addr(const char* ip, std::uint16_t port) {
    return SocketAddr(ip::make_address(ip), port);
}

const SocketAddr kServer = addr("198.18.0.1", 3479);
const SocketAddr kOther = addr("198.18.0.2", 3479);
const SocketAddr kMapped = addr("198.18.1.2", 41641);
const SocketAddr kHost = addr("198.18.101.2", 41641);

// The defaults give a successful answer. The sender's address is not part of the message; tests
// pass it to handle_answer separately.
BindMessage response(std::uint64_t txid, SocketAddr mapped = kMapped, std::uint32_t error = 0) {
    return BindMessage{txid, BindResponse{error, mapped}};
}

// Filters out the host candidate that Fixture puts in the set, so tests can count what probing
// alone inserted.
std::vector<Candidate> reflexive(const LocalCandidates& set) {
    std::vector<Candidate> out;
    for (const auto& c : set.get())
        if (c.typ == CandidateType::ServerReflexive)
            out.push_back(c);
    return out;
}

// One server, due at t0, and a set that already holds a host candidate, so tests can see that
// withdrawal leaves other types alone. The member order matters: probing is constructed from
// local, which must be initialised first.
struct Fixture {
    runtime::TimePoint t0 = runtime::TimePoint{} + 24h;
    LocalCandidates local = LocalCandidates::from({Candidate{1, CandidateType::Host, 0, kHost, {}}});
    ServerProbing probing{local};

    Fixture() { probing.add_servers(std::vector{kServer}, t0); }
    // The value changes with each round, so a test that needs an earlier id must save it before
    // the next poll.
    std::uint64_t txid() const { return probing.servers().front().transaction_id; }
};

TEST(ServerProbing, RoundsProbeEveryFifteenSecondsWithAFreshTransactionId) {
    Fixture f;
    // A server is due at the very time it was added, so the first poll already gives a probe.
    auto first = f.probing.poll(f.t0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].to, kServer);
    const auto* req = std::get_if<message::BindRequest>(&first[0].message.body);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(*req, message::BindRequest{});  // priority 0, no nomination, no role
    EXPECT_EQ(first[0].message.transaction_id, f.txid());
    EXPECT_EQ(f.probing.next_wake(), f.t0 + 15s);

    // One second short of the interval: a poll that comes early sends nothing.
    EXPECT_TRUE(f.probing.poll(f.t0 + 14s).empty());
    auto second = f.probing.poll(f.t0 + 15s);
    ASSERT_EQ(second.size(), 1u);
    // The fresh id is what lets an answer to the earlier round be told from one to this round.
    EXPECT_NE(second[0].message.transaction_id, first[0].message.transaction_id);
    EXPECT_EQ(second[0].message.transaction_id, f.txid());
    EXPECT_EQ(f.probing.next_wake(), f.t0 + 30s);
}

TEST(ServerProbing, EqualAddressesGiveOneServer) {
    ServerProbing p(LocalCandidates::from({}));
    const auto t = runtime::TimePoint{} + 24h;
    // The result is the number of servers added, not the number passed: four addresses, two of
    // them distinct, give 2.
    EXPECT_EQ(p.add_servers(std::vector{kServer, kServer, kOther, kServer}, t), 2u);
    // Duplicates are also checked against servers from earlier calls, so kOther adds nothing.
    EXPECT_EQ(p.add_servers(std::vector{kOther}, t), 0u);
    ASSERT_EQ(p.servers().size(), 2u);
    EXPECT_EQ(p.servers()[0].id, candidate::address_id(kServer));
    EXPECT_EQ(p.poll(t).size(), 2u);  // both due at once
    // With no servers there is no round to wait for, hence no wake time at all.
    EXPECT_FALSE(ServerProbing(LocalCandidates::from({})).next_wake().has_value());
}

// One answer to the first probe, after `delay`, possibly altered; what it gives
// and whether a candidate went in.
struct AnswerCase {
    const char* label;
    // Receives the genuine answer and its source by reference and spoils one of them, so each
    // rejection has a single cause.
    std::function<void(BindMessage&, SocketAddr&)> alter;
    runtime::Duration delay;
    Answer expected;
    bool inserted;
};

TEST(ServerProbing, AnswersAreTakenOnlyForTheOutstandingProbeFromTheServerWithoutError) {
    const auto keep = [](BindMessage&, SocketAddr&) {
    };
    // The window includes its end: 3 s is still accepted, 3.5 s is late. The rejected cases use 1
    // s so that lateness cannot be the reason.
    const std::vector<AnswerCase> cases{
        {"in time", keep, 1s, Answer::Accepted, true},
        {"exactly 3 s", keep, 3s, Answer::Accepted, true},
        {"3.5 s late", keep, 3500ms, Answer::Late, false},
        {"wrong transaction id", [](BindMessage& m, SocketAddr&) { m.transaction_id ^= 1; }, 1s, Answer::NotOutstanding,
         false},
        {"wrong source address", [](BindMessage&, SocketAddr& s) { s = kOther; }, 1s, Answer::WrongSource, false},
        {"wrong source port", [](BindMessage&, SocketAddr& s) { s.port(3480); }, 1s, Answer::WrongSource, false},
        {"error 487", [](BindMessage& m, SocketAddr&) { std::get<BindResponse>(m.body).error = 487; }, 1s,
         Answer::ErrorCode, false},
        {"a request", [](BindMessage& m, SocketAddr&) { m.body = message::BindRequest{}; }, 1s, Answer::NotResponse,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new fixture for each case, because an accepted or late answer closes the probe and
        // would affect the next case.
        Fixture f;
        (void)f.probing.poll(f.t0);
        auto msg = response(f.txid());
        SocketAddr source = kServer;
        c.alter(msg, source);
        EXPECT_EQ(f.probing.handle_answer(msg, source, f.t0 + c.delay), c.expected);
        const auto got = reflexive(f.local);
        if (c.inserted) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].address, kMapped);
            // The candidate's id comes from the server's address, not from the mapped address it
            // carries.
            EXPECT_EQ(got[0].id, candidate::address_id(kServer));
        } else {
            EXPECT_TRUE(got.empty());
        }
        // Only a taken answer (accepted or late) closes the probe: after a
        // rejected one, the genuine answer still counts.
        const auto genuine = f.probing.handle_answer(response(f.txid()), kServer, f.t0 + c.delay);
        const bool closed = c.expected == Answer::Accepted || c.expected == Answer::Late;
        // For example, the error 487 case leaves the probe open, so the genuine answer at 1 s is
        // accepted. In the 3.5 s case the late answer has closed it, so the second one gives
        // NotOutstanding and not Late again.
        EXPECT_EQ(genuine, closed ? Answer::NotOutstanding : (c.delay > 3s ? Answer::Late : Answer::Accepted));
    }
}

TEST(ServerProbing, DuplicateAnswerIsIgnoredAndCannotMoveTheCandidate) {
    Fixture f;
    (void)f.probing.poll(f.t0);
    // Closes the probe, although txid() goes on returning its id until the next round. The replay
    // below thus has the right id, the right source and a time within the window, and is refused
    // only because the probe is closed.
    ASSERT_EQ(f.probing.handle_answer(response(f.txid()), kServer, f.t0 + 1s), Answer::Accepted);
    // A replayed answer with another mapped address changes nothing.
    EXPECT_EQ(f.probing.handle_answer(response(f.txid(), addr("198.18.9.9", 1)), kServer, f.t0 + 2s),
              Answer::NotOutstanding);
    const auto got = reflexive(f.local);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].address, kMapped);
}

TEST(ServerProbing, AnswerToAnEarlierProbeDoesNotMatch) {
    Fixture f;
    (void)f.probing.poll(f.t0);
    // Saved before the next poll replaces it.
    const auto old = f.txid();
    (void)f.probing.poll(f.t0 + 15s);
    // The answer comes 1 s after the second probe, so its age would pass; the old id alone rules
    // it out. An outdated id gives NotOutstanding, not Late.
    EXPECT_EQ(f.probing.handle_answer(response(old), kServer, f.t0 + 16s), Answer::NotOutstanding);
    EXPECT_TRUE(reflexive(f.local).empty());
}

// Anybody can send answers (they carry no signature): 10,000 of them, for no
// outstanding probe, give a few lines, not one each.
TEST(ServerProbing, UnmatchedAnswersAreNoticedAtABoundedRate) {
    Fixture f;
    (void)f.probing.poll(f.t0);
    // Starts after the poll, so only lines caused by the answers are counted.
    logger::Capture log(logger::Level::Debug);
    const auto start = f.t0 + 1h;  // a time of its own for the process-wide notice
    // The ids run from txid() + 1 upwards and never equal the outstanding one. At 1 ms apart, the
    // 10,000 answers cover about 10 s of virtual time, for which at most ten lines are allowed.
    for (std::uint64_t i = 0; i < 10'000; ++i)
        ASSERT_EQ(f.probing.handle_answer(response(f.txid() + 1 + i), kOther, start + i * 1ms), Answer::NotOutstanding);
    EXPECT_GE(log.lines().size(), 1u);
    EXPECT_LE(log.lines().size(), 10u);
    // The line names the mapped address from the answer, not kOther, which sent it.
    EXPECT_TRUE(log.contains("receive stun server response 198.18.1.2:41641"));
}

TEST(ServerProbing, LateAnswerWarnsInsertsNothingAndTheCandidateGoesAtTheNextProbe) {
    Fixture f;
    (void)f.probing.poll(f.t0);
    ASSERT_EQ(f.probing.handle_answer(response(f.txid()), kServer, f.t0 + 1s), Answer::Accepted);
    (void)f.probing.poll(f.t0 + 15s);
    ASSERT_EQ(reflexive(f.local).size(), 1u);  // the answered round keeps it

    logger::Capture log(logger::Level::Debug);
    // Only the port differs from kMapped, so the log line and the set show which of the two
    // answers was used.
    const auto moved = addr("198.18.1.2", 50000);
    // The second probe went out at 15 s, so an answer at 18.5 s is 3.5 s old and misses the 3 s
    // window.
    EXPECT_EQ(f.probing.handle_answer(response(f.txid(), moved), kServer, f.t0 + 18500ms), Answer::Late);
    EXPECT_TRUE(log.contains("WARN tarnwick_core::p2p: server-reflexive candidate 198.18.1.2:50000 timeout"))
        << log.lines().size();
    ASSERT_EQ(reflexive(f.local).size(), 1u);
    EXPECT_EQ(reflexive(f.local)[0].address, kMapped);  // not replaced by the late one

    (void)f.probing.poll(f.t0 + 30s);
    // A late answer closes its probe but does not count as an answer to the round, so the next
    // probe withdraws the candidate learned in round 1.
    EXPECT_TRUE(reflexive(f.local).empty());
    ASSERT_EQ(f.local.get().size(), 1u);  // the host candidate stays
    EXPECT_EQ(f.local.get()[0].typ, CandidateType::Host);
}

TEST(ServerProbing, SilenceWithdrawsAtTheFirstProbeAfterTheUnansweredOne) {
    Fixture f;
    (void)f.probing.poll(f.t0);
    ASSERT_EQ(f.probing.handle_answer(response(f.txid()), kServer, f.t0 + 2s), Answer::Accepted);
    (void)f.probing.poll(f.t0 + 15s);  // answered in time: kept
    ASSERT_EQ(reflexive(f.local).size(), 1u);
    (void)f.probing.poll(f.t0 + 29s);  // not yet due
    // At 29 s the probe sent at 15 s is long past its 3 s window, yet the candidate stays:
    // withdrawal happens only when a new round starts.
    ASSERT_EQ(reflexive(f.local).size(), 1u);
    (void)f.probing.poll(f.t0 + 30s);  // the 15 s probe went unanswered
    EXPECT_TRUE(reflexive(f.local).empty());
}

TEST(ServerProbing, NewMappedAddressReplacesTheCandidateAndKeepsItsId) {
    Fixture f;
    (void)f.probing.poll(f.t0);
    ASSERT_EQ(f.probing.handle_answer(response(f.txid()), kServer, f.t0 + 1s), Answer::Accepted);
    (void)f.probing.poll(f.t0 + 15s);
    const auto moved = addr("198.18.1.2", 50000);
    ASSERT_EQ(f.probing.handle_answer(response(f.txid(), moved), kServer, f.t0 + 16s), Answer::Accepted);
    const auto got = reflexive(f.local);
    // Still one entry: a second accepted answer from the same server replaces its candidate
    // instead of adding another.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].address, moved);
    // The id depends on the server's address alone, so it survives a change of mapping.
    EXPECT_EQ(got[0].id, candidate::address_id(kServer));
}

TEST(ResolveBackoff, DoublesUpToFiveMinutesAndLogsTheFailureOnce) {
    // Captures from Debug up, because the repeated failures are logged at that level and are
    // counted below.
    logger::Capture log(logger::Level::Debug);
    server::ResolveBackoff backoff;
    std::vector<long> delays;
    for (int k = 0; k < 9; ++k)
        delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(backoff.failed("timeout")).count());
    // The delay starts at 5 s and doubles after each failure; 160 s would become 320 s but is cut
    // to 300 s, where it stays.
    EXPECT_EQ(delays, (std::vector<long>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
    const auto lines = log.lines();
    const auto count = [&lines](std::string_view prefix) {
        // The prefix includes the level, so the same text logged as ERROR and as DEBUG is counted
        // separately.
        return std::ranges::count_if(lines, [prefix](const std::string& l) { return l.starts_with(prefix); });
    };
    EXPECT_EQ(count("ERROR tarnwick_core::p2p: failed parse server address error=\"timeout\""), 1);
    EXPECT_EQ(count("WARN tarnwick_core::p2p: no P2P server address resolved; retrying"), 1);
    // Of the nine failures the first is logged as ERROR, which leaves eight at DEBUG.
    EXPECT_EQ(count("DEBUG tarnwick_core::p2p: failed parse server address"), 8);
}

}  // namespace
