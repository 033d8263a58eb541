#include "tarnwick_daemon/entry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using tarnwick::DaemonError;
using tarnwick::error::SourceError;
using tarnwick_daemon::DaemonArgs;

struct Parsed {
    std::variant<DaemonArgs, int> result;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/tarnwick-daemon");
    std::ostringstream out;
    std::ostringstream err;
    auto r = tarnwick_daemon::parse_args(args, out, err);
    return {r, out.str(), err.str()};
}

TEST(DaemonArgs, ConfigPathFromEitherFormOrTheDefault) {
    struct Row {
        const char* label;
        std::vector<std::string> args;
        std::string path;
    };
    const Row rows[] = {
        {"none", {}, "/etc/tarnwick/config.toml"},
        {"short", {"-c", "/tmp/a.toml"}, "/tmp/a.toml"},
        {"long", {"--config", "/tmp/b.toml"}, "/tmp/b.toml"},
        {"long with =", {"--config=/tmp/c.toml"}, "/tmp/c.toml"},
    };
    for (const auto& row : rows) {
        auto p = parse(row.args);
        ASSERT_TRUE(std::holds_alternative<DaemonArgs>(p.result)) << row.label << ": " << p.err;
        EXPECT_EQ(std::get<DaemonArgs>(p.result).config_path(), row.path) << row.label;
        EXPECT_EQ(p.out, "") << row.label;
    }
}

