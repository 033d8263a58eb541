/*
 * Checks what the daemon does before it runs: turning the command line into arguments or an exit
 * status, turning an error into the text shown to the user, and loading the configuration file.
 * The command-line tests go through one helper that captures both output streams, so they can
 * compare text and status without starting a process. The report tests compare whole strings,
 * since the layout of the cause list is part of what is checked. The configuration tests share a
 * fixture whose temporary folder is made before each test and removed after it, and they write
 * real files there because ownership, modes and links matter to the result.
 */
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
    // Holds the arguments when the daemon should go on, or the exit status when the command line
    // already settles the run: 0 after help or a version, 2 after a usage error.
    std::variant<DaemonArgs, int> result;
    std::string out;
    std::string err;
};

// Puts a program path in front, as in a real argv, so a row lists just what follows the program
// name. The streams are local to the call, so text from one parse cannot show up in the next.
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
    // Both spellings of the help option must give the same text, so the checks on the long form
    // cover the short one.
    EXPECT_EQ(parse({"-h"}).out, help.out);

    auto v = parse({"-V"});
    ASSERT_EQ(std::get<int>(v.result), 0);
    EXPECT_EQ(v.out, "tarnwick 0.5.0-dev\n");

    auto lv = parse({"--version"});
    ASSERT_EQ(std::get<int>(lv.result), 0);
    EXPECT_EQ(lv.out, "tarnwick " + tarnwick::long_version() + "\n");
    // The long version text itself begins with a line break, which is why the first line is
    // "tarnwick" with a trailing space and the details start on the second.
    EXPECT_TRUE(lv.out.starts_with("tarnwick \nVersion: 0.5.0-dev\nBuild Timestamp: ")) << lv.out;
}

TEST(DaemonArgs, UsageErrorsEndWithTwo) {
    // In order: an unknown long option, an option without its value, a stray positional argument,
    // the same option given twice, and an unknown short option. Repeating -c is an error; the last
    // value does not win.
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

// A single cause is printed without a number. With two or more the causes are numbered from 0, and
// a further line of the same cause is indented by seven spaces, the width of "    0: ", so that it
// lines up with the text above it.
TEST(DaemonReport, MessageAndCauses) {
    EXPECT_EQ(tarnwick_daemon::report(SourceError("already started")), "Error: already started\n");
    EXPECT_EQ(tarnwick_daemon::report(SourceError("no home", SourceError("no directory"))),
              "Error: no home\n\nCaused by:\n    no directory\n");
    EXPECT_EQ(tarnwick_daemon::report(
                  SourceError("parse config error: /c", SourceError("line one\nline two", SourceError("inner")))),
              "Error: parse config error: /c\n\nCaused by:\n    0: line one\n       line two\n    1: inner\n");
}

// Each error goes through failure() and then report(), so the rows fix which errors bring a cause
// list. The io error shows its source both in the message and as the cause, while a wrapped error
// uses its source's text as the message and lists only what lies beneath it.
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
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/tw-entry-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The stream is a temporary that is destroyed at the end of its statement, so the text is
    // flushed and the file closed before the path is returned and loaded.
    std::filesystem::path write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return dir_ / name;
    }
    std::filesystem::path dir_;
};

