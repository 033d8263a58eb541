// The relay link manager in virtual time: configuration merges, the ping's
// bookkeeping, replies (outdated, duplicate, late, from the wrong address),
// the path a peer takes while a relay cannot be sent to,
// the snapshot's lookups and fallback, the handshake bytes, the metrics text,
// the event queue bound, the kind-3 dispatch and the task shell.

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/base_sink.h>

#include "inner.hpp"
#include "logger/logger.hpp"
#include "orb_support.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_core/buses.hpp"
#include "tarnwick_core/config/provider.hpp"
#include "tarnwick_core/orb/dispatch.hpp"
#include "tarnwick_core/orb/metrics.hpp"
#include "tarnwick_core/orb/negotiate.hpp"
#include "tarnwick_core/path/decision.hpp"
#include "tarnwick_testing/eventually.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tarnwick_core::orb;
using namespace orb_test;
using latency_tracker::tracker::Lost;
using latency_tracker::tracker::Received;
using tarnwick_testing::eventually;

// A and B share one IP and differ in port, while C and D have IPs of their own. Tests rely on this
// to tell a match on the whole address from a match on the host alone.
const SocketAddr A = addr("198.18.0.2", 4001);
const SocketAddr B = addr("198.18.0.2", 4002);
const SocketAddr C = addr("198.18.0.3", 4001);
const SocketAddr D = addr("198.18.0.4", 4001);

// Runs a coroutine to its end on the calling thread and returns its value. The completion handler
// rethrows an exception, which then leaves through io.run(). The task must be able to finish with
// work queued on io alone, because run() returns once none is left and the result is read right
// after.
template <class T>
T drive(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        if (e)
            std::rethrow_exception(e);
        out.emplace(std::move(v));
    });
    // An io_context that has run out of work stays stopped, and run() would then return at once
    // without running the new task. restart() clears that state, so one io serves many calls.
    io.restart();
    io.run();
    return std::move(*out);
}

void run_to_end(asio::io_context& io, asio::awaitable<void> task) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        if (e)
            std::rethrow_exception(e);
        done = true;
    });
    io.restart();
    io.run();
    ASSERT_TRUE(done);
}

// The spans open at each line, whatever their level: whether a span was
// opened at all, where Capture shows only the spans at its own level.
class OpenSpans final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> seen;

protected:
    // Ignores the message and notes the span current on the logging thread at that moment.
    // base_sink calls this under its own mutex, so appending to seen needs no further lock.
    void sink_it_(const spdlog::details::log_msg&) override { seen.push_back(logger::Span::current()); }
    void flush_() override {}
};

// The added newline anchors the end of the match, so a sample ending in 30 is not found in one
// ending in 300. The start is not anchored, and line may itself hold several lines, as the HELP
// and TYPE pairs do.
bool has_line(const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos;
}

// Drives Inner directly, without its task or a real network, on a clock that moves only when a
// test advances it. A usual round is patch_orbs, ping, a clock advance that becomes the round
// trip, answer, and a second ping, since a reply adds a sample but latency is brought up to date
// at the ping.
class RelayState : public ::testing::Test {
protected:
    runtime::ManualClock clock;
    std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>();
    std::shared_ptr<const tarnwick_identity::Identity> identity = make_identity();
    std::shared_ptr<SharedSnapshot> snapshot = std::make_shared<SharedSnapshot>();
    Inner inner{identity, socket, snapshot, clock};
    asio::io_context io;

    void send_all() {
        std::vector<std::uint32_t> ids;
        for (const auto& kv : inner.groups())
            ids.push_back(kv.first);
        auto sent = drive(io, inner.send_handshakes(ids));
        ASSERT_TRUE(sent.has_value());
    }
    void ping() {
        // The order matters: prepare_ping settles the handshakes already out, counting those past
        // their deadline as lost, and recomputes latencies before send_all puts new ones out.
        // Swapped, the new handshakes would take the place of the outstanding ones before they
        // were judged.
        inner.prepare_ping(clock.now());
        send_all();
    }
    OrbState& orb_state(std::uint32_t g, std::uint32_t o) { return inner.groups_for_test().at(g).orbs.at(o); }
    OrbLiveEndpoint& endpoint(std::uint32_t g, std::uint32_t o, std::size_t i) {
        return orb_state(g, o).endpoints.at(i);
    }
    // The endpoint answers its outstanding handshake now.
    void answer(std::uint32_t g, std::uint32_t o, std::size_t i) {
        const auto& ep = endpoint(g, o, i);
        // Replying with the endpoint's current seq makes this a match for the handshake sent last,
        // and the round trip is whatever the clock advanced since that send.
        ASSERT_TRUE(inner.process_handshake(ep.endpoint.address, {o, ep.seq, 0}, clock.now()).has_value());
    }
    void set_samples(std::uint32_t g, std::uint32_t o, std::size_t i, std::uint32_t ms) {
        endpoint(g, o, i).tracker = {};
        (void)endpoint(g, o, i).tracker.track(Received{ms});
    }
};

TEST_F(RelayState, PatchAddsGroupWithUnmeasuredOrb) {
    inner.patch_orbs({group(1, {orb(10, {A, B})}, true)});
    const OrbGroup& g = inner.groups().at(1);
    // Before the first ping the latency is the largest 32-bit value, so an unmeasured group
    // compares worse than a measured one, while its gauge already shows 1000.
    EXPECT_EQ(g.latency, 4294967295u);
    EXPECT_FALSE(g.best.has_value());
    EXPECT_TRUE(g.multi_hop);
    EXPECT_EQ(g.latency_gauge.get(), 1000);
    const OrbState& o = g.orbs.at(10);
    EXPECT_EQ(o.current.address, A);
    EXPECT_EQ(o.latency, 4294967295u);
    EXPECT_FALSE(o.reachable);
    ASSERT_EQ(o.endpoints.size(), 2u);
    // Each endpoint's sequence starts at a random value.
    EXPECT_NE(o.endpoints[0].seq, o.endpoints[1].seq);
    EXPECT_TRUE(has_line(metrics::Registry::global().render_text(), "orb_group_latency{group=\"1\"} 1000"));
}

