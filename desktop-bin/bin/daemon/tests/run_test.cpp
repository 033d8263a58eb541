// The start-up's pieces on a Daemon over stand-in host programs: the programs
// the daemon runs never see the service manager's socket; the automatic login
// from the login record and its failures; auto connect without a login.
#include "tarnwick_daemon/run.hpp"

#include "logger/logger.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace {

using tarnwick::Daemon;
using tarnwick::DaemonError;

// Each test gets a fresh temporary tree, a runtime and options that lead the daemon to the script
// in that tree, so no test touches the host's packet filter or another test's files.
class DaemonStartup : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tw-startup-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dirs_ = dir::Dir(root_ / "lib", root_ / "log", root_ / "cache");
        dirs_.try_create();
        // Stands in for nft: notes its environment and succeeds.
        const auto nft = root_ / "nft";
        // The shell replaces $$ with its process id, so each run writes its own env.<pid> file and
        // runs can be counted as files. The temporary stream closes at the end of the statement,
        // which matters because Linux refuses to execute a file that is still open for writing.
        std::ofstream(nft) << "#!/bin/sh\nenv > \"" << (root_ / "env").string() << ".$$\"\nexit 0\n";
        ::chmod(nft.c_str(), 0755);
        options_.programs.nft = nft.string();
        // This path is never created, which leaves the script above as the only one of the two
        // programs that can run.
        options_.programs.iptables = (root_ / "absent").string();
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Returns null after recording a failure, because ASSERT macros cannot be used in a function
    // that returns a value. Callers must therefore assert that the result is not null before using
    // it.
    std::shared_ptr<Daemon> make_daemon() {
        auto d = Daemon::new_(dirs_, options_);
        EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().to_string());
        return d ? *d : nullptr;
    }

    runtime::Runtime rt_{2};
    std::filesystem::path root_;
    dir::Dir dirs_;
    tarnwick::DaemonOptions options_;
};

