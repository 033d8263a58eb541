#include <gtest/gtest.h>

#include <thread>

#include "tarnwick_protocol/batch.hpp"

using namespace tarnwick_protocol;

namespace {
std::vector<Buff> two_frames() {
    std::vector<Buff> v;
    v.push_back(Buff::copy_from_slice_with_headroom(std::vector<std::uint8_t>{1, 2}));
    v.push_back(Buff::copy_from_slice_with_headroom(std::vector<std::uint8_t>{3}));
    return v;
}
const DeviceID kPeer{{1, 2, 3, 4, 5}};
}  // namespace

TEST(Batch, DroppingProcessHalfSetsTheFlagAndDroppingSendHalfDoesNot) {
    auto [process, send] = make_batch(kPeer, two_frames());
    auto flag = send.completion;
    ASSERT_FALSE(flag->is_done());
    {
        auto dropped = std::move(send);  // the send half goes away first
    }
    EXPECT_FALSE(flag->is_done());
    {
        auto dropped = std::move(process);
        EXPECT_FALSE(flag->is_done());  // moving does not complete
    }
    EXPECT_TRUE(flag->is_done());
    EXPECT_FALSE(flag->is_sealed());
}

TEST(Batch, ProcessHalfWorksInPlaceOnTheSendHalfsBuffers) {
    auto [process, send] = make_batch(kPeer, two_frames());
    auto moved_send = std::move(send);  // moving the owner keeps the buffers in place
    ASSERT_EQ(process.size(), 2u);
    EXPECT_EQ(process.peer(), kPeer);
    for (Buff& b : process.buffs())
        ASSERT_TRUE(b.prepend(std::vector<std::uint8_t>{0xEE}));
    process.mark_sealed();
    { auto done = std::move(process); }
    ASSERT_TRUE(moved_send.completion->is_done());
    EXPECT_TRUE(moved_send.completion->is_sealed());
    EXPECT_EQ(moved_send.buffs[0].bytes()[0], 0xEE);
    EXPECT_EQ(moved_send.buffs[1].len(), 2u);
}

TEST(Batch, WaitersAreWokenByTheDrop) {
    auto [process, send] = make_batch(kPeer, two_frames());
    int woken = 0;
    send.completion->on_done([&woken] { ++woken; });
    EXPECT_EQ(woken, 0);

    std::thread sealer([p = std::move(process)]() mutable { auto done = std::move(p); });
    send.completion->wait();  // returns once the other thread dropped its half
    sealer.join();
    EXPECT_TRUE(send.completion->is_done());
    EXPECT_EQ(woken, 1);

    // Registered after completion: runs at once.
    send.completion->on_done([&woken] { ++woken; });
    EXPECT_EQ(woken, 2);
}

// The send half may go first in every way it can go (destroyed with an
// aborted task, assigned over, dropped with a drained queue): the sealing
// half keeps writing into live buffers, which go once it lets go.
TEST(Batch, SendHalfDroppedFirstLeavesTheBuffersToTheSealingSide) {
    struct Case {
        const char* what;
        void (*drop)(SendBuffVec&);
    };
    const Case cases[] = {
        {"destroyed",
         [](SendBuffVec& s) {
             auto gone = std::move(s);
         }},
        {"assigned over",
         [](SendBuffVec& s) {
             s = SendBuffVec();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [process, send] = make_batch(kPeer, two_frames());
        std::weak_ptr<BatchCompletion> flag = send.completion;
        c.drop(send);
        for (Buff& b : process.buffs())
            ASSERT_TRUE(b.prepend(std::vector<std::uint8_t>{0xEE}));
        EXPECT_EQ(process.buffs()[0].bytes()[0], 0xEE);
        { auto done = std::move(process); }
        EXPECT_TRUE(flag.expired());
    }
}

TEST(Batch, SendHalfDroppedWhileASealingThreadWrites) {
    for (int round = 0; round < 50; ++round) {
        auto [process, send] = make_batch(kPeer, two_frames());
        std::thread sealer([p = std::move(process)]() mutable {
            for (int i = 0; i < 20; ++i)
                for (Buff& b : p.buffs())
                    (void)b.prepend(std::vector<std::uint8_t>{0xEE});
            p.mark_sealed();
        });
        { auto gone = std::move(send); }
        sealer.join();
    }
}
