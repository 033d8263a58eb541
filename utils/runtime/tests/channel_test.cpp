// The bounded queue: room, closing, draining, batches, races and threads.
#include "test_support.hpp"

#include <future>
#include <numeric>
#include <thread>

namespace runtime::test {
namespace {

class ChannelTest : public RuntimeTest {};

TEST_F(ChannelTest, TrySendFailsAtOnceWhenFullOrClosedAndGivesValueBack) {
    auto [tx, rx] = channel<std::string>(2);
    ASSERT_TRUE(tx.try_send("a").has_value());
    ASSERT_TRUE(tx.try_send("b").has_value());
    auto full = tx.try_send("c");
    ASSERT_FALSE(full.has_value());
    EXPECT_TRUE(full.error().is_full());
    EXPECT_EQ(full.error().value, "c");

    // The queue still holds "a" and "b", so it is both full and closed from here on; the check
    // below expects closed to be the reason reported.
    rx.close();
    auto closed = tx.try_send("d");
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().is_closed());
    EXPECT_EQ(closed.error().value, "d");
}

// Collects items until recv() gives an empty optional, which means closed and empty. It never
// returns while the queue is open, so callers must arrange for it to be closed.
Task<std::vector<int>> drain(Receiver<int> rx) {
    std::vector<int> got;
    for (;;) {
        auto v = co_await rx.recv();
        if (!v)
            break;
        got.push_back(*v);
    }
    co_return got;
}

TEST_F(ChannelTest, ClosedQueueIsDrainedBeforeRecvReportsClosed) {
    struct Case {
        const char* how;
        bool drop_last_sender;
    };
    for (const Case c : {Case{"last sender dropped", true}, Case{"close()", false}}) {
        SCOPED_TRACE(c.how);
        auto [tx, rx] = channel<int>(4);
        for (int i = 1; i <= 3; ++i)
            ASSERT_TRUE(tx.try_send(i).has_value());
        if (c.drop_last_sender) {
            // A structured binding cannot be destroyed early, so the sender is moved into a local
            // that dies at the end of this block. The same trick drops endpoints in the tests
            // below.
            Sender<int> gone = std::move(tx);
        } else {
            tx.close();
            EXPECT_FALSE(tx.try_send(4).has_value());
        }
        EXPECT_EQ(run(drain(rx)), (std::vector<int>{1, 2, 3}));
    }
}

TEST_F(ChannelTest, CopiedSenderKeepsQueueOpen) {
    auto [tx, rx] = channel<int>(2);
    // With the original moved away and destroyed, the copy alone must hold the queue open; only
    // when it goes too can drain() finish.
    Sender<int> copy = tx;
    { Sender<int> gone = std::move(tx); }
    EXPECT_FALSE(rx.is_closed());
    ASSERT_TRUE(copy.try_send(5).has_value());
    { Sender<int> gone = std::move(copy); }
    EXPECT_EQ(run(drain(rx)), (std::vector<int>{5}));
}

// Records the size of each batch, while the items themselves gather in *all across calls. A batch
// of zero marks the end and is not recorded. The coroutine keeps only the pointer, so the vector
// must outlive it.
Task<std::vector<std::size_t>> batches(Receiver<int> rx, std::vector<int>* all, std::size_t limit) {
    std::vector<std::size_t> sizes;
    for (;;) {
        std::size_t n = co_await rx.recv_many(*all, limit);
        if (n == 0)
            break;
        sizes.push_back(n);
    }
    co_return sizes;
}

TEST_F(ChannelTest, RecvManyTakesUpToLimitAndReportsEnd) {
    auto [tx, rx] = channel<int>(8);
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(tx.try_send(i).has_value());
    tx.close();
    std::vector<int> all;
    // Five items with a limit of 3 give a batch of 3, then the remaining 2 without waiting for a
    // third, then 0, which ends the loop.
    EXPECT_EQ(run(batches(rx, &all, 3)), (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(all, (std::vector<int>{1, 2, 3, 4, 5}));
}

Task<void> send_one(Sender<int> tx, int v) {
    (void)co_await tx.send(v);
}

TEST_F(ChannelTest, SendWaitsForRoomAndEntersWhenAnItemIsTaken) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    // The task may reach its send before or after the first recv() below. Either way 2 cannot
    // enter until 1 is taken, so the order of the received values is fixed.
    TaskHandle sender = spawn(ex(), send_one(tx, 2));
    EXPECT_EQ(run(rx.recv()), std::optional<int>(1));
    EXPECT_EQ(run(rx.recv()), std::optional<int>(2));
    EXPECT_TRUE(run(joined(sender)));
}

TEST_F(ChannelTest, SendToQueueWithoutReceiversFailsAndDropsQueuedItems) {
    auto [tx, rx] = channel<std::shared_ptr<int>>(2);
    auto item = std::make_shared<int>(3);
    std::weak_ptr<int> weak = item;
    // Moved in, so the queue owns the only reference. The weak pointer can then expire only if
    // losing the last receiver destroys the queued item, even though the sender is still alive.
    ASSERT_TRUE(tx.try_send(std::move(item)).has_value());
    { Receiver<std::shared_ptr<int>> gone = std::move(rx); }
    EXPECT_TRUE(weak.expired());
    auto r = run(tx.send(std::make_shared<int>(4)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(*r.error().value, 4);
}

Task<std::size_t> recv_or_timeout(Receiver<int> rx) {
    // The result's index tells which branch won: 0 for the receive, 1 for the timer. Losing the
    // race cancels the receive.
    auto race = rx.recv() || sleep(1ms);
    auto r = co_await std::move(race);
    co_return r.index();
}

TEST_F(ChannelTest, RecvCancelledByTimeoutLeavesNoWaiterBehind) {
    auto [tx, rx] = channel<int>(1);
    EXPECT_EQ(run(recv_or_timeout(rx)), 1u);
    // A waiter left over from the cancelled receive could be handed this item; try_recv() must
    // find it still in the queue.
    ASSERT_TRUE(tx.try_send(9).has_value());
    EXPECT_EQ(rx.try_recv(), std::optional<int>(9));
}

Task<std::vector<std::size_t>> pick_many(Receiver<int> a, Receiver<int> b, int rounds) {
    std::vector<std::size_t> picks(2);
    for (int i = 0; i < rounds; ++i) {
        // Only the index of a ready source comes back and no item is taken, so both queues stay
        // ready for all the rounds.
        std::size_t which = co_await select(a, b);
        ++picks[which];
    }
    co_return picks;
}

TEST_F(ChannelTest, SelectPicksAmongReadySourcesWithoutStarving) {
    auto [atx, arx] = channel<int>(1);
    auto [btx, brx] = channel<int>(1);
    ASSERT_TRUE(atx.try_send(1).has_value());
    ASSERT_TRUE(btx.try_send(2).has_value());
    auto picks = run(pick_many(arx, brx, 200));
    // Asks only that each source is picked at least once in 200 rounds, not that the split is
    // even.
    EXPECT_GT(picks[0], 0u);
    EXPECT_GT(picks[1], 0u);
    // select takes nothing.
    EXPECT_EQ(arx.size(), 1u);
    EXPECT_EQ(brx.size(), 1u);
}

Task<void> select_waits(Receiver<int> a, Receiver<int> b, Sender<std::size_t> out) {
    std::size_t which = co_await select(a, b);
    (void)out.try_send(which);
}

TEST_F(ChannelTest, SelectWakesForTheSourceThatBecomesReady) {
    auto [atx, arx] = channel<int>(1);
    auto [btx, brx] = channel<int>(1);
    auto [rtx, rrx] = channel<std::size_t>(1);
    // Whether the task runs before or after the send below, the only ready source is the second,
    // so index 1 is expected in both cases.
    spawn(ex(), select_waits(arx, brx, rtx));
    ASSERT_TRUE(btx.try_send(5).has_value());
    EXPECT_EQ(run(rrx.recv()), std::optional<std::size_t>(1));
}

Task<long> consume(Receiver<int> rx) {
    long sum = 0;
    for (;;) {
        auto v = co_await rx.recv();
        if (!v)
            break;
        sum += *v;
    }
    co_return sum;
}

// Sends the range from, from + 1, and so on, and gives up at the first failed send, since a closed
// queue would refuse the rest as well.
Task<void> produce(Sender<int> tx, int from, int count) {
    for (int i = 0; i < count; ++i) {
        auto r = co_await tx.send(from + i);
        if (!r)
            co_return;
    }
}

Task<void> consume_into(Receiver<int> rx, Sender<long> out) {
    long sum = co_await consume(rx);
    (void)out.try_send(sum);
}

TEST_F(ChannelTest, ManyProducersAndConsumersLoseAndDuplicateNothing) {
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;
    // Far smaller than the 8000 items sent, so producers have to wait for room and the wakeup
    // paths are exercised.
    auto [tx, rx] = channel<int>(8);
    auto [stx, srx] = channel<long>(4);
    for (int c = 0; c < 2; ++c)
        spawn(ex(), consume_into(rx, stx));
    { Receiver<int> mine = std::move(rx); }
    std::vector<TaskHandle> producers;
    // Producer p sends p * 2000 up to p * 2000 + 1999, so the ranges do not overlap and together
    // cover 0 to 7999, which sum to 31996000. Each task holds its own sender; once the test's is
    // dropped below, the queue closes when the last producer ends, and that lets the consumers
    // finish.
    for (int p = 0; p < kProducers; ++p)
        producers.push_back(spawn(ex(), produce(tx, p * kEach, kEach)));
    { Sender<int> mine = std::move(tx); }
    long total = 0;
    for (int p = 0; p < kProducers; ++p)
        for (int i = 0; i < kEach; ++i)
            total += p * kEach + i;
    for (auto& h : producers)
        EXPECT_TRUE(run(joined(h)));
    // How the items split between the two consumers is left open; only the combined sum counts.
    // The test still holds stx, so these receives wait for both results instead of seeing a closed
    // queue.
    long sum = *run(srx.recv()) + *run(srx.recv());
    EXPECT_EQ(sum, total);
}

Task<void> forward_all(Receiver<int> in, Sender<int> out) {
    for (;;) {
        auto v = co_await in.recv();
        if (!v)
            break;
        (void)co_await out.send(*v);
    }
}

TEST_F(ChannelTest, OsThreadsBlockOnTheQueue) {
    auto [tx, rx] = channel<int>(2);
    auto [btx, brx] = channel<int>(2);
    constexpr int kCount = 500;
    // Each thread captures its own copy of its endpoint. The end of the stream travels through
    // them: the producer's sender goes when its thread ends, forward_all then returns, and the
    // consumer's loop stops once the last btx is gone.
    std::thread producer([tx = tx] {
        for (int i = 1; i <= kCount; ++i)
            ASSERT_TRUE(tx.blocking_send(i).has_value());
    });
    std::thread consumer([brx = brx]() mutable {
        long sum = 0;
        while (auto v = brx.blocking_recv())
            sum += *v;
        EXPECT_EQ(sum, long{kCount} * (kCount + 1) / 2);
    });
    { Sender<int> mine = std::move(tx); }
    { Receiver<int> mine = std::move(brx); }
    // A task forwards from the producer thread to the consumer thread.
    run(forward_all(std::move(rx), btx));
    { Sender<int> mine = std::move(btx); }
    // Joined only after the test has given up its own endpoints; with a sender of the second queue
    // still alive, the consumer would block for more items and this would hang.
    producer.join();
    consumer.join();
}

}  // namespace
}  // namespace runtime::test

namespace runtime::test {
namespace {

// The clock is passed by pointer and must outlive the task; the tests ensure that by waiting for
// the result before the clock leaves scope.
Task<std::expected<void, SendTimeoutError<int>>> send_until_on(Sender<int> tx, int v, TimePoint at,
                                                               const ManualClock* clock) {
    auto r = co_await tx.send_until(v, at, *clock);
    co_return r;
}

TEST_F(ChannelTest, SendUntilDeliversOrGivesTheValueBack) {
    ManualClock clock;
    auto [tx, rx] = channel<int>(1);
    {
        SCOPED_TRACE("room: queued at once");
        // The deadline is already reached here, yet the send must succeed: free room counts before
        // the time does.
        ASSERT_TRUE(run(send_until_on(tx, 1, clock.now(), &clock)).has_value());
    }
    {
        SCOPED_TRACE("full past the deadline: the value comes back as a timeout");
        auto r = run(send_until_on(tx, 2, clock.now(), &clock));
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is_timeout());
        EXPECT_EQ(r.error().value, 2);
        EXPECT_EQ(rx.size(), 1u);
    }
    {
        SCOPED_TRACE("closed while waiting: the value comes back as closed");
        // Runs on another thread because run() blocks until the send ends. Nothing advances the
        // manual clock, so the hour never passes and only the close below can end the wait.
        auto f = std::async(std::launch::async,
                            [&, tx = tx] { return run(send_until_on(tx, 3, clock.now() + 1h, &clock)); });
        const auto limit = std::chrono::steady_clock::now() + kGuard;
        // A waiter on the clock shows that the send has parked, so the close hits a waiting send
        // and not one yet to start. The real-time limit keeps a failure from looping forever.
        while (clock.waiters() == 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        rx.close();
        auto r = f.get();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is_closed());
        EXPECT_EQ(r.error().value, 3);
    }
}

// The deadline and the room appear at the same moment: whatever send_until
// reports must match what the queue holds.
TEST_F(ChannelTest, SendUntilNeverDeliversAndReportsTimeout) {
    int timeouts = 0;
    int delivered = 0;
    for (int trial = 0; trial < 100; ++trial) {
        ManualClock clock;
        auto [tx, rx] = channel<int>(1);
        ASSERT_TRUE(tx.try_send(0).has_value());
        auto f = std::async(std::launch::async,
                            [&, tx = tx] { return run(send_until_on(tx, 1, clock.now() + 10s, &clock)); });
        const auto limit = std::chrono::steady_clock::now() + kGuard;
        while (clock.waiters() == 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(10us);
        ASSERT_EQ(clock.waiters(), 1u);
        // Passing the deadline and then making room leaves the waiting send to race between the
        // two. Both outcomes are accepted.
        clock.advance(10s);
        ASSERT_EQ(rx.try_recv(), std::optional<int>(0));  // room for the waiting value, if still waiting
        ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready);
        const auto r = f.get();
        // The 0 was taken above, so the queue now holds either the 1 that was sent or nothing, in
        // which case the empty optional compares unequal.
        const bool queued = rx.try_recv() == std::optional<int>(1);
        ASSERT_EQ(r.has_value(), queued) << "trial " << trial;
        if (!r.has_value()) {
            EXPECT_EQ(r.error().value, 1);
        }
        (r.has_value() ? delivered : timeouts)++;
    }
    // Recorded and not checked, because the split depends on thread scheduling.
    RecordProperty("timeouts", timeouts);
    RecordProperty("delivered", delivered);
}

Task<void> until_closed(Sender<int> tx) {
    co_await tx.closed();
}

TEST_F(ChannelTest, SenderSeesWhenAllReceiversAreGone) {
    auto [tx, rx] = channel<int>(1);
    // Held in an optional so that reset() can drop the second receiver at a chosen moment.
    auto rx2 = std::make_optional(rx);
    EXPECT_EQ(tx.receiver_count(), 2u);
    TaskHandle waiter = spawn(ex(), until_closed(tx));
    { Receiver<int> gone = std::move(rx); }
    // One of two receivers is gone, which must not yet count as closed; only the reset below may
    // complete the waiting task.
    EXPECT_EQ(tx.receiver_count(), 1u);
    EXPECT_FALSE(tx.is_closed());
    rx2.reset();
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_TRUE(run(joined(waiter)));
    run(until_closed(tx));  // already closed: completes at once
}

}  // namespace
}  // namespace runtime::test