// An absent file is not an error: the result equals the built-in default configuration.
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
    // The write() calls run while this table is built, so all the files exist before the loop
    // starts. Bytes that are not UTF-8 (0xff never occurs in it) count as a read failure, while an
    // empty file is read and then fails in parsing. The last id has seven digits, where the one in
    // the valid file below has eight.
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
        // Fatal, because the next check calls front(), which is undefined on an empty list.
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
// account owns or may write is refused, whatever link leads to it, and so is
// one in a folder that another account owns or may write, or below one.
TEST_F(ConfigFile, FileOthersCanChangeIsRefused) {
    namespace fs = std::filesystem;
    const std::string text = "[server]\nurl = \"https://cp.example\"\nuser_id = 7\nnetworks = []\n";
    // "Another account": 65534 when root can give the file away, else the
    // test's own account, for a daemon that runs as someone else.
    const uid_t me = ::geteuid();
    // Run as uid 1000, the test cannot give files away, so the daemon is taken to be uid 1001 and
    // the test's own files become the foreign ones. Run as root, the daemon is uid 0 and the files
    // really change owner.
    const uid_t daemon_uid = me == 0 ? 0 : me + 1;
    const uid_t stranger = me == 0 ? 65534 : me;
    // The file lies in dir_/above/folder; a link to it beside them, or in a
    // folder that others may write. The reasons name folders as resolved.
    const fs::path above = dir_ / "above";
    const fs::path folder = above / "folder";
    const fs::path file = folder / "c.toml";
    // canonical() needs an existing path, and the folders below are created later, so only the
    // temporary folder is resolved and the names are appended.
    const fs::path real_above = fs::canonical(dir_) / "above";
    const fs::path real_folder = real_above / "folder";
    const fs::path real_loose = fs::canonical(dir_) / "loose";
    enum class Link { None, Beside, InLooseFolder };
    enum class Folder { Own, Foreign, GroupWritable, StickyWorldWritable, AboveOthersWritable };
    struct Row {
        const char* label;
        bool foreign;  // the file is owned by `stranger`
        mode_t mode;
        Link link;
        Folder folder;
        std::string reason;              // the cause after the path loaded; empty: accepted
        std::string folder_reason = {};  // the cause when a folder is at fault
    };
    const std::string by_stranger = " is owned by uid " + std::to_string(stranger);
    // A file's own fault is reported under the path passed in, even when that is a link, and a
    // folder's fault under its resolved path. The foreign 0666 row shows that the owner is
    // reported before the mode. The sticky 01777 folder is accepted although all may write to it.
    const Row rows[] = {
        {"own 0644", false, 0644, Link::None, Folder::Own, ""},
        {"own 0600", false, 0600, Link::None, Folder::Own, ""},
        {"own, through a link", false, 0644, Link::Beside, Folder::Own, ""},
        {"group may write", false, 0664, Link::None, Folder::Own, " is writable by others (mode 664)"},
        {"others may write", false, 0646, Link::None, Folder::Own, " is writable by others (mode 646)"},
        {"another account's", true, 0644, Link::None, Folder::Own, by_stranger},
        {"another account's 0666", true, 0666, Link::None, Folder::Own, by_stranger},
        {"another account's, through a link", true, 0644, Link::Beside, Folder::Own, by_stranger},
        {"in another account's folder", false, 0644, Link::None, Folder::Foreign, "",
         real_folder.string() + by_stranger},
        {"in a folder the group may write", false, 0644, Link::None, Folder::GroupWritable, "",
         real_folder.string() + " is writable by others (mode 775)"},
        {"in a sticky folder all may write", false, 0644, Link::None, Folder::StickyWorldWritable, ""},
        {"below a folder others may write", false, 0644, Link::None, Folder::AboveOthersWritable, "",
         real_above.string() + " is writable by others (mode 757)"},
        {"through a link in a folder others may write", false, 0644, Link::InLooseFolder, Folder::Own, "",
         real_loose.string() + " is writable by others (mode 757)"},
    };
    for (const auto& row : rows) {
        // Only root can give a folder away.
        if (row.folder == Folder::Foreign && me != 0)
            continue;
        fs::create_directories(folder);
        fs::create_directories(dir_ / "loose");
        // The modes are set with chmod because those given at creation are cut down by the umask,
        // which could remove the very write bits a row needs.
        ASSERT_EQ(::chmod(above.c_str(), row.folder == Folder::AboveOthersWritable ? 0757 : 0755), 0);
        const mode_t folder_mode = row.folder == Folder::GroupWritable         ? 0775
                                   : row.folder == Folder::StickyWorldWritable ? 01777
                                                                               : 0755;
        ASSERT_EQ(::chmod(folder.c_str(), folder_mode), 0);
        ASSERT_EQ(::chmod((dir_ / "loose").c_str(), 0757), 0);
        if (row.folder == Folder::Foreign) {
            ASSERT_EQ(::chown(folder.c_str(), stranger, stranger), 0) << row.label;
        }
        std::ofstream(file, std::ios::binary) << text;
        ASSERT_EQ(::chmod(file.c_str(), row.mode), 0) << row.label;
        if (row.foreign && me == 0) {
            ASSERT_EQ(::chown(file.c_str(), stranger, stranger), 0) << row.label;
        }
        // Without root, the foreign rows load as daemon_uid (1001 for a test run as 1000) and the
        // others as the test's own uid. With root it is 0 for every row.
        const auto own = row.foreign || me == 0 ? daemon_uid : me;
        fs::path path = file;
        if (row.link != Link::None) {
            // The link's target lies in a folder with acceptable mode and owner, so in the loose
            // case the folder holding the link is the one at fault.
            path = (row.link == Link::Beside ? dir_ : dir_ / "loose") / "link.toml";
            fs::create_symlink(file, path);
        }
        auto c = tarnwick_daemon::load_config(path, own);
        if (row.reason.empty() && row.folder_reason.empty()) {
            ASSERT_TRUE(c.has_value()) << row.label << ": " << c.error().to_string() << ": "
                                       << ::testing::PrintToString(c.error().causes());
            EXPECT_EQ(c->server.user_id, 7u) << row.label;
        } else {
            ASSERT_FALSE(c.has_value()) << row.label;
            EXPECT_EQ(c.error().to_string(), "unsafe config file " + path.string()) << row.label;
            const std::string cause = row.reason.empty() ? row.folder_reason : path.string() + row.reason;
            // Comparing the whole list also requires that exactly one cause is given.
            EXPECT_EQ(c.error().causes(), std::vector<std::string>{cause}) << row.label;
        }
        // Owners and modes changed for this row go with the folders, so the next row starts
        // afresh. Removing the link leaves its target alone and does nothing when the row made
        // none there.
        fs::remove_all(above);
        fs::remove_all(dir_ / "loose");
        fs::remove(dir_ / "link.toml");
    }
}
