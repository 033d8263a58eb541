// Task and thread start wrappers.
#include "crash_report/crash_report.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

namespace crash_report {
namespace {

runtime::Task<void> wait_then_report(runtime::Receiver<int> in, runtime::Sender<int> out) {
    auto v = co_await in.recv();
    if (v)
        (void)out.try_send(*v + 1);
}

TEST(SpawnWithHub, RunsTheTaskAndItsHandleAborts) {
    runtime::Runtime rt(2);
    auto [in_tx, in_rx] = runtime::channel<int>(1);
    auto [out_tx, out_rx] = runtime::channel<int>(1);
    auto done = spawn_with_hub(rt.executor(), wait_then_report(in_rx, out_tx));
    ASSERT_TRUE(in_tx.try_send(1).has_value());
    EXPECT_EQ(rt.block_on(out_rx.recv()), std::optional<int>(2));

    // in_tx is still alive and sends nothing more, so this task has no value to receive and stays
    // unfinished until the abort. join has to return for a stopped task too.
    auto waiting = spawn_with_hub(rt.executor(), wait_then_report(in_rx, out_tx));
    waiting.abort();
    rt.block_on(waiting.join());
    EXPECT_TRUE(waiting.is_aborted());
}

// Linux allows a thread name 15 characters plus the terminating zero, and pthread_setname_np
// refuses a longer one instead of cutting it. The 15-character case must pass unchanged; the
// 25-character one keeps its first 15.
TEST(SpawnWithName, NamesTheThreadCutTo15Characters) {
    const std::pair<std::string, std::string> cases[] = {
        {"tap-read", "tap-read"},
        {"exactly-15-char", "exactly-15-char"},
        {"a-much-longer-thread-name", "a-much-longer-t"},
    };
    for (const auto& [name, want] : cases) {
        std::string seen;
        std::thread t = thread::spawn_with_name(name, [&seen] {
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            seen = buf;
        });
        t.join();
        EXPECT_EQ(seen, want);
    }
}

}  // namespace
}  // namespace crash_report

// Hubs bound to tasks and threads.
#include "crash_report/client.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