TEST_F(DaemonStartup, ProgramsRunWithoutTheNotifySocket) {
    ::setenv("NOTIFY_SOCKET", "/tmp/tw-not-a-manager", 1);
    // The variable is set only while the daemon is constructed, and cleared before the first
    // assertion, so that an early return cannot leak it into later tests in this process.
    auto daemon = make_daemon();
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_NE(daemon, nullptr);
    int runs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
        // root_ also holds the script and the daemon's directories; only the dumps carry this
        // prefix.
        if (!entry.path().filename().string().starts_with("env."))
            continue;
        ++runs;
        std::ifstream in(entry.path());
        const std::string env((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(env.find("NOTIFY_SOCKET"), std::string::npos) << env;
        // An empty dump would pass the check above without proving anything; finding PATH shows
        // that the environment was really written.
        EXPECT_NE(env.find("PATH="), std::string::npos) << env;
    }
    EXPECT_GE(runs, 2) << "the backend probe and its set-up";
}

TEST_F(DaemonStartup, LoginRecordFailuresComeBeforeAnyLogin) {
    auto daemon = make_daemon();
    ASSERT_NE(daemon, nullptr);
    const auto record = dirs_.data_dir() / "auth.token";
    struct Row {
        const char* label;
        std::optional<std::string> text;  // nullopt: no record
        DaemonError::Kind kind;
        std::string message;  // display text, or empty to skip
    };
    // The last row is 2^64, one more than a 64-bit unsigned integer can hold. The "not JSON" row
    // leaves its message empty, so only its error kind is compared.
    const Row rows[] = {
        {"no record", std::nullopt, DaemonError::Kind::ReadSettings,
         "failed to read settings: No such file or directory (os error 2)"},
        {"not JSON", "{", DaemonError::Kind::JSON, ""},
        {"empty user id", R"({"url":null,"user_id":"","device_token":"t"})", DaemonError::Kind::Other,
         "cannot parse integer from empty string"},
        {"sign only", R"({"url":null,"user_id":"+","device_token":"t"})", DaemonError::Kind::Other,
         "cannot parse integer from empty string"},
        {"negative", R"({"url":null,"user_id":"-1","device_token":"t"})", DaemonError::Kind::Other,
         "invalid digit found in string"},
        {"letters", R"({"url":null,"user_id":"1a","device_token":"t"})", DaemonError::Kind::Other,
         "invalid digit found in string"},
        {"blank", R"({"url":null,"user_id":" 1","device_token":"t"})", DaemonError::Kind::Other,
         "invalid digit found in string"},
        {"too large", R"({"url":null,"user_id":"18446744073709551616","device_token":"t"})",
         DaemonError::Kind::Other, "number too large to fit in target type"},
    };
    for (const auto& row : rows) {
        // Clears the previous row's record, so that a row without text really finds no file.
        // Removing a missing file is not an error, which covers the first pass.
        std::filesystem::remove(record);
        if (row.text)
            std::ofstream(record) << *row.text;
        auto r = rt_.block_on(daemon->try_login());
        ASSERT_FALSE(r.has_value()) << row.label;
        EXPECT_EQ(r.error().kind(), row.kind) << row.label << ": " << r.error().debug();
        if (!row.message.empty()) {
            EXPECT_EQ(r.error().to_string(), row.message) << row.label;
        }
    }
}

TEST_F(DaemonStartup, AutoConnectWithoutRecordOrTokenStaysLoggedOut) {
    auto daemon = make_daemon();
    ASSERT_NE(daemon, nullptr);
    tarnwick::config::StartConfig config = tarnwick::config::StartConfig::default_config();
    // Gives auto connect a network to join, so that the missing login is what holds it back. The
    // default configuration has no token to fall back on.
    config.server.networks.push_back(*tarnwick_protocol::NetId::from_str("0a0b0c0d"));
    tarnwick::daemon::Settings settings;
    settings.auto_connect = true;
    logger::Capture cap;
    auto r = rt_.block_on(tarnwick::daemon::try_auto_connect(daemon, config, settings));
    // The failed login is logged as a warning and not returned. The streamed text is evaluated
    // only when the check fails, so error() is not called on a success value.
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(cap.contains("WARN tarnwick::daemon: auto login failed, fallback to default state error=\"ReadSettings("))
        << (cap.lines().empty() ? "" : cap.lines().back());
    EXPECT_FALSE(cap.contains("auto connect failed"));
    EXPECT_FALSE(rt_.block_on(daemon->stop_request_allowed()));
    // The orderly stop of a daemon that is not logged in touches nothing.
    std::ofstream(dirs_.data_dir() / "settings.json") << "{}";
    EXPECT_TRUE(rt_.block_on(daemon->stop_for_exit()).has_value());
    EXPECT_TRUE(std::filesystem::exists(dirs_.data_dir() / "settings.json"));
}

// A data directory that another account can write is refused before the
// daemon reads anything from it or runs anything (no netfilter probe).
TEST_F(DaemonStartup, RefusesAServiceDirectoryOthersCanWrite) {
    // chmod ignores the umask, so the mode is exactly 0777, as the expected message requires.
    ASSERT_EQ(::chmod(dirs_.data_dir().c_str(), 0777), 0);
    tarnwick::daemon::RunOptions run;
    run.dirs = dirs_;
    run.daemon = options_;
    // Nothing has created this directory yet; its absence at the end shows that the refusal came
    // before the socket was set up.
    run.socket.dir = root_ / "run";
    run.socket.socket = root_ / "run" / "tarnwick.sock";
    auto r = rt_.block_on(tarnwick::daemon::run_daemon(tarnwick::config::StartConfig::default_config(), run));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "unsafe directory " + dirs_.data_dir().string());
    ASSERT_TRUE(r.error().source().has_value());
    // The outer error names the directory, while the reason with the mode sits one level down, in
    // its source.
    EXPECT_EQ(r.error().source()->causes().front(),
              dirs_.data_dir().string() + " is writable by others (mode 777)");
    for (const auto& entry : std::filesystem::directory_iterator(root_))
        EXPECT_FALSE(entry.path().filename().string().starts_with("env.")) << "nothing ran";
    EXPECT_FALSE(std::filesystem::exists(root_ / "run"));
}

}  // namespace