TEST_F(RelayState, ALaterPatchUpdatesTheMultiHopFlag) {
    for (const bool multi_hop : {true, false, true}) {
        SCOPED_TRACE(multi_hop);
        inner.patch_orbs({group(1, {orb(10, {A})}, multi_hop)});
        EXPECT_EQ(inner.groups().at(1).multi_hop, multi_hop);
        (void)inner.publish_snapshot();
        EXPECT_EQ(own_relays(snapshot->value).multi_hop.at(1), multi_hop);
    }
}

TEST_F(RelayState, PatchCarriesKeptEndpointsOver) {
    struct Row {
        const char* label;
        SocketAddr current_before;
        SocketAddr current_after;
    };
    for (const Row& r : {Row{"current dropped moves to the first configured", A, B}, Row{"current kept stays", B, B}}) {
        SCOPED_TRACE(r.label);
        // The empty patch removes the group left by the previous row, so the next patch builds the
        // orb from nothing, with no samples, sequence or reachability carried over.
        inner.patch_orbs({});
        inner.patch_orbs({group(1, {orb(10, {A, B})})});
        ping();
        clock.advance(20ms);
        answer(1, 10, 1);
        orb_state(1, 10).current = {"isp", r.current_before};
        const std::uint64_t b_seq = endpoint(1, 10, 1).seq;

        // B moves from index 1 to index 0 here, so the checks below hold only if endpoints are
        // matched by address and not by position. C is new and must start without samples or an
        // outstanding handshake.
        inner.patch_orbs({group(1, {orb(10, {B, C})})});
        const OrbState& o = orb_state(1, 10);
        ASSERT_EQ(o.endpoints.size(), 2u);
        EXPECT_EQ(o.endpoints[0].endpoint.address, B);
        EXPECT_EQ(o.endpoints[0].seq, b_seq);
        EXPECT_EQ(o.endpoints[0].tracker.samples().size(), 1u);
        EXPECT_EQ(o.endpoints[0].latency_gauge.get(), 20);
        EXPECT_EQ(o.endpoints[1].endpoint.address, C);
        EXPECT_TRUE(o.endpoints[1].tracker.samples().empty());
        EXPECT_FALSE(o.endpoints[1].sent_at.has_value());
        EXPECT_EQ(o.endpoints[1].latency_gauge.get(), 1000);
        EXPECT_EQ(o.current.address, r.current_after);
        EXPECT_TRUE(o.reachable);  // kept with the orb
    }
}

TEST_F(RelayState, OrbWithoutEndpointsIsLeftOut) {
    logger::Capture capture(logger::Level::Warn);
    // Group 2 has nothing but the bad orb and is not created at all, while group 3 keeps orb 12.
    // Orb 11 is reported once per group that lists it, hence two equal lines.
    inner.patch_orbs({group(2, {orb(11, {})}), group(3, {orb(11, {}), orb(12, {C})})});
    EXPECT_FALSE(inner.groups().contains(2));
    ASSERT_TRUE(inner.groups().contains(3));
    EXPECT_EQ(inner.groups().at(3).orbs.size(), 1u);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "WARN tarnwick_core::orb: add orb failed id=11 error=\"orb has no endpoint\"",
                                   "WARN tarnwick_core::orb: add orb failed id=11 error=\"orb has no endpoint\""}));
    // An existing group keeps the orb it has when the new configuration adds a bad one.
    inner.patch_orbs({group(3, {orb(12, {C}), orb(13, {})})});
    EXPECT_EQ(inner.groups().at(3).orbs.size(), 1u);
}

TEST_F(RelayState, RemovedBestIsReplacedAndRemovedGroupKeepsGauges) {
    inner.patch_orbs({group(1, {orb(10, {A}), orb(11, {C})}), group(2, {orb(20, {D})})});
    ping();
    clock.advance(20ms);
    answer(1, 10, 0);
    clock.advance(10ms);
    answer(1, 11, 0);
    answer(2, 20, 0);
    // Latency and best are settled by this ping: orb 10 answered after 20 ms, orbs 11 and 20 after
    // 20 + 10 = 30 ms, so group 1 chooses orb 10.
    ping();
    EXPECT_EQ(inner.groups().at(1).best->config.id, 10u);
    EXPECT_EQ(inner.groups().at(1).latency, 20u);

    // No ping follows this patch, so the patch itself has to replace the removed best and refresh
    // the group's latency and gauge. A best left at orb 10 would name a relay that is no longer
    // configured.
    inner.patch_orbs({group(1, {orb(11, {C})})});
    const OrbGroup& g = inner.groups().at(1);
    ASSERT_TRUE(g.best.has_value());
    EXPECT_EQ(g.best->config.id, 11u);
    EXPECT_EQ(g.latency, 30u);
    EXPECT_EQ(g.latency_gauge.get(), 30);
    EXPECT_FALSE(inner.groups().contains(2));
    // Group 2 is gone from groups(), but its samples stay in the registry at their last value, 30,
    // both for the group and for its orb.
    const std::string text = metrics::Registry::global().render_text();
    EXPECT_TRUE(has_line(text, "orb_group_latency{group=\"2\"} 30"));
    EXPECT_TRUE(has_line(text, "orb_node_latency{orb=\"20\",group=\"2\",endpoint=\"198.18.0.4:4001\"} 30"));
}

TEST_F(RelayState, LostAfterDeadlineAtTheNextPing) {
    logger::Capture capture(logger::Level::Debug);
    inner.patch_orbs({group(1, {orb(10, {A})})});
    ping();
    clock.advance(2s);
    inner.prepare_ping(clock.now());  // deadline not strictly earlier: nothing lost yet
    EXPECT_TRUE(endpoint(1, 10, 0).tracker.samples().empty());
    clock.advance(1ns);
    // One nanosecond past the two seconds the handshake counts as lost: sent_at is cleared and
    // both gauges show the loss. prepare_ping sends nothing itself, so without a new send there is
    // nothing left to count later.
    inner.prepare_ping(clock.now());
    const auto& ep = endpoint(1, 10, 0);
    EXPECT_EQ(ep.tracker.samples().size(), 1u);
    EXPECT_FALSE(ep.sent_at.has_value());
    EXPECT_EQ(ep.latency_gauge.get(), 1000);
    EXPECT_EQ(ep.loss_rate_gauge.get(), 1);
    EXPECT_FALSE(orb_state(1, 10).reachable);
    EXPECT_TRUE(capture.contains("DEBUG tarnwick_core::orb: orb endpoint timeout id=10"));
    EXPECT_TRUE(capture.contains("DEBUG tarnwick_core::orb: 1 orb endpoints checked"));
    EXPECT_TRUE(capture.contains("DEBUG tarnwick_core::orb: best group: 1"));

    // No reply ever: each further ping records one loss.
    for (int i = 0; i < 3; ++i) {
        send_all();
        clock.advance(5s);
        inner.prepare_ping(clock.now());
    }
    EXPECT_EQ(endpoint(1, 10, 0).tracker.samples().size(), 4u);
    EXPECT_EQ(endpoint(1, 10, 0).tracker.lose_rate(), 1.0);
}

