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

    auto waiting = spawn_with_hub(rt.executor(), wait_then_report(in_rx, out_tx));
    waiting.abort();
    rt.block_on(waiting.join());
    EXPECT_TRUE(waiting.is_aborted());
}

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
