// oneshot, watch, broadcast and the locks.
#include "test_support.hpp"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace runtime::test {
namespace {

// Drives the primitives from the test thread, with non-waiting calls made directly and awaitables
// completed through run(). Where a test needs a second party, it spawns a coroutine helper that
// reports back through a channel, a shared list or a counter. Those helpers borrow the lock and
// the results by pointer, so a test joins them before these locals go out of scope. Tests of queue
// order also wait until each task is really queued before releasing the lock, since the order of
// spawning alone does not fix the order of arrival.
class PrimitivesTest : public RuntimeTest {};

TEST_F(PrimitivesTest, OneshotDeliversOnceOrReportsDroppedSender) {
    {
        auto [tx, rx] = oneshot<std::string>();
        EXPECT_TRUE(tx.send("x"));
        // The first send used up the channel, so this one is refused and cannot replace "x".
        EXPECT_FALSE(tx.send("y"));
        EXPECT_EQ(run(rx.recv()), std::optional<std::string>("x"));
    }
    {
        auto [tx, rx] = oneshot<int>();
        { OneshotSender<int> gone = std::move(tx); }
        // The inner scope destroyed the sender, so recv() completes with nullopt instead of
        // waiting.
        EXPECT_EQ(run(rx.recv()), std::nullopt);
    }
    {
        auto [tx, rx] = oneshot<int>();
        { OneshotReceiver<int> gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(1));
    }
}

Task<std::pair<bool, int>> changed_then_borrow(WatchReceiver<int> rx) {
    bool changed = co_await rx.changed();
    int seen = rx.borrow();
    bool again = rx.has_changed();
    // True only if changed() saw a write and nothing is left unseen after it. Sends of 1, 2 and 3
    // therefore give {true, 3}; a wake-up per write would leave `again` true.
    co_return std::pair<bool, int>{changed && !again, seen};
}

TEST_F(PrimitivesTest, WatchCoalescesWritesIntoOneWakeUpWithTheLastValue) {
    auto [tx, rx] = watch<int>(0);
    tx.send(1);
    tx.send(2);
    tx.send(3);
    EXPECT_EQ(run(changed_then_borrow(rx)), (std::pair<bool, int>{true, 3}));
    EXPECT_EQ(tx.borrow(), 3);
}

Task<void> report_changes(WatchReceiver<int> rx, Sender<bool> out) {
    (void)out.try_send(true);  // started
    bool first = co_await rx.changed();
    (void)co_await out.send(first);
    bool second = co_await rx.changed();
    (void)co_await out.send(second);
}

TEST_F(PrimitivesTest, WatchWakesWaiterAndReportsSenderGone) {
    auto [tx, rx] = watch<int>(0);
    auto [otx, orx] = channel<bool>(1);
    spawn(ex(), report_changes(rx, otx));
    ASSERT_EQ(run(orx.recv()), std::optional<bool>(true));
    // The start signal is sent before changed() suspends, so this write may land just before or
    // just after the wait begins. Both must report true.
    tx.send(5);
    EXPECT_EQ(run(orx.recv()), std::optional<bool>(true));
    EXPECT_EQ(rx.borrow(), 5);
    { WatchSender<int> gone = std::move(tx); }
    // With the sender destroyed and 5 already seen, changed() returns false, which ends the wait.
    EXPECT_EQ(run(orx.recv()), std::optional<bool>(false));
}

using Got = std::expected<int, RecvError>;

// Takes a pointer so that the caller's receiver keeps its position afterwards. Errors are
// collected like values and do not end the loop, and n must match what is due: one more recv() on
// an empty channel with a live sender would wait.
Task<std::vector<Got>> receive_n(BroadcastReceiver<int>* rx, int n) {
    std::vector<Got> out;
    for (int i = 0; i < n; ++i) {
        Got g = co_await rx->recv();
        out.push_back(g);
    }
    co_return out;
}

TEST_F(PrimitivesTest, BroadcastGivesEveryReceiverACopyAndEndsAfterSendersGone) {
    auto [tx, first] = broadcast<int>(4);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    { BroadcastReceiver<int> unused = std::move(first); }
    // The value is the number of receivers reached: `first` is already destroyed, leaving a and b.
    EXPECT_EQ(tx.send(1).value_or(0), 2u);
    EXPECT_TRUE(tx.send(2).has_value());
    { BroadcastSender<int> gone = std::move(tx); }
    // Values sent before the sender went away are still delivered, and Closed comes only after
    // them.
    const std::vector<Got> expect{1, 2, std::unexpected(RecvError{RecvError::Closed, 0})};
    EXPECT_EQ(run(receive_n(&a, 3)), expect);
    EXPECT_EQ(run(receive_n(&b, 3)), expect);
}

TEST_F(PrimitivesTest, BroadcastLaggingReceiverIsToldHowManyItLost) {
    auto [tx, rx] = broadcast<int>(4);
    for (int i = 1; i <= 6; ++i)
        ASSERT_TRUE(tx.send(i).has_value());
    // Six sends into room for four push out 1 and 2, so the receiver first learns that it lost 2,
    // then reads on from 3.
    std::vector<Got> expect{std::unexpected(RecvError{RecvError::Lagged, 2}), 3, 4, 5, 6};
    EXPECT_EQ(run(receive_n(&rx, 5)), expect);
    // The sender is still alive, hence Empty and not Closed.
    EXPECT_EQ(rx.try_recv(), Got(std::unexpected(RecvError{RecvError::Empty, 0})));
}

TEST_F(PrimitivesTest, BroadcastWithoutReceiversOnlyReportsIt) {
    auto [tx, rx] = broadcast<int>(4);
    { BroadcastReceiver<int> gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1).has_value());
    auto late = tx.subscribe();  // sees only what is sent from now on
    ASSERT_TRUE(tx.send(2).has_value());
    EXPECT_EQ(late.try_recv(), Got(2));
}