TEST_F(RelayState, RepliesOutdatedDuplicateAndLate) {
    inner.patch_orbs({group(1, {orb(10, {A})})});
    ping();
    const std::uint64_t seq = endpoint(1, 10, 0).seq;
    {
        logger::Capture capture(logger::Level::Warn);
        // A sequence one below the outstanding one only draws a warning: the call still succeeds,
        // no sample is added, and the handshake stays open for the real reply further down.
        EXPECT_TRUE(inner.process_handshake(A, {10, seq - 1, 0}, clock.now()).has_value());
        EXPECT_EQ(capture.lines(),
                  (std::vector<std::string>{fmt::format(
                      "WARN tarnwick_core::orb: receive handshake outdated reply request={} reply={}", seq, seq - 1)}));
    }
    EXPECT_TRUE(endpoint(1, 10, 0).tracker.samples().empty());
    EXPECT_FALSE(orb_state(1, 10).reachable);  // an outdated (or replayed) reply proves nothing

    // Past the deadline but before the next ping: counted with its full round trip.
    clock.advance(2s + 100ns);
    EXPECT_TRUE(inner.process_handshake(A, {10, seq, 7}, clock.now()).has_value());
    // The clock moved 2 s and 100 ns, which rounds up to 2001 ms. A late reply is still a
    // measurement as long as no ping has declared the handshake lost first.
    EXPECT_EQ(endpoint(1, 10, 0).tracker.samples().back(), (latency_tracker::tracker::TrackStatus{Received{2001}}));
    // The same reply again finds nothing outstanding.
    clock.advance(1ms);
    EXPECT_TRUE(inner.process_handshake(A, {10, seq, 7}, clock.now()).has_value());
    EXPECT_EQ(endpoint(1, 10, 0).tracker.samples().size(), 1u);
}

TEST(RoundTrip, WholeMillisecondsRoundUp) {
    // Part milliseconds count as a whole one, so 10.2 ms gives 11 and 0.3 ms gives 1, while an
    // exact 10 ms stays 10. The ends are clamped: a negative time gives 0, and a year,
    // 31,536,000,000 ms, does not fit 32 bits and gives the largest value.
    EXPECT_EQ(round_trip_ms(10200us), 11u);
    EXPECT_EQ(round_trip_ms(10ms), 10u);
    EXPECT_EQ(round_trip_ms(300us), 1u);
    EXPECT_EQ(round_trip_ms(2000000100ns), 2001u);
    EXPECT_EQ(round_trip_ms(-5ms), 0u);
    EXPECT_EQ(round_trip_ms(std::chrono::hours(24 * 365)), 4294967295u);
}

TEST_F(RelayState, ReplySourceMustBeAnAddressOfTheOrb) {
    inner.patch_orbs({group(1, {orb(10, {A})}), group(2, {orb(20, {C})})});
    ping();
    logger::Capture capture(logger::Level::Warn);
    // Another host that knows the orb id: not reachable, nothing measured.
    EXPECT_TRUE(inner.process_handshake(D, {10, endpoint(1, 10, 0).seq, 0}, clock.now()).has_value());
    EXPECT_FALSE(orb_state(1, 10).reachable);
    // The orb's address from another port: reachable, not measured.
    const SocketAddr other_port = addr("198.18.0.2", 4000);
    // Two levels of match are at work: the orb's IP with the right sequence is enough to mark the
    // orb reachable, but a sample needs the exact endpoint, port included, because samples are
    // kept per endpoint.
    EXPECT_TRUE(inner.process_handshake(other_port, {10, endpoint(1, 10, 0).seq, 0}, clock.now()).has_value());
    EXPECT_TRUE(orb_state(1, 10).reachable);
    EXPECT_TRUE(endpoint(1, 10, 0).tracker.samples().empty());
    // ... but not with a sequence number it was not sent last.
    orb_state(1, 10).reachable = false;
    EXPECT_TRUE(inner.process_handshake(other_port, {10, endpoint(1, 10, 0).seq + 1, 0}, clock.now()).has_value());
    EXPECT_FALSE(orb_state(1, 10).reachable);
    // An unknown orb.
    auto unknown = inner.process_handshake(A, {99, 1, 0}, clock.now());
    // The unknown orb id comes back as an error, whereas the odd sources above were warned about
    // and still returned a value.
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), error::Error::NoUsableOrb());
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "WARN tarnwick_core::orb: receive handshake reply from unknown orb endpoint: 198.18.0.4:4001",
                  "WARN tarnwick_core::orb: receive handshake reply from unknown orb endpoint: 198.18.0.2:4000",
                  "WARN tarnwick_core::orb: receive handshake reply from unknown orb endpoint: 198.18.0.2:4000",
                  "WARN tarnwick_core::orb: receive handshake reply from unknown orb 99"}));
    // A flood of them is rate-limited.
    capture.clear();
    for (int i = 0; i < 50; ++i)
        (void)inner.process_handshake(A, {99, 1, 0}, clock.now());
    EXPECT_LE(capture.lines().size(), 5u);
}