namespace crash_report {
namespace {

// One in-memory client on the main hub for the whole program.
std::shared_ptr<MemoryTransport> memory() {
    // The initialiser runs on the first call, so later callers share that transport and its
    // documents pile up from test to test.
    static const std::shared_ptr<MemoryTransport> transport = [] {
        auto t = std::make_shared<MemoryTransport>();
        setup::init_with(Options{}, t);
        return t;
    }();
    return transport;
}

Breadcrumb crumb(std::string message) {
    return Breadcrumb{std::chrono::system_clock::now(), Level::Info, "test", std::move(message)};
}

Event error_event(std::string message) {
    return Event{std::chrono::system_clock::now(), Level::Error, "test", std::move(message), ""};
}

// Leaves a breadcrumb before the suspension and reports after it, possibly on another pool thread,
// so current_hub() must give the same hub both times. `done` is signalled after the capture, so
// the report exists once the test receives it.
runtime::Task<void> report_from_task(runtime::Receiver<int> go, runtime::Sender<int> done) {
    current_hub().add_breadcrumb(crumb("inside the task"));
    (void)co_await go.recv();  // the main scope changes meanwhile
    current_hub().capture_event(error_event("task failed"));
    (void)done.try_send(1);
}

// Takes the newest document, since the shared transport still holds those of earlier tests. The
// result is null when there are none.
nlohmann::json last_report(const MemoryTransport& t) {
    auto docs = t.documents();
    return docs.empty() ? nlohmann::json() : nlohmann::json::parse(docs.back());
}

TEST(SpawnWithHub, TaskReportsCarryTheMainScopeOfItsStartAndKeepItsBreadcrumbs) {
    auto transport = memory();
    // The main hub is shared by the whole program, so breadcrumbs left by other tests are cleared
    // first.
    main_hub().configure_scope([](Scope& s) {
        s.contexts["Identity"] = {{"client_id", "00aabbcc01"}};
        s.breadcrumbs.clear();
    });
    runtime::Runtime rt(2);
    auto [go_tx, go_rx] = runtime::channel<int>(1);
    auto [done_tx, done_rx] = runtime::channel<int>(1);
    {
        // Dropping the handle leaves the task running.
        (void)spawn_with_hub(rt.executor(), report_from_task(go_rx, done_tx));
    }
    // Runs after the spawn and before the go signal. The report must still carry 00aabbcc01, so
    // the scope has to be copied by the time spawn_with_hub returns, not when the task first runs
    // or reports.
    main_hub().configure_scope([](Scope& s) { s.contexts["Identity"] = {{"client_id", "ffffffffff"}}; });
    ASSERT_TRUE(go_tx.try_send(1).has_value());
    ASSERT_EQ(rt.block_on(done_rx.recv()), std::optional<int>(1));

    const auto report = last_report(*transport);
    EXPECT_EQ(report["message"], "task failed");
    EXPECT_EQ(report["contexts"]["Identity"]["client_id"], "00aabbcc01");
    ASSERT_EQ(report["breadcrumbs"].size(), 1u);
    EXPECT_EQ(report["breadcrumbs"][0]["message"], "inside the task");
    EXPECT_TRUE(main_hub().scope().breadcrumbs.empty());
}

// Two jobs run inline one after the other, each with its hub across a suspension.
runtime::Task<void> jobs_in_slot(std::shared_ptr<HubSlot> slot, std::shared_ptr<Hub> a, std::shared_ptr<Hub> b,
                                 runtime::Receiver<int> go, std::vector<const Hub*>* seen) {
    const std::shared_ptr<Hub> hubs[] = {a, b};
    for (const auto& hub : hubs) {
        // A set made while the task runs takes effect at once, which the push before the
        // suspension checks; the push after it checks that the hub follows the task to whichever
        // thread resumes it.
        slot->set(hub);
        seen->push_back(&current_hub());
        (void)co_await go.recv();  // resumes on any pool thread
        seen->push_back(&current_hub());
        slot->set(nullptr);
    }
    // Emptied: the thread's own hub again, neither job's.
    const Hub* now = &current_hub();
    // Null stands for neither job's hub; one left behind by the slot shows up as itself.
    seen->push_back(now == a.get() || now == b.get() ? now : nullptr);
}

TEST(HubSlot, EachJobRunsWithTheHubSetForItAcrossSuspensions) {
    runtime::Runtime rt(2);
    auto slot = std::make_shared<HubSlot>();
    auto a = new_from_main();
    auto b = new_from_main();
    auto [go_tx, go_rx] = runtime::channel<int>(2);
    std::vector<const Hub*> seen;
    auto task = runtime::spawn(rt.executor(), jobs_in_slot(slot, a, b, go_rx, &seen), slot);
    ASSERT_TRUE(go_tx.try_send(1).has_value());
    ASSERT_TRUE(go_tx.try_send(2).has_value());
    rt.block_on(task.join());
    const std::vector<const Hub*> want{a.get(), a.get(), b.get(), b.get(), nullptr};
    EXPECT_EQ(seen, want);
    // The caller's thread never saw the task's hubs.
    EXPECT_NE(&current_hub(), a.get());
    EXPECT_NE(&current_hub(), b.get());
}

TEST(SpawnWithName, ThreadRunsWithAHubOfItsOwn) {
    auto transport = memory();
    main_hub().configure_scope([](Scope& s) {
        s.user = User{"7"};
        s.breadcrumbs.clear();
    });
    // Kept for comparing the address: the thread's hub may be gone after the join.
    Hub* seen = nullptr;
    auto t = thread::try_spawn_with_name("tap-read", [&seen] {
        seen = &current_hub();
        current_hub().add_breadcrumb(crumb("in the thread"));
        current_hub().capture_event(error_event("thread failed"));
    });
    ASSERT_TRUE(t.has_value());
    t->join();
    EXPECT_NE(seen, &main_hub());
    EXPECT_EQ(last_report(*transport)["user"]["id"], "7");
    EXPECT_TRUE(main_hub().scope().breadcrumbs.empty());
    EXPECT_EQ(&current_hub(), &main_hub());  // the test's main thread
}

// Exits with 0 for the expected refusal, 1 when the thread started or failed in another way, 2
// when the set-up failed. The user has to change because Linux does not hold root to this limit.
// The group is changed before the user, since giving up root also takes away the right to change
// it.
[[noreturn]] void spawn_without_room() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        std::_Exit(2);
    auto t = thread::try_spawn_with_name("refused", [] {});
    std::_Exit(!t && t.error().code == std::errc::resource_unavailable_try_again ? 0 : 1);
}

TEST(SpawnWithName, ARefusedThreadIsAnErrorValue) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to change to a user whose process limit is 0";
    // In a child: a user with no room for another thread.
    EXPECT_EXIT(spawn_without_room(), ::testing::ExitedWithCode(0), "");
}

// Numbers 0 to 149 go in; dropping the oldest 50 leaves 50 to 149. The hub has no client, which
// collecting breadcrumbs does not need.
TEST(Hub, BreadcrumbsKeepTheLatest100) {
    Hub hub;
    for (int i = 0; i < 150; ++i)
        hub.add_breadcrumb(crumb(std::to_string(i)));
    const Scope s = hub.scope();
    ASSERT_EQ(s.breadcrumbs.size(), kMaxBreadcrumbs);
    EXPECT_EQ(s.breadcrumbs.front().message, "50");
    EXPECT_EQ(s.breadcrumbs.back().message, "149");
}

}  // namespace
}  // namespace crash_report