Task<void> increment_when_writable(const AsyncRwLock<int>* lock) {
    auto w = co_await lock->write();
    *w += 1;
}

TEST_F(PrimitivesTest, RwLockReadersShareAndWritersExclude) {
    AsyncRwLock<int> lock(10);
    {
        auto w = lock.try_write();
        ASSERT_TRUE(w.has_value());
        EXPECT_FALSE(lock.try_read().has_value());
        EXPECT_FALSE(lock.try_write().has_value());
        **w = 20;
    }
    auto r1 = lock.try_read();
    auto r2 = lock.try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(**r1, 20);
    EXPECT_FALSE(lock.try_write().has_value());

    // The writer may queue before or after the readers let go; either way it adds 1 to 20 only
    // once both are gone.
    TaskHandle writer = spawn(ex(), increment_when_writable(&lock));
    r1.reset();
    r2.reset();
    EXPECT_TRUE(run(joined(writer)));
    EXPECT_EQ(**lock.try_read(), 21);
}

// Who got a lock, in order.
struct Entries {
    std::mutex mutex;
    std::vector<std::string> names;
    void note(std::string name) {
        std::lock_guard lock(mutex);
        names.push_back(std::move(name));
    }
};

enum class Take : std::uint8_t { Read, Write, ReadFirst, WriteFirst };

Task<void> enter_and_note(const AsyncRwLock<>* lock, Take take, std::string name, Entries* entries) {
    // Both guards start empty and outlive the switch, so the lock is still held while the name is
    // noted. Released earlier, the next holder could note its name first.
    AsyncRwLock<>::ReadGuard r;
    AsyncRwLock<>::WriteGuard w;
    switch (take) {
        case Take::Read: r = co_await lock->read(); break;
        case Take::ReadFirst: r = co_await lock->read_first(); break;
        case Take::Write: w = co_await lock->write(); break;
        case Take::WriteFirst: w = co_await lock->write_first(); break;
    }
    entries->note(std::move(name));
}