TEST_F(RelayState, ReachabilityThresholdAndTies) {
    inner.patch_orbs({group(1, {orb(10, {A, B}), orb(11, {C})})});
    struct Row {
        const char* label;
        std::uint32_t a, b, c;
        bool reachable_10;
        SocketAddr current_10;
        std::uint32_t best;
    };
    // An orb's latency is its lowest endpoint's, and 500 is where the flag falls: 499 against 600
    // gives 499 and stays reachable, while 500 against 700 gives 500 and is cleared, which also
    // hands best to orb 11 at 30. Ties go to the first in order, even in the last row, where B was
    // current just before.
    const Row rows[] = {
        {"499 keeps the flag", 499, 600, 499, true, A, 10},
        {"500 clears it", 500, 700, 30, false, A, 11},
        {"endpoint tie takes the first", 30, 30, 40, true, A, 10},
        {"lower second endpoint wins", 40, 30, 40, true, B, 10},
        {"orb tie takes the first", 25, 25, 25, true, A, 10},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // The flag is raised by hand, as a reply would do, so the row shows whether prepare_ping
        // lowers it.
        orb_state(1, 10).reachable = true;
        set_samples(1, 10, 0, r.a);
        set_samples(1, 10, 1, r.b);
        set_samples(1, 11, 0, r.c);
        inner.prepare_ping(clock.now());
        EXPECT_EQ(orb_state(1, 10).reachable, r.reachable_10);
        EXPECT_EQ(orb_state(1, 10).latency, std::min(r.a, r.b));
        EXPECT_EQ(orb_state(1, 10).current.address, r.current_10);
        EXPECT_EQ(inner.groups().at(1).best->config.id, r.best);
    }
}

TEST_F(RelayState, ThreeLostInARowMakeAnOrbUnreachableWhateverItsHistory) {
    inner.patch_orbs({group(1, {orb(10, {A})})});
    struct Row {
        const char* label;
        std::size_t good;  // 20 ms replies first
        std::size_t lost;  // then this many losses
        bool reachable;
        std::uint32_t latency;
    };
    // Three of the rows feed 100 samples: 98 + 2, 97 + 3 and 96 + 3 + 1. Losses in a row decide
    // here, not an average: even with each loss taken as 1000 ms, 97 replies of 20 ms and 3 losses
    // average 49.4 ms, far under the 500 ms limit.
    const Row rows[] = {
        {"two losses after a full history: still reachable", 98, 2, true, 20},
        {"three losses after a full history: unreachable at once", 97, 3, false, 1000},
        {"three losses, short history", 5, 3, false, 1000},
        {"a reply after the losses brings it back", 96, 3, true, 20},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        auto& ep = endpoint(1, 10, 0);
        ep.tracker = {};
        for (std::size_t i = 0; i < r.good; ++i)
            (void)ep.tracker.track(Received{20});
        for (std::size_t i = 0; i < r.lost; ++i)
            (void)ep.tracker.track(latency_tracker::tracker::Lost{});
        if (r.good == 96)
            (void)ep.tracker.track(Received{20});
        orb_state(1, 10).reachable = true;  // as the last reply left it
        inner.prepare_ping(clock.now());
        EXPECT_EQ(orb_state(1, 10).reachable, r.reachable);
        EXPECT_EQ(orb_state(1, 10).latency, r.latency);
    }
}

TEST_F(RelayState, ReachabilityChangesAreReportedAndEmptiedOrbsLeaveTheSnapshot) {
    inner.patch_orbs({group(1, {orb(10, {A})})});
    inner.prepare_ping(clock.now());
    // The return value tells whether there was a change to report since the last call, and a newly
    // added orb counts as one although it has not answered yet.
    EXPECT_TRUE(inner.publish_snapshot()) << "a new orb";
    EXPECT_FALSE(inner.publish_snapshot()) << "nothing changed";
    set_samples(1, 10, 0, 20);
    orb_state(1, 10).reachable = true;
    inner.prepare_ping(clock.now());
    EXPECT_TRUE(inner.publish_snapshot()) << "it answered";
    EXPECT_EQ(snapshot->value.lookup_address(1), A);

    // A configuration that empties the orb's endpoint list: its old address
    // must not stay in use.
    OrbGroupConfig emptied = group(1, {orb(10, {A})});
    emptied.orbs[0].endpoints.clear();
    // An orb already in the group is kept with no endpoints, unlike a new one, which is left out.
    // The patch clears reachable by itself, and the ping after it must cope with an empty endpoint
    // list and not raise the flag again.
    inner.patch_orbs({emptied});
    EXPECT_FALSE(orb_state(1, 10).reachable);
    inner.prepare_ping(clock.now());
    EXPECT_FALSE(orb_state(1, 10).reachable);
    EXPECT_TRUE(inner.publish_snapshot());
    EXPECT_EQ(snapshot->value.lookup_address(1), std::nullopt);
    EXPECT_EQ(snapshot->value.fallback, std::nullopt);
}

TEST_F(RelayState, FirstPingFindsNewOrbUnreachableUntilAReply) {
    inner.patch_orbs({group(1, {orb(10, {A})})});
    ping();
    EXPECT_FALSE(orb_state(1, 10).reachable);
    EXPECT_EQ(orb_state(1, 10).latency, 1000u);
    clock.advance(20ms);
    // The reply raises reachable at once, but latency waits for a ping, so it stays at 1000 until
    // the next one turns the 20 ms sample into 20.
    answer(1, 10, 0);
    EXPECT_TRUE(orb_state(1, 10).reachable);
    EXPECT_EQ(orb_state(1, 10).latency, 1000u);  // follows at the next ping
    clock.advance(5s);
    ping();
    EXPECT_EQ(orb_state(1, 10).latency, 20u);
    EXPECT_TRUE(orb_state(1, 10).reachable);
}

TEST_F(RelayState, HandshakeBytesVerifyIndependently) {
    inner.patch_orbs({group(1, {orb(10, {A, B})})});
    ping();
    // Taken between the two pings, because each ping raises the endpoint's sequence by one.
    const std::uint64_t seq_a = endpoint(1, 10, 0).seq;
    ping();
    auto sent = socket->sent();
    // Two pings to two endpoints give four datagrams in the order A, B, A, B, so sent[2] is A's
    // second handshake.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].to, A);
    EXPECT_EQ(sent[1].to, B);
    auto pub = identity->public_identity();
    ASSERT_TRUE(pub.has_value());
    std::vector<std::uint64_t> packet_ids;
    for (const auto& s : sent) {
        ASSERT_EQ(s.bytes.size(), 123u);
        HandshakeView h = read_handshake(s.bytes);
        // Shifting right by 61 leaves the top three bits of the 64-bit id, which must all be set.
        EXPECT_EQ(h.packet_id >> 61, 0b111u);
        EXPECT_EQ(h.kind, 2);
        EXPECT_EQ(h.src, std::vector<std::uint8_t>(identity->id().bytes.begin(), identity->id().bytes.end()));
        EXPECT_EQ(h.dst, std::vector<std::uint8_t>(5, 0));
        EXPECT_EQ(h.public_key, std::vector<std::uint8_t>(pub->sign_raw().begin(), pub->sign_raw().end()));
        EXPECT_TRUE(signature_valid(h));
        HandshakeView tampered = h;
        // Flipping the lowest bit of the sequence must break the signature, which shows that the
        // sequence is part of what is signed and that signature_valid can fail at all.
        tampered.seq ^= 1;
        EXPECT_FALSE(signature_valid(tampered));
        packet_ids.push_back(h.packet_id);
    }
    EXPECT_EQ(read_handshake(sent[2].bytes).seq, seq_a + 1);
    EXPECT_EQ(read_handshake(sent[2].bytes).seq, endpoint(1, 10, 0).seq);
    EXPECT_LT(packet_ids[0], packet_ids[3]);
}