TEST(DaemonArgs, HelpAndVersionsPrintAndEndWithZero) {
    auto help = parse({"--help"});
    ASSERT_EQ(std::get<int>(help.result), 0);
    EXPECT_NE(help.out.find("Usage: tarnwick-daemon [OPTIONS]"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("-c,--config CONFIG"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("-V"), std::string::npos) << help.out;
    EXPECT_EQ(parse({"-h"}).out, help.out);

    auto v = parse({"-V"});
    ASSERT_EQ(std::get<int>(v.result), 0);
    EXPECT_EQ(v.out, "tarnwick 0.5.0-dev\n");

    auto lv = parse({"--version"});
    ASSERT_EQ(std::get<int>(lv.result), 0);
    EXPECT_EQ(lv.out, "tarnwick " + tarnwick::long_version() + "\n");
    EXPECT_TRUE(lv.out.starts_with("tarnwick \nVersion: 0.5.0-dev\nBuild Timestamp: ")) << lv.out;
}

TEST(DaemonArgs, UsageErrorsEndWithTwo) {
    const std::vector<std::vector<std::string>> rows = {
        {"--bogus"}, {"-c"}, {"extra"}, {"-c", "a", "-c", "b"}, {"-x", "1"},
    };
    for (const auto& args : rows) {
        auto p = parse(args);
        ASSERT_TRUE(std::holds_alternative<int>(p.result)) << args.front();
        EXPECT_EQ(std::get<int>(p.result), 2) << args.front();
        EXPECT_TRUE(p.err.starts_with("error: ")) << p.err;
        EXPECT_NE(p.err.find("Usage: tarnwick-daemon [OPTIONS]"), std::string::npos) << p.err;
        EXPECT_EQ(p.out, "");
    }
}

TEST(DaemonReport, MessageAndCauses) {
    EXPECT_EQ(tarnwick_daemon::report(SourceError("already started")), "Error: already started\n");
    EXPECT_EQ(tarnwick_daemon::report(SourceError("no home", SourceError("no directory"))),
              "Error: no home\n\nCaused by:\n    no directory\n");
    EXPECT_EQ(tarnwick_daemon::report(
                  SourceError("parse config error: /c", SourceError("line one\nline two", SourceError("inner")))),
              "Error: parse config error: /c\n\nCaused by:\n    0: line one\n       line two\n    1: inner\n");
}

TEST(DaemonReport, DaemonErrorsAsFailures) {
    struct Row {
        const char* label;
        DaemonError error;
        std::string report;
    };
    const Row rows[] = {
        {"no source", DaemonError::not_login(), "Error: not login\n"},
        {"io source", DaemonError::read_settings(std::error_code(ENOENT, std::system_category())),
         "Error: failed to read settings: No such file or directory (os error 2)\n\nCaused by:\n"
         "    No such file or directory (os error 2)\n"},
        {"other keeps its own text once",
         DaemonError::other(SourceError("no home", SourceError("no directory"))),
         "Error: no home\n\nCaused by:\n    no directory\n"},
        {"netfilter", DaemonError::netfilter(SourceError("netfilter not supported, maybe missing nft or iptables")),
         "Error: netfilter not supported, maybe missing nft or iptables\n"},
        {"fixed text with source", DaemonError::config(SourceError("transport error")),
         "Error: platform config error\n\nCaused by:\n    transport error\n"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(tarnwick_daemon::report(tarnwick_daemon::failure(row.error)), row.report) << row.label;
}

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tw-entry-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return dir_ / name;
    }
    std::filesystem::path dir_;
};

TEST_F(ConfigFile, MissingGivesTheDefaults) {
    auto c = tarnwick_daemon::load_config(dir_ / "absent.toml");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(*c, tarnwick::config::StartConfig::default_config());
}

TEST_F(ConfigFile, ReadAndParseFailures) {
    struct Row {
        const char* label;
        std::filesystem::path path;
        std::string message;
        std::string cause_part;
    };
    const Row rows[] = {
        {"directory", dir_, "read config error: " + dir_.string(), "Is a directory (os error 21)"},
        {"not UTF-8", write("bad.toml", "[server]\nurl = \"\xff\"\n"), "read config error: " + (dir_ / "bad.toml").string(),
         "stream did not contain valid UTF-8"},
        {"empty", write("empty.toml", ""), "parse config error: " + (dir_ / "empty.toml").string(),
         "missing field `server`"},
        {"bad network id", write("net.toml", "[server]\nurl = \"https://x\"\nuser_id = 1\nnetworks = [\"0a0b0c0\"]\n"),
         "parse config error: " + (dir_ / "net.toml").string(), "server.networks"},
    };
    for (const auto& row : rows) {
        auto c = tarnwick_daemon::load_config(row.path);
        ASSERT_FALSE(c.has_value()) << row.label;
        EXPECT_EQ(c.error().to_string(), row.message) << row.label;
        ASSERT_EQ(c.error().causes().size(), 1u) << row.label;
        EXPECT_NE(c.error().causes().front().find(row.cause_part), std::string::npos)
            << row.label << ": " << c.error().causes().front();
    }
}

TEST_F(ConfigFile, ValidFileIsRead) {
    auto c = tarnwick_daemon::load_config(
        write("ok.toml", "[server]\nurl = \"https://cp.example\"\nuser_id = 7\nnetworks = [\"0a0b0c0d\"]\n"));
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    EXPECT_EQ(c->server.url, "https://cp.example");
    EXPECT_EQ(c->server.user_id, 7u);
    ASSERT_EQ(c->server.networks.size(), 1u);
    EXPECT_EQ(c->server.networks.front().to_string(), "0a0b0c0d");
}

}  // namespace

// The configuration's URL and key drive a login as root: a file that another
// account owns or may write is refused, whatever link leads to it.
TEST_F(ConfigFile, FileOthersCanChangeIsRefused) {
    const std::string text = "[server]\nurl = \"https://cp.example\"\nuser_id = 7\nnetworks = []\n";
    // "Another account": 65534 when root can give the file away, else the
    // test's own account, for a daemon that runs as someone else.
    const uid_t me = ::geteuid();
    const uid_t daemon_uid = me == 0 ? 0 : me + 1;
    const uid_t stranger = me == 0 ? 65534 : me;
    struct Row {
        const char* label;
        bool foreign;  // owned by `stranger`
        mode_t mode;
        bool through_link;
        std::string reason;  // after the path; empty: accepted
    };
    const Row rows[] = {
        {"own 0644", false, 0644, false, ""},
        {"own 0600", false, 0600, false, ""},
        {"own, through a link", false, 0644, true, ""},
        {"group may write", false, 0664, false, " is writable by others (mode 664)"},
        {"others may write", false, 0646, false, " is writable by others (mode 646)"},
        {"another account's", true, 0644, false, " is owned by uid " + std::to_string(stranger)},
        {"another account's 0666", true, 0666, false, " is owned by uid " + std::to_string(stranger)},
        {"another account's, through a link", true, 0644, true, " is owned by uid " + std::to_string(stranger)},
    };
    for (const auto& row : rows) {
        const auto file = write("c.toml", text);
        ASSERT_EQ(::chmod(file.c_str(), row.mode), 0) << row.label;
        if (row.foreign && me == 0) {
            ASSERT_EQ(::chown(file.c_str(), stranger, stranger), 0) << row.label;
        }
        const auto own = row.foreign || me == 0 ? daemon_uid : me;
        std::filesystem::path path = file;
        if (row.through_link) {
            path = dir_ / "link.toml";
            std::filesystem::remove(path);
            std::filesystem::create_symlink(file, path);
        }
        auto c = tarnwick_daemon::load_config(path, own);
        if (row.reason.empty()) {
            ASSERT_TRUE(c.has_value()) << row.label << ": " << c.error().to_string();
            EXPECT_EQ(c->server.user_id, 7u) << row.label;
        } else {
            ASSERT_FALSE(c.has_value()) << row.label;
            EXPECT_EQ(c.error().to_string(), "unsafe config file " + path.string()) << row.label;
            EXPECT_EQ(c.error().causes(), std::vector<std::string>{path.string() + row.reason}) << row.label;
        }
        std::filesystem::remove(file);
    }
}