Task<void> lock_and_note(const AsyncMutex* m, bool first, std::string name, Entries* entries) {
    AsyncMutex::Guard g;
    if (first)
        g = co_await m->lock_first();
    else
        g = co_await m->lock();
    entries->note(std::move(name));
}

// Polls until `n` tasks wait for `lock`; false after kGuard.
template <class Lock>
bool waits(const Lock& lock, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    // Needs an exact match: a count that has already passed n runs into the deadline.
    while (lock.waiting() != n) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST_F(PrimitivesTest, WaitersThatGoFirstPassTheQueueInTheirOwnOrder) {
    {
        AsyncRwLock<> lock;
        Entries entries;
        auto held = lock.try_write();
        std::vector<TaskHandle> tasks;
        const std::pair<Take, const char*> arrivals[] = {
            {Take::Write, "w1"}, {Take::Read, "r1"}, {Take::WriteFirst, "f1"}, {Take::ReadFirst, "f2"}};
        for (std::size_t i = 0; i < std::size(arrivals); ++i) {
            tasks.push_back(spawn(ex(), enter_and_note(&lock, arrivals[i].first, arrivals[i].second, &entries)));
            // Fixes the arrival order by letting each task queue before the next is spawned.
            ASSERT_TRUE(waits(lock, i + 1));
        }
        held.reset();
        for (auto& t : tasks)
            EXPECT_TRUE(run(joined(t)));
        // f1 and f2 overtake w1 and r1 yet keep their own order. Readers and writers alternate
        // here, so no two holders overlap and the list has one possible order.
        EXPECT_EQ(entries.names, (std::vector<std::string>{"f1", "f2", "w1", "r1"}));
    }
    {
        // A reader that goes first shares the lock with the readers holding
        // it, although a writer waits; an ordinary reader queues behind it.
        AsyncRwLock<> lock;
        auto reading = lock.try_read();
        Entries entries;
        TaskHandle writer = spawn(ex(), enter_and_note(&lock, Take::Write, "w", &entries));
        ASSERT_TRUE(waits(lock, 1));
        EXPECT_FALSE(lock.try_read().has_value());
        // Completes only by passing the queued writer, because `reading` is still held and keeps
        // that writer out.
        auto first = run(lock.read_first());
        EXPECT_TRUE(first.owns_lock());
        first.unlock();
        reading.reset();
        EXPECT_TRUE(run(joined(writer)));
    }
    {
        AsyncMutex m;
        Entries entries;
        auto held = m.try_lock();
        TaskHandle a = spawn(ex(), lock_and_note(&m, false, "a", &entries));
        ASSERT_TRUE(waits(m, 1));
        TaskHandle b = spawn(ex(), lock_and_note(&m, true, "b", &entries));
        ASSERT_TRUE(waits(m, 2));
        held.reset();
        EXPECT_TRUE(run(joined(a)));
        EXPECT_TRUE(run(joined(b)));
        EXPECT_EQ(entries.names, (std::vector<std::string>{"b", "a"}));
    }
}

Task<void> count_under_lock(const AsyncMutex* m, int* counter, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto g = co_await m->lock();
        // Reading here and storing after the suspension would lose increments if another task got
        // in between: two tasks could both read 7 and both store 8.
        int v = *counter;
        co_await sleep(std::chrono::microseconds(0));  // hold the lock across a suspension
        *counter = v + 1;
    }
}

TEST_F(PrimitivesTest, AsyncMutexExcludesAcrossSuspensions) {
    AsyncMutex m;
    int counter = 0;
    std::vector<TaskHandle> tasks;
    for (int t = 0; t < 4; ++t)
        tasks.push_back(spawn(ex(), count_under_lock(&m, &counter, 50)));
    for (auto& h : tasks)
        EXPECT_TRUE(run(joined(h)));
    // Four tasks of 50 rounds each, with no increment lost.
    EXPECT_EQ(counter, 200);
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    // The mutex is not recursive: a second attempt fails even on the thread that took the first
    // guard.
    EXPECT_FALSE(m.try_lock().has_value());
}

}  // namespace
}  // namespace runtime::test