// A handshake that cannot be sent counts as lost at once, and only once.
TEST_F(RelayState, FailedSendCountsAsLostAndClearsTheHandshake) {
    inner.patch_orbs({group(1, {orb(10, {A})})});
    socket->fail_to(A, std::make_error_code(std::errc::network_unreachable));
    logger::Capture capture(logger::Level::Warn);
    ping();
    EXPECT_EQ(
        capture.lines(),
        (std::vector<std::string>{"WARN tarnwick_core::orb: send handshake to orb 10 failed: Network is unreachable"}));
    const auto& ep = endpoint(1, 10, 0);
    EXPECT_FALSE(ep.sent_at.has_value());
    EXPECT_EQ(ep.tracker.samples().size(), 1u);
    EXPECT_EQ(ep.latency_gauge.get(), 1000);
    EXPECT_EQ(ep.loss_rate_gauge.get(), 1);
    clock.advance(5s);
    // The failed send already cleared sent_at, so this finds nothing outstanding. prepare_ping is
    // called alone because a full ping would send again and add a second failure.
    inner.prepare_ping(clock.now());
    EXPECT_EQ(ep.tracker.samples().size(), 1u);
}

// The relay's answers over the snapshot, as the path decision asks them.
class SnapshotLookup final : public tarnwick_core::path::RelayLookup {
public:
    // Keeps a reference, so the snapshot must outlive the lookup. In return, later calls of
    // publish_snapshot are seen without building a new one.
    explicit SnapshotLookup(const SharedSnapshot& snapshot) : snapshot_(snapshot) {}
    std::optional<SocketAddr> lookup_address(std::uint32_t group) const override {
        return snapshot_.value.lookup_address(group);
    }
    std::optional<Fallback> get_fallback_endpoint() const override { return snapshot_.value.fallback; }

private:
    const SharedSnapshot& snapshot_;
};

// A peer reached through relay 10 while its direct link works but is slower:
// the relay stops answering (silent) or can no longer be sent to (its route
// gone). Either way the peer's path moves to the direct link within the same
// number of pings, and back to the relay once handshakes are answered again,
// also after minutes without a route (a Wi-Fi that was off).
TEST_F(RelayState, FailedSendsMoveThePathToAWorkingOneAndBack) {
    const SocketAddr direct = addr("198.18.1.2", 5000);
    const tarnwick_identity::id::DeviceID peer{{0xaa, 0, 0, 0, 1}};
    const tarnwick_core::path::AgentView agent{.state = tarnwick_core::p2p::AgentState::Connected,
                                               .latency = 400,
                                               .location = std::nullopt,
                                               .endpoint = direct};
    // The peer's report: the same relay, answering it within 1 ms.
    const std::vector<OrbGroupStatus> theirs{
        {.id = 1, .status = {{.id = 10, .latency = 1, .connected = true}}, .latency = 1}};
    const tarnwick_core::path::Path via_relay{peer, tarnwick_core::path::PathMeta::orb(1), A};
    const tarnwick_core::path::Path via_direct{peer, tarnwick_core::path::PathMeta::direct(), direct};
    const std::error_code unreachable = std::make_error_code(std::errc::network_unreachable);

    struct Row {
        const char* label;
        bool cannot_send;  // else silent
        int outage;        // pings
    };
    for (const Row& row :
         {Row{"silent", false, 6}, Row{"cannot be sent to", true, 6}, Row{"cannot be sent to for minutes", true, 40}}) {
        SCOPED_TRACE(row.label);
        // Snapshot and Inner are new for each row, so samples and failure streaks do not leak from
        // one row to the next; the socket and clock are shared.
        auto shared = std::make_shared<SharedSnapshot>();
        Inner relay{identity, socket, shared, clock};
        relay.patch_orbs({group(1, {orb(10, {A})})});
        const SnapshotLookup lookup(*shared);
        // One tick of the relay task (ping, then the snapshot), the answer when
        // the relay answers, and the path the network computes then.
        const auto tick = [&](bool answers) {
            // Ping and publish come before the answer, so a snapshot reflects replies up to the
            // tick before. A path computed after a tick therefore lags the relay's latest reply by
            // one tick.
            relay.prepare_ping(clock.now());
            ASSERT_TRUE(drive(io, relay.send_handshakes({1})).has_value());
            (void)relay.publish_snapshot();
            clock.advance(1ms);
            const auto& ep = relay.groups().at(1).orbs.at(10).endpoints.at(0);
            if (answers) {
                ASSERT_TRUE(relay.process_handshake(A, {10, ep.seq, 0}, clock.now()).has_value());
            }
            // Fills the tick up to 5 s, well past the 2 s after which an unanswered handshake is
            // lost, so the next prepare_ping settles it.
            clock.advance(5s - 1ms);
        };
        const auto path = [&] {
            const auto options = negotiate_orb_groups(own_relays(shared->value), theirs);
            return tarnwick_core::path::compute_path(peer, std::nullopt, agent, &options, lookup);
        };
        for (int i = 0; i < 20; ++i)
            tick(true);
        ASSERT_EQ(path(), via_relay);

        if (row.cannot_send)
            socket->fail_to(A, unreachable);
        int pings = 0;
        // path() is asked before each tick, so pings is the number of ticks needed for the switch.
        // The cap of 6 ends the loop when no switch comes and matches the shortest outage in the
        // rows.
        for (; pings < 6 && path() != via_direct; ++pings)
            tick(false);
        // Three losses, counted at the fourth ping's start (a silent one's
        // after its deadline, one that cannot be sent at its send).
        EXPECT_EQ(pings, 4) << "pings until the direct link";
        for (; pings < row.outage; ++pings)
            tick(false);
        EXPECT_EQ(path(), via_direct);

        socket->heal(A);
        // Two ticks are needed: the first one's reply arrives after its snapshot was published,
        // and the second one's ping and publish make it visible to path().
        tick(true);
        tick(true);
        EXPECT_EQ(path(), via_relay);
    }
}

