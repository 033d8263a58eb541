// Tasks: abort releases what a waiting task holds, dropped handles detach,
// the runtime ends its tasks when it stops.
#include "test_support.hpp"

#include <array>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <string>

#include <pthread.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime::test {
namespace {

// Everything an aborted task may be waiting on.
struct Env {
    Env() {
        std::tie(tx, rx) = channel<int>(4);
        std::tie(full_tx, full_rx) = channel<int>(1);
        (void)full_tx.try_send(1);
        held = mutex.try_lock();
        std::tie(btx, brx) = broadcast<int>(4);
        std::tie(wtx, wrx) = watch<int>(0);
        std::tie(otx, orx) = oneshot<int>();
        std::tie(started_tx, started_rx) = channel<int>(1);
    }
    Sender<int> tx;
    Receiver<int> rx;
    Sender<int> full_tx;
    Receiver<int> full_rx;
    AsyncMutex mutex;
    std::optional<AsyncMutex::Guard> held;
    BroadcastSender<int> btx;
    BroadcastReceiver<int> brx;
    WatchSender<int> wtx;
    WatchReceiver<int> wrx;
    OneshotSender<int> otx;
    OneshotReceiver<int> orx;
    AsyncRwLock<int> rw{0};
    std::optional<AsyncRwLock<int>::ReadGuard> reading;
    Sender<int> started_tx;
    Receiver<int> started_rx;
};

using Body = Task<void> (*)(std::shared_ptr<int>, std::shared_ptr<Env>);
using After = void (*)(Env&);

struct Case {
    const char* name;
    Body body;
    After after;  // checks the primitive is still sound after the abort
};

// Each body tells the test it started, then waits for good. Nothing runs on
// the task's strand between the signal and the suspension, so the abort
// (which goes through that strand) finds the task suspended.
Task<void> wait_recv(std::shared_ptr<int> keep, std::shared_ptr<Env> env) {
    auto rx = env->rx;
    (void)env->started_tx.try_send(1);
    auto v = co_await rx.recv();
    (void)v;
}

Task<void> wait_recv_many(std::shared_ptr<int> keep, std::shared_ptr<Env> env) {
    std::vector<int> out;
    (void)env->started_tx.try_send(1);
    auto n = co_await env->rx.recv_many(out, 8);
    (void)n;
}

Task<void> wait_send(std::shared_ptr<int> keep, std::shared_ptr<Env> env) {
    auto tx = env->full_tx;
    (void)env->started_tx.try_send(1);
    auto r = co_await tx.send(2);
    (void)r;
}

Task<void> wait_sleep(std::shared_ptr<int> keep, std::shared_ptr<Env> env) {
    (void)env->started_tx.try_send(1);
    co_await sleep(std::chrono::hours(1));
}

Task<void> wait_mutex(std::shared_ptr<int> keep, std::shared_ptr<Env> env) {
    (void)env->started_tx.try_send(1);
    auto g = co_await env->mutex.lock();
}

Task<void> wait_write_lock(std::shared_ptr<int> keep, std::shared_ptr<Env> env) {
    (void)env->started_tx.try_send(1);
    auto g = co_await env->rw.write();
}

Task<void> wait_broadcast(std::shared_ptr<int> keep, std::shared_ptr<Env> env) {
    auto rx = env->btx.subscribe();
    (void)env->started_tx.try_send(1);
    auto r = co_await rx.recv();
    (void)r;
}

Task<void> wait_watch(std::shared_ptr<int> keep, std::shared_ptr<Env> env) {
    auto rx = env->wtx.subscribe();
    (void)env->started_tx.try_send(1);
    bool changed = co_await rx.changed();
    (void)changed;
}

Task<void> wait_oneshot(std::shared_ptr<int> keep, std::shared_ptr<Env> env) {
    (void)env->started_tx.try_send(1);
    auto v = co_await env->orx.recv();
    (void)v;
}

Task<void> wait_select(std::shared_ptr<int> keep, std::shared_ptr<Env> env) {
    Interval interval(std::chrono::hours(1));
    co_await interval.tick();  // the first tick is immediate
    (void)env->started_tx.try_send(1);
    std::size_t which = co_await select(env->rx, interval, env->wrx);
    (void)which;
}

Task<void> wait_race(std::shared_ptr<int> keep, std::shared_ptr<Env> env) {
    (void)env->started_tx.try_send(1);
    auto race = env->rx.recv() || sleep(std::chrono::hours(1));
    auto r = co_await std::move(race);
    (void)r;
}

void queue_still_delivers(Env& env) {
    ASSERT_TRUE(env.tx.try_send(7).has_value());
    EXPECT_EQ(env.rx.try_recv(), std::optional<int>(7));
}

void full_queue_kept_only_first(Env& env) {
    EXPECT_EQ(env.full_rx.try_recv(), std::optional<int>(1));
    EXPECT_EQ(env.full_rx.try_recv(), std::nullopt);
}

void mutex_free_after_release(Env& env) {
    env.held.reset();
    EXPECT_TRUE(env.mutex.try_lock().has_value());
}

void readers_enter_after_writer_left(Env& env) {
    // The aborted writer no longer holds back new readers.
    EXPECT_TRUE(env.rw.try_read().has_value());
}

void broadcast_has_no_receiver_left(Env& env) {
    EXPECT_EQ(env.btx.receiver_count(), 1u);  // only Env's own
}

void nothing(Env&) {}

const Case kCases[] = {
    {"recv", wait_recv, queue_still_delivers},
    {"recv_many", wait_recv_many, queue_still_delivers},
    {"send_on_full_queue", wait_send, full_queue_kept_only_first},
    {"sleep", wait_sleep, nothing},
    {"mutex", wait_mutex, mutex_free_after_release},
    {"write_lock", wait_write_lock, readers_enter_after_writer_left},
    {"broadcast", wait_broadcast, broadcast_has_no_receiver_left},
    {"watch", wait_watch, nothing},
    {"oneshot", wait_oneshot, nothing},
    {"select", wait_select, queue_still_delivers},
    {"race", wait_race, queue_still_delivers},
};

class AbortTest : public RuntimeTest, public ::testing::WithParamInterface<Case> {};

TEST_P(AbortTest, EndsWaitingTaskAndReleasesItsFrame) {
    auto env = std::make_shared<Env>();
    const bool write_lock = std::string(GetParam().name) == "write_lock";
    if (write_lock)
        env->reading = env->rw.try_read();  // the writer will have to wait
    auto keep = std::make_shared<int>(1);
    std::weak_ptr<int> weak = keep;
    TaskHandle h = spawn(ex(), GetParam().body(std::move(keep), env));
    ASSERT_TRUE(run(env->started_rx.recv()).has_value());
    EXPECT_FALSE(h.is_finished());
    if (write_lock) {
        // "started" is sent just before the writer queues itself: give it a moment to
        // get there (bounded), then new readers must be held back.
        bool held_back = false;
        for (int i = 0; i < 2000 && !held_back; ++i) {
            held_back = !env->rw.try_read().has_value();
            if (!held_back)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(held_back);
    }

    h.abort();
    EXPECT_TRUE(run(joined(h)));
    EXPECT_TRUE(h.is_finished());
    EXPECT_TRUE(h.is_aborted());
    EXPECT_TRUE(run(released(weak)));
    env->reading.reset();
    GetParam().after(*env);
}

INSTANTIATE_TEST_SUITE_P(Waits, AbortTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

Task<void> relay_once(OneshotReceiver<int> in, Sender<int> out) {
    auto v = co_await in.recv();
    if (v)
        (void)co_await out.send(*v * 2);
}

class TaskTest : public RuntimeTest {};

TEST_F(TaskTest, DroppedHandleLeavesTaskRunning) {
    auto [otx, orx] = oneshot<int>();
    auto [tx, rx] = channel<int>(1);
    spawn(ex(), relay_once(std::move(orx), tx));  // handle dropped at once
    ASSERT_TRUE(otx.send(21));
    EXPECT_EQ(run(rx.recv()), std::optional<int>(42));
}

Task<int> answer() {
    co_return 42;
}
Task<int> fail() {
    throw std::runtime_error("boom");
    co_return 0;
}

TEST_F(TaskTest, BlockOnGivesResultOrRethrows) {
    EXPECT_EQ(run(answer()), 42);
    EXPECT_THROW(run(fail()), std::runtime_error);
}

TEST_F(TaskTest, JoinOfFinishedOrEmptyHandleCompletes) {
    auto [tx, rx] = channel<int>(1);
    TaskHandle h = spawn(ex(), relay_once(oneshot<int>().second, tx));  // sender dropped: ends at once
    EXPECT_TRUE(run(joined(h)));
    EXPECT_FALSE(h.is_aborted());
    EXPECT_TRUE(run(joined(TaskHandle{})));
    h.abort();  // no-op once finished
}

Task<void> block_thread_until(Receiver<int> release, Sender<int> done) {
    // Deliberately blocks its OS thread: a task must not share a strand with its parent.
    auto v = release.blocking_recv();
    (void)done.try_send(v.value_or(-1));
    co_return;
}

Task<void> spawn_child_then_release_it(Sender<int> release, Receiver<int> release_rx, Sender<int> done) {
    Executor ex = co_await boost::asio::this_coro::executor;
    spawn(ex, block_thread_until(std::move(release_rx), std::move(done)));
    co_await sleep(1ms);  // would never resume if the child blocked this task's strand
    (void)release.try_send(1);
}

TEST_F(TaskTest, TaskSpawnedFromATaskRunsOnItsOwnStrand) {
    auto [release_tx, release_rx] = channel<int>(1);
    auto [done_tx, done_rx] = channel<int>(1);
    TaskHandle parent = spawn(ex(), spawn_child_then_release_it(release_tx, release_rx, done_tx));
    const bool parent_ended = run(joined(parent));
    (void)release_tx.try_send(2);  // unblocks the child if the parent could not
    EXPECT_TRUE(parent_ended);
    EXPECT_EQ(run(done_rx.recv()), std::optional<int>(1));
}

Task<void> spin_until_set(std::shared_ptr<std::atomic<bool>> flag) {
    while (!flag->load())
        co_await yield_now();
}

Task<void> set_flag(std::shared_ptr<std::atomic<bool>> flag) {
    flag->store(true);
    co_return;
}

TEST(Yield, LetsOtherTasksRunOnASingleThread) {
    Runtime rt(1);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    TaskHandle spinner = spawn(rt.executor(), spin_until_set(flag));
    spawn(rt.executor(), set_flag(flag));
    EXPECT_TRUE(rt.block_on(joined(spinner)));
}

Task<void> hold_both_ends(std::shared_ptr<int> keep, Sender<int> tx, Receiver<int> rx, Sender<int> started) {
    (void)started.try_send(1);
    auto v = co_await rx.recv();  // never comes: the task holds the only sender itself
    (void)v;
}

TEST(RuntimeShutdown, StopAbortsTasksThatWouldWaitForever) {
    std::weak_ptr<int> weak;
    TaskHandle outlives_runtime;
    {
        Runtime rt(2);
        auto keep = std::make_shared<int>(1);
        weak = keep;
        auto [tx, rx] = channel<int>(1);
        auto [stx, srx] = channel<int>(1);
        outlives_runtime = spawn(rt.executor(), hold_both_ends(std::move(keep), std::move(tx), std::move(rx), stx));
        ASSERT_TRUE(rt.block_on(srx.recv()).has_value());
        EXPECT_FALSE(weak.expired());
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(outlives_runtime.is_finished());
    outlives_runtime.abort();  // harmless once the runtime is gone
}

// The name of the calling thread, as the runtime set it.
std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Reports its thread's name when it starts, after a timer, after a datagram
// (an event of the socket's reactor) and after a wake-up from the pool; then
// waits for good.
Task<void> report_threads(Sender<std::string> out, Receiver<int> wake, Receiver<int> never,
                          std::shared_ptr<int> keep) {
    Executor ex = co_await boost::asio::this_coro::executor;
    boost::asio::ip::udp::socket socket(ex, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    (void)out.try_send(std::to_string(socket.local_endpoint().port()));
    (void)out.try_send(thread_name());
    co_await sleep(1ms);
    (void)out.try_send(thread_name());
    std::array<char, 8> room{};
    co_await socket.async_receive(boost::asio::buffer(room), boost::asio::use_awaitable);
    (void)out.try_send(thread_name());
    (void)co_await wake.recv();
    (void)out.try_send(thread_name());
    (void)co_await never.recv();
}

Task<void> send_one(Sender<int> tx) {
    (void)co_await tx.send(1);
}

// A task on the lane runs every stretch on the lane's own thread, whatever
// woke it; the runtime's stop aborts it and releases its frame.
TEST(RuntimeLane, TasksRunOnTheLaneThreadAndStopEndsThem) {
    std::weak_ptr<int> weak;
    std::vector<std::string> seen;
    {
        Runtime rt(2);
        EXPECT_TRUE(rt.lane_executor() == rt.lane_executor());
        EXPECT_FALSE(rt.lane_executor() == rt.executor());
        auto keep = std::make_shared<int>(1);
        weak = keep;
        auto [out_tx, out_rx] = channel<std::string>(8);
        auto [wake_tx, wake_rx] = channel<int>(1);
        auto [never_tx, never_rx] = channel<int>(1);
        (void)spawn(rt.lane_executor(), report_threads(out_tx, wake_rx, never_rx, std::move(keep)));
        const auto port = static_cast<unsigned short>(std::stoi(rt.block_on(out_rx.recv()).value_or("0")));
        seen.push_back(rt.block_on(out_rx.recv()).value_or("closed"));
        seen.push_back(rt.block_on(out_rx.recv()).value_or("closed"));
        boost::asio::io_context plain;
        boost::asio::ip::udp::socket sender(plain, boost::asio::ip::udp::v4());
        sender.send_to(boost::asio::buffer("x", 1), {boost::asio::ip::address_v4::loopback(), port});
        seen.push_back(rt.block_on(out_rx.recv()).value_or("closed"));
        (void)spawn(rt.executor(), send_one(wake_tx));
        seen.push_back(rt.block_on(out_rx.recv()).value_or("closed"));
        EXPECT_FALSE(weak.expired());
    }
    EXPECT_EQ(seen, (std::vector<std::string>(4, "tarnwick-lane")));
    EXPECT_TRUE(weak.expired());
}

// Stands for a library call that a task awaits: aborting the task cancels the
// call, and the library then answers on a thread of its own.
struct CancelOnAbort {
    std::promise<void>* cancelled;
    ~CancelOnAbort() { cancelled->set_value(); }
};

Task<void> await_library_call(Sender<Remote> out, std::promise<void>* cancelled) {
    CancelOnAbort guard{cancelled};
    Executor ex = co_await boost::asio::this_coro::executor;
    (void)out.try_send(remote(ex));
    co_await sleep(std::chrono::hours(1));
}

// A library's callback thread hands its state back through a Remote. The
// runtime's stop waits for callbacks still to come after its abort, so that
// their state is let go on the pool rather than on the library's thread.
TEST(RuntimeShutdown, StopWaitsForCallbacksStillToCome) {
    std::promise<void> cancelled;
    std::promise<std::thread::id> ran_on;
    auto ran_future = ran_on.get_future();
    std::thread library;
    std::thread::id library_id;
    {
        Runtime rt(2);
        auto [tx, rx] = channel<Remote>(1);
        (void)spawn(rt.executor(), await_library_call(std::move(tx), &cancelled));
        Remote held = rt.block_on(rx.recv()).value();
        library = std::thread([&cancelled, &ran_on, remote = std::move(held)]() mutable {
            cancelled.get_future().wait();  // the runtime is stopping
            EXPECT_TRUE(remote.post([&ran_on] { ran_on.set_value(std::this_thread::get_id()); }));
            remote = Remote();
        });
        library_id = library.get_id();
    }
    ASSERT_EQ(ran_future.wait_for(0s), std::future_status::ready);
    const auto pool_thread = ran_future.get();
    EXPECT_NE(pool_thread, library_id);
    EXPECT_NE(pool_thread, std::this_thread::get_id());
    library.join();
}

// Once its execution context is gone, a Remote touches nothing of it: work
// posted then is not run, and is let go on a thread other than the caller's.
TEST(RuntimeShutdown, RemoteOutlivesItsContext) {
    Remote kept;
    {
        boost::asio::io_context io;
        kept = remote(io.get_executor());
    }
    struct Witness {
        std::promise<std::thread::id> destroyed_on;
        ~Witness() { destroyed_on.set_value(std::this_thread::get_id()); }
    };
    auto witness = std::make_unique<Witness>();
    auto destroyed_on = witness->destroyed_on.get_future();
    bool ran = false;
    std::thread::id caller;
    std::thread foreign([&] {
        caller = std::this_thread::get_id();
        EXPECT_FALSE(kept.post([w = std::move(witness), &ran] { ran = true; }));
    });
    foreign.join();
    ASSERT_EQ(destroyed_on.wait_for(10s), std::future_status::ready);
    EXPECT_NE(destroyed_on.get(), caller);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace runtime::test

namespace runtime::test {
namespace {

// A task-bound context: the name current on this thread.
thread_local const char* t_current = nullptr;

struct Named final : TaskLocal {
    explicit Named(const char* n) : name(n) {}
    void* enter() noexcept override {
        return const_cast<char*>(std::exchange(t_current, name));
    }
    void leave(void* previous) noexcept override { t_current = static_cast<const char*>(previous); }
    const char* name;
};

Task<void> note_current(Sender<std::string> out) {
    (void)out.try_send(t_current ? t_current : "none");
    co_return;
}

// Reports the current name before and after each kind of suspension, and what
// a plain task it starts sees.
Task<void> observe(Sender<std::string> out, Receiver<int> in) {
    (void)out.try_send(t_current ? t_current : "none");
    co_await sleep(1ms);
    (void)out.try_send(t_current ? t_current : "none");
    (void)co_await in.recv();
    (void)out.try_send(t_current ? t_current : "none");
    Executor ex = co_await boost::asio::this_coro::executor;
    (void)spawn(ex, note_current(out));
    co_await yield_now();
}

TEST_F(RuntimeTest, TaskLocalIsCurrentAcrossSuspensionsAndNotInherited) {
    auto [out_tx, out_rx] = channel<std::string>(8);
    auto [in_tx, in_rx] = channel<int>(1);
    auto local = std::make_shared<Named>("task");
    TaskHandle h = spawn(ex(), observe(out_tx, in_rx), local);
    (void)in_tx.try_send(1);
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i)
        seen.push_back(run(out_rx.recv()).value_or("closed"));
    EXPECT_EQ(seen, (std::vector<std::string>{"task", "task", "task", "none"}));
    EXPECT_TRUE(run(joined(h)));
    EXPECT_EQ(t_current, nullptr);
}

}  // namespace
}  // namespace runtime::test
