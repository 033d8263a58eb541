// The replay guard: per sender stream (random part of the nonce) a sliding window of
// 2048 counters; a bounded number of streams per peer; safe for concurrent workers.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "tarnwick_core/replay_window.hpp"

namespace {

using tarnwick_core::peer::ReplayGuard;

// Equals bytes 4..11 of the nonce in ReadsTheNonceAsItTravels read big-endian, so the two must be
// changed together.
constexpr std::uint64_t kStream = 0x1122334455667788;
constexpr std::uint64_t kOther = 0x0102030405060708;

// One accept call and its expected answer. Steps build on each other, since the guard remembers
// every counter it accepted.
struct Step {
    std::uint64_t stream;
    std::uint32_t counter;
    bool accepted;
    const char* what;
};

// Uses EXPECT, so a wrong answer is reported with its step and the rest still run.
void run(ReplayGuard& guard, const std::vector<Step>& steps) {
    for (const Step& s : steps)
        EXPECT_EQ(guard.accept(s.stream, s.counter), s.accepted) << s.what << " (counter " << s.counter << ")";
}

TEST(ReplayGuard, WindowCaseTable) {
    // With highest counter H, a stream accepts unseen counters from H - 2047 up: after 3000, 953
    // passes and 952 does not. The lap case steps by 33 * 64 = 2112, one 64-bit word more than the
    // window's 32, so 2119 passes only if the bit left by 7 was cleared.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"in order, then each again",
         {{kStream, 0, true, "0"},
          {kStream, 1, true, "1"},
          {kStream, 2, true, "2"},
          {kStream, 2, false, "2 again"},
          {kStream, 0, false, "0 again"}}},
        {"out of order within the window",
         {{kStream, 100, true, "100"},
          {kStream, 97, true, "97 late"},
          {kStream, 99, true, "99 late"},
          {kStream, 97, false, "97 again"},
          {kStream, 101, true, "101"},
          {kStream, 98, true, "98 late"},
          {kStream, 98, false, "98 again"}}},
        {"first counter seen need not be 0; older ones inside the window pass once",
         {{kStream, 1000000, true, "first"},
          {kStream, 1000000 - 2047, true, "oldest inside"},
          {kStream, 1000000 - 2048, false, "just outside"},
          {kStream, 1000000 - 2047, false, "oldest again"}}},
        {"the window slides with the highest counter",
         {{kStream, 10, true, "10"},
          {kStream, 3000, true, "3000 slides by 2990"},
          {kStream, 10, false, "10 is now too old"},
          {kStream, 952, false, "3000 - 2048"},
          {kStream, 953, true, "3000 - 2047"},
          {kStream, 2999, true, "2999"},
          {kStream, 3000, false, "3000 again"}}},
        {"slides by less than a word and by many windows",
         {{kStream, 63, true, "63"},
          {kStream, 64, true, "64: next word"},
          {kStream, 63, false, "63 again"},
          {kStream, 64 + 5 * 2048, true, "far ahead"},
          {kStream, 64 + 5 * 2048 - 1, true, "just behind"},
          {kStream, 64 + 4 * 2048, false, "one window behind"},
          {kStream, 64, false, "the old 64"}}},
        {"a slide clears what an earlier lap left in the same words",
         {{kStream, 5, true, "5"},
          {kStream, 7, true, "7"},
          {kStream, 5 + 33 * 64, true, "same ring word as 5 and 7, one lap on"},
          {kStream, 7 + 33 * 64, true, "the bit 7 left is clear"},
          {kStream, 5 + 33 * 64 - 1, true, "just behind"}}},
        {"counter wrap: the sender draws a new random part, a new stream",
         {{kStream, 0xFFFFFFFE, true, "end of the counter"},
          {kStream, 0xFFFFFFFF, true, "last counter"},
          {kStream, 0xFFFFFFFF, false, "last counter again"},
          {kOther, 0, true, "new random part from 0"},
          {kOther, 1, true, "1"},
          {kStream, 0, false, "0 under the old random part is far too old"},
          {kOther, 0, false, "0 again"}}},
        {"streams are independent",
         {{kStream, 5, true, "5"},
          {kOther, 5, true, "5 of the other stream"},
          {kOther, 5, false, "again"},
          {kStream, 4000, true, "slides one stream"},
          {kOther, 6, true, "the other did not slide"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the same two streams, so each needs a guard with no history.
        ReplayGuard guard;
        run(guard, c.steps);
    }
}

TEST(ReplayGuard, ReadsTheNonceAsItTravels) {
    ReplayGuard guard;
    const std::array<std::uint8_t, 12> nonce{0, 0, 1, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_TRUE(guard.accept(std::span<const std::uint8_t, 12>(nonce)));
    // Refused only if both overloads agree on the stream; had the random part been read
    // differently, this would be the first counter of a new stream and pass.
    EXPECT_FALSE(guard.accept(kStream, 0x0102));  // counter big-endian, random part bytes 4..11
    // This settles the byte order of the counter: read little-endian, the nonce would have
    // recorded 0x02010000, and 0x0103 would be refused as too old.
    EXPECT_TRUE(guard.accept(kStream, 0x0103));
}

TEST(ReplayGuard, StreamsPerPeerAreBoundedOldestUseEvicted) {
    ReplayGuard guard(3);
    run(guard, {{1, 10, true, "stream 1"}, {2, 10, true, "stream 2"}, {3, 10, true, "stream 3"}});
    EXPECT_EQ(guard.windows(), 3u);
    // Using stream 1 again makes stream 2 the one unused for longest, so stream 4 takes its place.
    run(guard, {{1, 11, true, "stream 1 used again"}, {4, 10, true, "stream 4 evicts stream 2"}});
    EXPECT_EQ(guard.windows(), 3u);
    // Refused counters count as use too. The first three steps touch 1, 3 and 4 in that order,
    // which leaves stream 1 the oldest when 2 returns. If refusals did not count, stream 3 would
    // go instead and the last step would be accepted.
    run(guard, {
                   {1, 10, false, "stream 1 kept its window"},
                   {3, 10, false, "stream 3 kept its window"},
                   {4, 10, false, "stream 4 has one"},
                   {2, 10, true, "stream 2 was forgotten: a new window (evicts stream 1)"},
                   {3, 10, false, "stream 3 still remembered"},
               });
    EXPECT_EQ(guard.windows(), 3u);
}

// Two receive workers open batches of one peer at once: every counter is accepted
// exactly once in total, whichever worker sees it first.
TEST(ReplayGuard, ConcurrentWorkersAcceptEachNonceOnce) {
    ReplayGuard guard;
    // Nearly ten windows' worth, so the window slides many times while both workers use it.
    constexpr std::uint32_t kCount = 20000;
    std::atomic<std::uint32_t> accepted{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 2; ++t) {
        // A worker that lags by more than a window loses nothing: the counters it still tries were
        // already accepted for the one ahead. The total is therefore 2 * 20000 = 40000 however the
        // threads interleave.
        workers.emplace_back([&] {
            std::uint32_t mine = 0;
            for (std::uint32_t c = 0; c < kCount; ++c) {
                mine += guard.accept(kStream, c);
                mine += guard.accept(kOther, c);
            }
            // Each worker counts locally and adds once, so the shared counter does not slow or
            // order the accept calls.
            accepted.fetch_add(mine);
        });
    }
    for (auto& w : workers)
        w.join();
    // Both see the counters in the same order, so nothing falls behind the window.
    EXPECT_EQ(accepted.load(), 2 * kCount);
}

}  // namespace