// An endpoint the host cannot reach (its uplink route gone) fails at every
// ping: one WARN per endpoint and streak, the repeats at DEBUG; a handshake
// that goes out again ends the streak.
TEST_F(RelayState, AnEndpointThatCannotBeSentToIsWarnedOncePerStreak) {
    inner.patch_orbs({group(1, {orb(10, {A}), orb(11, {B})})});
    const std::error_code unreachable = std::make_error_code(std::errc::network_unreachable);
    struct Step {
        const char* label;
        std::vector<SocketAddr> failing;
        std::vector<std::string> logged;
    };
    const auto line = [](const char* level, int orb) {
        return fmt::format("{} tarnwick_core::orb: send handshake to orb {} failed: Network is unreachable", level,
                           orb);
    };
    // Each orb has its own streak, so one step can log a WARN for one and a DEBUG for the other.
    // Leaving A out of the third step lets its handshake go out, which is why the fourth warns
    // again.
    const Step steps[] = {
        {"A fails", {A}, {line("WARN", 10)}},
        {"A fails again, B starts to", {A, B}, {line("DEBUG", 10), line("WARN", 11)}},
        {"A sends again", {B}, {line("DEBUG", 11)}},
        {"A fails anew", {A, B}, {line("WARN", 10), line("DEBUG", 11)}},
    };
    logger::Capture capture(logger::Level::Debug);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        // fail_to only appends, so both addresses are healed first and then the step's own list is
        // set. Without that, A would go on failing in the third step.
        for (const SocketAddr& to : {A, B})
            socket->heal(to);
        for (const SocketAddr& to : step.failing)
            socket->fail_to(to, unreachable);
        capture.clear();
        ping();
        std::vector<std::string> logged;
        for (const std::string& l : capture.lines())
            if (l.find("send handshake") != std::string::npos)
                logged.push_back(l);
        EXPECT_EQ(logged, step.logged);
        clock.advance(5s);
    }
}

// A ping runs in a DEBUG span "ping" (its bookkeeping and the outcome of
// each send), a reply in a DEBUG span "handshake" with the orb's id; with
// DEBUG off for the relay's target neither is opened.
TEST_F(RelayState, PingAndReplyRunInDebugSpans) {
    inner.patch_orbs({group(1, {orb(10, {A, B})})});
    // B's failed send gives the ping a WARN line to log, so the first half, with DEBUG off, still
    // has lines on which an open span could be seen.
    socket->fail_to(B, std::make_error_code(std::errc::network_unreachable));
    auto probe = std::make_shared<OpenSpans>();
    {
        logger::Capture capture(logger::Level::Warn);
        logger::add_sink(probe);
        // This is Inner's own ping coroutine, not the fixture's helper of the same name. It logs
        // one line for B's failure, and the reply with seq + 1 logs the second.
        run_to_end(io, inner.ping());
        (void)inner.process_handshake(A, {10, endpoint(1, 10, 0).seq + 1, 0}, clock.now());
        logger::remove_sink(probe);
        EXPECT_EQ(capture.lines().size(), 2u);
    }
    EXPECT_EQ(probe->seen, (std::vector<std::string>{"", ""}));

    // With DEBUG on, the same two calls run again and their lines must now carry spans. B's streak
    // goes on here, so its failure is no longer a WARN, yet it still belongs to the ping's span.
    logger::Capture capture(logger::Level::Trace);
    run_to_end(io, inner.ping());
    (void)inner.process_handshake(A, {10, endpoint(1, 10, 0).seq + 1, 0}, clock.now());
    EXPECT_EQ(capture.spans_of("2 orb endpoints checked"), std::optional<std::string>("ping"));
    EXPECT_EQ(capture.spans_of("send handshake to orb 10 success"), std::optional<std::string>("ping"));
    EXPECT_EQ(capture.spans_of("send handshake to orb 10 failed"), std::optional<std::string>("ping"));
    EXPECT_EQ(capture.spans_of("receive handshake outdated reply"), std::optional<std::string>("handshake{id=10}"));
    EXPECT_EQ(logger::Span::current(), "");
}

TEST_F(RelayState, PingWithoutGroupsSendsNothing) {
    logger::Capture capture(logger::Level::Debug);
    ping();
    EXPECT_TRUE(socket->sent().empty());
    EXPECT_TRUE(capture.contains("DEBUG tarnwick_core::orb: 0 orb endpoints checked"));
}

TEST_F(RelayState, MarkedChangeRaisesOrbChanged) {
    // Subscribed before the first patch, so an event from the first measurement or the steady 20
    // ms rounds would be caught by the check after the loop.
    auto changed = tarnwick_core::topology::ORB_CHANGED().subscribe();
    inner.patch_orbs({group(1, {orb(10, {A})})});
    for (int i = 0; i < 10; ++i) {
        ping();
        clock.advance(20ms);
        answer(1, 10, 0);
        clock.advance(5s);
    }
    EXPECT_FALSE(changed.try_recv().has_value());
    // Losses never raise it.
    for (int i = 0; i < 3; ++i) {
        ping();
        clock.advance(5s);
    }
    EXPECT_FALSE(changed.try_recv().has_value());
    // A loss is recorded at the ping after it, so the loop above records two of its three and this
    // ping records the last. Three in a row put the latency at 1000 before the reply.
    ping();
    clock.advance(20ms);
    answer(1, 10, 0);  // 1000 (lost) -> 20: a marked fall
    EXPECT_TRUE(changed.try_recv().has_value());
}

