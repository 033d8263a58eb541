// Reports of failures that end a task or the process: an exception escaping a
// task, a terminate, and a fatal signal reported at the next start.
#include "crash_report/client.hpp"
#include "crash_report/crash_report.hpp"
#include "crash_report/fatal.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace crash_report {
namespace {

namespace fs = std::filesystem;

struct TempFile {
    TempFile() {
        char tmpl[] = "/tmp/tw-fatal-XXXXXX";
        dir = ::mkdtemp(tmpl);
        path = dir / "pending";
    }
    ~TempFile() { fs::remove_all(dir); }
    std::string text() const {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir;
    fs::path path;
};

// Keeps documents in a file, so that a dying child's report can be read.
class FileTransport final : public Transport {
public:
    explicit FileTransport(fs::path path) : path_(std::move(path)) {}
    void send(std::string document) override { std::ofstream(path_, std::ios::app) << document << "\n"; }

private:
    fs::path path_;
};

std::shared_ptr<MemoryTransport> memory_client() {
    auto memory = std::make_shared<MemoryTransport>();
    setup::init_with(Options{}, memory);
    return memory;
}

runtime::Task<void> throws() {
    co_await runtime::yield_now();
    throw std::runtime_error("boom in a task");
}

runtime::Task<void> waits(runtime::Receiver<int> in) {
    (void)co_await in.recv();
}

TEST(Fatal, AnExceptionEscapingATaskIsReportedAndAnAbortIsNot) {
    auto memory = memory_client();
    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::channel<int>(1);
    auto waiting = spawn_with_hub(rt.executor(), waits(rx));
    waiting.abort();
    rt.block_on(waiting.join());
    ASSERT_TRUE(waiting.is_aborted());
    // The throwing task comes after the abort: once its report is there, an
    // abort report would be there too.
    auto failing = spawn_with_hub(rt.executor(), throws());
    rt.block_on(failing.join());
    const auto docs = memory->documents();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_NE(docs[0].find(R"("message":"task ended with an exception")"), std::string::npos) << docs[0];
    EXPECT_NE(docs[0].find("boom in a task"), std::string::npos) << docs[0];
    setup::init_with(Options{}, nullptr);
}

runtime::Task<void> races(runtime::Receiver<int> in) {
    using namespace runtime::operators;
    auto race = in.recv() || runtime::sleep(std::chrono::minutes(10));
    (void)co_await std::move(race);
}

runtime::Task<void> races_in_a_race(runtime::Receiver<int> in) {
    using namespace runtime::operators;
    auto race = races(std::move(in)) || runtime::sleep(std::chrono::minutes(10));
    (void)co_await std::move(race);
}

// A stopped task ends however it was waiting, inside races too (whose branches
// all end cancelled: Asio's multiple_exceptions); none of that is a failure to
// report, while a task that throws is reported under its name.
TEST(Fatal, TasksStoppedWhileRacingAreNotReportedAndAFailureNamesItsTask) {
    auto memory = memory_client();
    runtime::Runtime rt(2);
    using Body = runtime::Task<void> (*)(runtime::Receiver<int>);
    const std::vector<std::pair<const char*, Body>> stopped = {
        {"a plain wait", &waits}, {"a race", &races}, {"a race inside a race", &races_in_a_race}};
    for (const auto& [label, body] : stopped) {
        auto [tx, rx] = runtime::channel<int>(1);
        auto task = spawn_with_hub(rt.executor(), body(rx), label);
        // Let it reach its wait before it is stopped.
        rt.block_on(runtime::sleep(std::chrono::milliseconds(20)));
        task.abort();
        rt.block_on(task.join());
        EXPECT_TRUE(task.is_aborted()) << label;
    }
    // Reports go in order: once the failure's is there, any of the above would be too.
    auto failing = spawn_with_hub(rt.executor(), throws(), "key upload");
    rt.block_on(failing.join());
    const auto docs = memory->documents();
    ASSERT_EQ(docs.size(), 1u) << docs.front();
    EXPECT_NE(docs[0].find(R"(task=\"key upload\")"), std::string::npos) << docs[0];
    EXPECT_NE(docs[0].find("boom in a task"), std::string::npos) << docs[0];
    setup::init_with(Options{}, nullptr);
}

TEST(Fatal, TerminateSendsAReportBeforeTheProcessEnds) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps the parent's paths
    TempFile sent;
    EXPECT_EXIT(
        {
            setup::init_with(Options{}, std::make_shared<FileTransport>(sent.path));
            fatal::install_terminate_handler();
            std::thread([] { throw std::runtime_error("boom in a thread"); }).join();
        },
        ::testing::KilledBySignal(SIGABRT), "boom in a thread");
    const std::string text = sent.text();
    EXPECT_NE(text.find("terminate called after an exception: boom in a thread"), std::string::npos) << text;
}

// Our handler hands the signal on to the action it found: the default one ends
// the process by that signal, while a sanitizer's (SIGSEGV, SIGFPE) reports the
// fault and ends it its own way.
std::function<bool(int)> ends_by(int signal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (signal == SIGSEGV || signal == SIGFPE)
        return [](int status) { return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 3); };
#endif
    return ::testing::KilledBySignal(signal);
}

TEST(Fatal, AFatalSignalLeavesALineThatTheNextStartReports) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps the parent's paths
    const std::pair<int, const char*> cases[] = {{SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"}};
    for (const auto& [signal, name] : cases) {
        TempFile pending;
        EXPECT_EXIT(
            {
                if (fatal::install_signal_handlers(pending.path))
                    ::raise(signal);
                std::_Exit(3);
            },
            ends_by(signal), "")
            << name;
        EXPECT_TRUE(pending.text().starts_with("signal=" + std::to_string(signal) + " time=")) << pending.text();

        auto memory = memory_client();
        fatal::report_pending(pending.path);
        const auto docs = memory->documents();
        ASSERT_EQ(docs.size(), 1u) << name;
        EXPECT_NE(docs[0].find(std::string("previous run ended by ") + name), std::string::npos) << docs[0];
        EXPECT_EQ(pending.text(), "") << "sent once";
        fatal::report_pending(pending.path);
        EXPECT_EQ(memory->documents().size(), 1u) << name;
    }
    setup::init_with(Options{}, nullptr);
}

// Only a regular file serves as the pending file. A link planted there is not
// followed (its target is neither reported nor emptied), and a FIFO holds up
// neither the report nor the handlers' set-up (a bounded child: the alarm ends
// one that waits).
TEST(Fatal, APendingFileThatIsALinkOrAFifoIsLeftAlone) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps the parent's paths
    TempFile pending;
    const fs::path target = pending.dir / "target";
    std::ofstream(target) << "signal=11 time=1\n";
    fs::create_symlink(target, pending.path);
    auto memory = memory_client();
    fatal::report_pending(pending.path);
    EXPECT_TRUE(memory->documents().empty());
    std::ifstream in(target);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), "signal=11 time=1\n");
    EXPECT_FALSE(fatal::install_signal_handlers(pending.path).has_value());
    setup::init_with(Options{}, nullptr);

    fs::remove(pending.path);
    ASSERT_EQ(::mkfifo(pending.path.c_str(), 0600), 0);
    EXPECT_EXIT(
        {
            ::alarm(10);
            fatal::report_pending(pending.path);
            std::_Exit(fatal::install_signal_handlers(pending.path).has_value() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace crash_report
