// Two agents back to back over an in-memory duplex pipe that delays and drops
// datagrams, in virtual time: both reach Connected with one nominated pair.

#include <random>

#include "agent_fixture.hpp"

namespace agent_test {
namespace {

// A datagram under way. `at` is the time it arrives, not the time it was sent, and `from` is the
// source address the receiver will see.
struct InFlight {
    TimePoint at;
    int to;  // index of the receiving side
    Sent datagram;
    SocketAddr from;
};

// Holds both directions in one queue, told apart by InFlight::to. It reads no clock: the test asks
// next_at() where to move the time and then collects with due().
class DuplexPipe {
public:
    DuplexPipe(Duration delay, int drop_every) : delay_(delay), drop_every_(drop_every) {}

    // Moves what side `from` sent into the pipe, dropping one datagram in
    // `drop_one_in` on average (a fixed seed keeps runs repeatable).
    void take_from(Side& side, int from, const SocketAddr& from_addr, const SocketAddr& to_addr) {
        // The loss is drawn before the address is looked at, so a datagram to an unknown address
        // can also count as dropped. With drop_every_ 3 a draw divisible by 3 is lost, about one
        // in three; with 0 the first test fails and the modulo is never reached.
        for (auto& s : side.sender.take()) {
            if (drop_every_ > 0 && rng_() % static_cast<unsigned>(drop_every_) == 0) {
                ++dropped_;
                continue;
            }
            if (s.to != to_addr)
                continue;  // nobody at that address
            // Sent by side 0 at 500 ms with a delay of 40 ms, it is due at side 1 at 540 ms.
            // Braces evaluate from left to right, so s.at is read before `s` is moved from.
            queue_.push_back(InFlight{s.at + delay_, 1 - from, std::move(s), from_addr});
        }
    }
    // Empty when nothing is under way; the test turns that into TimePoint::max() so that an
    // agent's wake time wins.
    std::optional<TimePoint> next_at() const {
        std::optional<TimePoint> best;
        for (const auto& f : queue_)
            if (!best || f.at < *best)
                best = f.at;
        return best;
    }
    // Removes and returns what has arrived, in the order it was queued. A datagram due exactly at
    // `now` counts as arrived; the test sets the time to next_at(), so otherwise it would never
    // get past that moment.
    std::vector<InFlight> due(TimePoint now) {
        std::vector<InFlight> out;
        std::erase_if(queue_, [&](InFlight& f) {
            if (f.at > now)
                return false;
            out.push_back(std::move(f));
            return true;
        });
        return out;
    }
    int dropped() const { return dropped_; }

private:
    Duration delay_;
    int drop_every_;
    // Each scenario builds its own pipe, so each starts from the same sequence of draws.
    std::minstd_rand rng_{42};
    int dropped_ = 0;
    std::vector<InFlight> queue_;
};

struct Scenario {
    const char* label;
    Duration delay;
    int drop_every;
};

TEST(AgentBackToBack, BothSidesReachConnectedWithOneNominatedPair) {
    const Scenario scenarios[] = {
        {"clean, 10 ms", 10ms, 0},
        {"a third of the datagrams lost, 40 ms", 40ms, 3},
        {"half of the datagrams lost, 150 ms", 150ms, 2},
    };
    for (const auto& sc : scenarios) {
        Keys a_keys = Keys::make(), b_keys = Keys::make();
        Side a(a_keys, b_keys, 1), b(b_keys, a_keys, 1000);
        const SocketAddr addrs[2] = {addr("198.18.0.1", 4000), addr("198.18.0.2", 4000)};
        Side* sides[2] = {&a, &b};
        a.inner.set_remote_candidate(kT0, {host("198.18.0.2", 4000)});
        b.inner.set_remote_candidate(kT0, {host("198.18.0.1", 4000)});
        TimePoint wake[2] = {kT0, kT0};
        DuplexPipe pipe(sc.delay, sc.drop_every);
        TimePoint now = kT0;
        // Both sides have to pass, since one can be Connected while the other still waits for a
        // datagram.
        auto connected = [&] {
            for (Side* s : sides) {
                if (s->inner.state() != AgentState::Connected)
                    return false;
                if (std::ranges::count_if(s->inner.pairs(), [](const CheckPair& p) { return p.pair.nominated; }) != 1)
                    return false;
            }
            return true;
        };
        // The step limit is needed beside the 60 s of virtual time: an agent that keeps asking to
        // be woken at once would hold `now` still.
        for (int step = 0; step < 5000 && now < kT0 + 60s && !connected(); ++step) {
            // Jumps straight to the next event. With wakes at 500 and 520 ms and a datagram due at
            // 40 ms, `now` becomes 40 ms.
            now = std::min({wake[0], wake[1], pipe.next_at().value_or(TimePoint::max())});
            for (auto& f : pipe.due(now)) {
                Side& s = *sides[f.to];
                (void)deliver(s, now, Signed{f.datagram.msg, f.datagram.message_bytes, f.datagram.signature}, f.from);
                // A datagram can change what the agent waits for. Its old wake time is then
                // replaced by `now`, so the tick loop below runs it in this same step.
                if (s.inner.take_rearm())
                    wake[f.to] = now;
            }
            for (int i = 0; i < 2; ++i) {
                if (wake[i] <= now) {
                    const auto w = sides[i]->tick(now);
                    (void)sides[i]->inner.take_rearm();
                    // A returned wait counts from `now`; without one the side is ticked again in
                    // the next step, with the time unchanged.
                    wake[i] = w ? now + *w : now;
                }
            }
            // Comes after deliveries and ticks, so the answers and checks of this step are both
            // under way before the next time is chosen.
            for (int i = 0; i < 2; ++i)
                pipe.take_from(*sides[i], i, addrs[i], addrs[1 - i]);
        }
        ASSERT_TRUE(connected()) << sc.label << ": a " << to_string(a.inner.state()) << " b "
                                 << to_string(b.inner.state()) << " at " << ms_since(kT0, now) << " ms, a pairs "
                                 << (a.inner.pairs().empty() ? "-" : a.inner.pairs()[0].pair.to_string())
                                 << ", b pairs "
                                 << (b.inner.pairs().empty() ? "-" : b.inner.pairs()[0].pair.to_string());
        EXPECT_NE(a.inner.controlled(), b.inner.controlled()) << sc.label << ": one side controls";
        EXPECT_EQ(a.observer.endpoint, addrs[1]) << sc.label;
        EXPECT_EQ(b.observer.endpoint, addrs[0]) << sc.label;
        EXPECT_EQ(a.observer.states.back(), AgentState::Connected) << sc.label;
        // The slowest scenario has a round trip of 2 x 150 = 300 ms, well below this bound.
        EXPECT_LT(a.observer.latency, 1000u) << sc.label;
        // Shows that the lossy scenarios really lost something and did not pass on a clean pipe.
        if (sc.drop_every > 0) {
            EXPECT_GT(pipe.dropped(), 0) << sc.label;
        }
    }
}

}  // namespace
}  // namespace agent_test