TEST_F(RelayState, MetricsTextOfTheThreeFamilies) {
    // With an IPv6 endpoint the label must put the address in brackets, which keeps the port apart
    // from the colons of the address.
    const SocketAddr v6 = addr("fd00::2", 4001);
    inner.patch_orbs({group(7, {orb(70, {A, v6})})});
    ping();
    clock.advance(20ms);
    answer(7, 70, 0);
    clock.advance(5s);
    ping();  // v6 never answered: one loss
    // Other tests of this process may add samples of their own: look at lines.
    const std::string text = metrics::Registry::global().render_text();
    for (const char* line : {
             "# HELP orb_group_latency Latency of orb group latency\n# TYPE orb_group_latency gauge",
             "orb_group_latency{group=\"7\"} 20",
             "# HELP orb_node_latency Latency of orb node latency\n# TYPE orb_node_latency gauge",
             "orb_node_latency{orb=\"70\",group=\"7\",endpoint=\"198.18.0.2:4001\"} 20",
             "orb_node_latency{orb=\"70\",group=\"7\",endpoint=\"[fd00::2]:4001\"} 1000",
             "# HELP orb_node_loss_rate Latency of orb node latency\n# TYPE orb_node_loss_rate gauge",
             "orb_node_loss_rate{orb=\"70\",group=\"7\",endpoint=\"198.18.0.2:4001\"} 0",
             "orb_node_loss_rate{orb=\"70\",group=\"7\",endpoint=\"[fd00::2]:4001\"} 1",
         })
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
}

// Snapshot derivation on hand-made groups.
OrbGroup make_group(std::uint32_t id, std::vector<std::tuple<std::uint32_t, std::uint32_t, bool, SocketAddr>> orbs,
                    std::optional<std::uint32_t> best) {
    OrbGroup g{.best = std::nullopt, .orbs = {}, .latency_gauge = metrics::Gauge::detached(), .id = id};
    for (auto [orb_id, latency, reachable, address] : orbs) {
        OrbState o = OrbState::create(id, orb(orb_id, {address})).value();
        o.latency = latency;
        o.reachable = reachable;
        g.orbs.emplace(orb_id, o);
    }
    if (best) {
        // Runs after the loop because best takes the state the orb has at that moment, latency and
        // reachability included. The id must be in the list, since at() throws otherwise.
        g.best = g.orbs.at(*best);
        g.latency = g.best->latency;
    }
    return g;
}

TEST(Snapshot, LookupAndFallback) {
    struct Row {
        const char* label;
        std::vector<OrbGroup> groups;
        std::optional<SocketAddr> lookup_1;
        std::optional<Fallback> fallback;
    };
    // lookup_address follows the group's best alone, so it gives nothing when that orb is
    // unreachable, even with a reachable one beside it. The fallback looks wider: it takes the
    // reachable orb 11 at C, and between two groups it picks the lower latency, 25 over 40.
    const std::vector<Row> rows = {
        {"no group", {}, std::nullopt, std::nullopt},
        {"best reachable", {make_group(1, {{10, 20, true, A}, {11, 30, true, C}}, 10)}, A, Fallback{1, A}},
        {"best unreachable, another orb reachable",
         {make_group(1, {{10, 20, false, A}, {11, 30, true, C}}, 10)},
         std::nullopt,
         Fallback{1, C}},
        {"nothing reachable: no fallback", {make_group(1, {{10, 600, false, A}}, 10)}, std::nullopt, std::nullopt},
        {"fallback from the lowest-latency group",
         {make_group(1, {{10, 40, true, A}}, 10), make_group(2, {{20, 25, true, D}}, 20)},
         A,
         Fallback{2, D}},
        {"no best yet: lookup none, fallback by reachability",
         {make_group(1, {{10, 20, true, A}}, std::nullopt)},
         std::nullopt,
         Fallback{1, A}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        Groups groups;
        for (const auto& g : r.groups)
            groups.emplace(g.id, g);
        Snapshot s;
        // The pair is built from 20 and 10 and read back below as {10, 20}, so orb_pair puts the
        // lower id first. The value must also survive update_from, which derives status and
        // fallback from the groups.
        s.latencies[orb_pair(20, 10)] = 7;
        s.update_from(groups);
        EXPECT_EQ(s.lookup_address(1), r.lookup_1);
        EXPECT_EQ(s.lookup_address(99), std::nullopt);
        EXPECT_EQ(s.fallback, r.fallback);
        EXPECT_EQ(s.latencies.at({10, 20}), 7u);
        ASSERT_EQ(s.status.size(), r.groups.size());
        for (std::size_t i = 0; i < r.groups.size(); ++i) {
            EXPECT_EQ(s.status[i].id, r.groups[i].id);
            EXPECT_EQ(s.status[i].latency, r.groups[i].latency);
            EXPECT_EQ(s.status[i].status.size(), r.groups[i].orbs.size());
        }
    }
}

TEST(OrbRelayHandle, ReplyDroppedWhenQueueIsFull) {
    auto [tx, rx] = runtime::channel<Event>(kEventQueueSize);
    OrbRelay relay(tx, std::make_shared<SharedSnapshot>());
    logger::Capture capture;
    // One more reply than the queue holds: process_handshake neither waits nor logs, it drops the
    // extra one. Sequence 0 is still at the front, so the newest is lost and the oldest kept.
    for (std::size_t i = 0; i < kEventQueueSize + 1; ++i)
        relay.process_handshake(A, {10, i, 0});
    EXPECT_EQ(rx.size(), kEventQueueSize);
    EXPECT_TRUE(capture.lines().empty());
    auto first = rx.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<Reply>(*first).body.seq, 0u);
}

TEST(Dispatch, HandshakeReplyBodies) {
    auto [tx, rx] = runtime::channel<Event>(16);
    OrbRelay relay(tx, std::make_shared<SharedSnapshot>());
    logger::Capture capture;
    // Thirteen bytes, numbers big-endian: four for the orb id (10), eight for the sequence (42)
    // and one final byte (1).
    const std::vector<std::uint8_t> body13{0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 42, 1};
    struct Row {
        const char* label;
        std::size_t size;
        bool queued;
    };
    for (const Row r : {Row{"13 bytes", 13, true}, Row{"extra bytes ignored", 14, true}, Row{"12 bytes", 12, false}}) {
        SCOPED_TRACE(r.label);
        capture.clear();
        std::vector<std::uint8_t> bytes = body13;
        // Shrinks the body to 12 bytes, which cuts off the last field, or pads it with 0xff to 14,
        // where the extra byte must not change the result.
        bytes.resize(r.size, 0xff);
        auto buff = tarnwick_protocol::Buff::copy_from_slice_with_headroom(bytes);
        dispatch_handshake_reply(relay, A, buff);
        auto event = rx.try_recv();
        ASSERT_EQ(event.has_value(), r.queued);
        if (event) {
            const Reply& reply = std::get<Reply>(*event);
            EXPECT_EQ(reply.source, A);
            EXPECT_EQ(reply.body, (HandshakeReply{10, 42, 1}));
            EXPECT_TRUE(capture.lines().empty());
        } else {
            EXPECT_EQ(capture.lines(),
                      (std::vector<std::string>{
                          "ERROR tarnwick_core::orb: decode orb handshake reply failed: Insufficient data"}));
        }
    }
    capture.clear();
    for (int i = 0; i < 50; ++i) {
        auto buff = tarnwick_protocol::Buff::copy_from_slice_with_headroom(std::vector<std::uint8_t>(3, 0));
        dispatch_handshake_reply(relay, A, buff);
    }
    // Each short body fails to decode and queues nothing; the error line is rate-limited, so fifty
    // of them may give five lines at most.
    EXPECT_LE(capture.lines().size(), 5u);
}

// A control-plane client that gives no providers at all.
class NoProviders final : public tarnwick_core::config::Configr {
public:
    runtime::Task<std::unique_ptr<tarnwick_core::config::NetworkConfigProvider>> network() override { co_return nullptr; }
    runtime::Task<std::unique_ptr<tarnwick_core::config::ClientConfigProvider>> client() override { co_return nullptr; }
    runtime::Task<std::unique_ptr<tarnwick_core::config::OrbConfigProvider>> orb() override { co_return nullptr; }
};

TEST(RelayWatch, AMissingProviderEndsTheTaskWithAnError) {
    auto [tx, rx] = runtime::channel<Event>(1);
    auto relay = std::make_shared<OrbRelay>(tx, std::make_shared<SharedSnapshot>());
    logger::Capture capture;
    asio::io_context io;
    bool ended = false;
    asio::co_spawn(io, OrbRelay::watch(relay, std::make_shared<NoProviders>()), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        ended = true;
    });
    // Returns once watch has ended, since nothing else is queued on io; a watch that waited on a
    // timer to try again would keep it running.
    io.run();
    EXPECT_TRUE(ended);
    EXPECT_EQ(
        capture.lines(),
        (std::vector<std::string>{"ERROR tarnwick_core::orb: failed to get orb groups error=\"no orb provider\""}));
    // No configuration was obtained, so no patch may reach the queue.
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(ErrorTexts, DisplayAndDebug) {
    using error::Error;
    struct Row {
        Error e;
        std::string text, debug;
    };
    // An error that wraps a cause appends its text in to_string, while debug gives just the name
    // for it. The not-found errors carry their id in both forms.
    const Row rows[] = {
        {Error::NoUsableOrb(), "no usable orb", "NoUsableOrb"},
        {Error::OrbNoEndpoint(), "orb has no endpoint", "OrbNoEndpoint"},
        {Error::GroupNotFound(3), "orb group 3 not found", "GroupNotFound(3)"},
        {Error::OrbNotFound(4), "orb 4 not found", "OrbNotFound(4)"},
        {Error::Transport(std::make_error_code(std::errc::network_unreachable)),
         "transport error: Network is unreachable", "Transport"},
        {Error::Identity(tarnwick_identity::error::Error::InvalidLength()), "identity error: invalid id length",
         "Identity"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.e.to_string(), r.text);
        EXPECT_EQ(r.e.debug(), r.debug);
    }
    EXPECT_EQ(rows[4].e.source(), "Network is unreachable");
    EXPECT_EQ(rows[0].e.source(), std::nullopt);
}

// The task shell on a real runtime: a patch brings a ping at once, a reply
// shows in the snapshot after the next ping, and the task ends when the last
// handle goes or on stop().
TEST(RelayTask, PatchPingReplyAndEnd) {
    runtime::Runtime rt(2);
    auto socket = std::make_shared<RecordingSocket>();
    // With a period of one hour the timer brings no ping during the test, so the pings seen here
    // come from the patches.
    auto relay = OrbRelay::create(rt.executor(), make_identity(), socket, {.period = std::chrono::hours(1)});
    const std::vector<OrbGroupConfig> config{group(1, {orb(10, {A})})};
    ASSERT_TRUE(rt.block_on(send_patch(relay, config)));
    // The ping goes out and the snapshot follows it.
    ASSERT_TRUE(eventually([&] { return socket->sent().size() == 1 && relay->get_status().size() == 1; }));
    EXPECT_EQ(relay->lookup_address(1), std::nullopt);

    // The sequence starts at a random value inside the task, so it is read from the datagram that
    // went out.
    const std::uint64_t seq = read_handshake(socket->sent()[0].bytes).seq;
    auto changed = tarnwick_core::topology::ORB_CHANGED().subscribe();
    relay->process_handshake(A, {10, seq, 0});
    // Patch and reply go through the same queue, so the reply put in first is handled before the
    // ping that this patch triggers, and that ping turns it into a best orb and a new snapshot.
    ASSERT_TRUE(rt.block_on(send_patch(relay, config)));  // brings the next ping at once
    ASSERT_TRUE(eventually([&] { return relay->lookup_address(1) == A; }));
    // The orb came up: the networks are told to recompute their paths.
    EXPECT_TRUE(eventually([&] { return changed.try_recv().has_value(); }));
    auto status = relay->get_status();
    ASSERT_EQ(status.size(), 1u);
    ASSERT_EQ(status[0].status.size(), 1u);
    EXPECT_TRUE(status[0].status[0].connected);
    // Time is real here, so the latency is only bounded, by the 500 ms limit under which an orb
    // stays reachable.
    EXPECT_LT(status[0].latency, 500u);
    EXPECT_EQ(relay->get_fallback_endpoint(), (Fallback{1, A}));

    logger::Capture capture(logger::Level::Debug);
    // The task handle is taken while relay still exists, because after reset() the test has no
    // other way to ask whether the task ended.
    runtime::TaskHandle task = relay->task();
    relay.reset();  // the queue closes
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
    // A closed queue lets the task end on its own, so it counts as finished but not aborted;
    // stop() below aborts it, and both flags are then true.
    EXPECT_FALSE(task.is_aborted());
    EXPECT_TRUE(capture.contains("DEBUG tarnwick_core::orb: orb task stopped"));

    auto second = OrbRelay::create(rt.executor(), make_identity(), socket, {.period = std::chrono::hours(1)});
    second->stop();
    ASSERT_TRUE(eventually([&] { return second->task().is_finished(); }));
    EXPECT_TRUE(second->task().is_aborted());
}

}  // namespace
