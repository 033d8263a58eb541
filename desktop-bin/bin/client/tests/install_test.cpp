// install: the unit text, how the daemon path gets into it, and how the unit
// file is written.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tarnwick_cli/install.hpp"

namespace tarnwick_cli::install {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so the comparison with the expected unit is byte for byte.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The whole expected unit, with `exec` as the already quoted ExecStart value; callers pass the
// quotes themselves where the path needs them.
std::string unit_for(const std::string& exec) {
    return "[Unit]\nDescription=Tarnwick Service\nAfter=network-online.target\n\n[Service]\n"
           "StateDirectory=tarnwick\nLogsDirectory=tarnwick\nCacheDirectory=tarnwick\nRuntimeDirectory=tarnwick\n"
           "ExecStart=" +
           exec +
           "\nRestart=on-failure\nAmbientCapabilities=CAP_NET_ADMIN CAP_NET_RAW\n\n[Install]\n"
           "WantedBy=multi-user.target\n";
}

// Gives a test its own directory, with `dir` holding the daemon programs and `dir/system` holding
// the unit alone. The split lets tests count what install leaves beside the unit, and change the
// mode of one directory without touching the other.
class InstallTest : public ::testing::Test {
protected:
    fs::path dir;
    fs::path unit;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tarnwick-install-XXXXXX").string();
        // mkdtemp replaces the X's in place, hence the writable `data()`, and creates the
        // directory with mode 0700.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // The installer resolves links, so the expected texts must start from a resolved directory
        // too; a temp directory reached through a link would otherwise fail the comparisons.
        dir = fs::canonical(tmpl);
        fs::create_directory(dir / "system");
        unit = dir / "system" / "tarnwick.service";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Creates a small script in `dir`. The mode is set after the file is written, so it does not
    // depend on the umask. The default, 0700, is executable and not writable by others, as install
    // demands.
    fs::path program(const std::string& name, fs::perms perms = fs::perms::owner_all) {
        const fs::path p = dir / name;
        std::ofstream(p) << "#!/bin/sh\n";
        fs::permissions(p, perms);
        return p;
    }
    // Installs `target` as `unit` and hands back the result. The captured texts are copied out on
    // failure as well, so tests can check that a refused install prints nothing.
    Result<> run(const fs::path& target, std::string* out = nullptr, std::string* err = nullptr) {
        std::ostringstream o, e;
        auto r = install_service(target, unit, o, e);
        if (out)
            *out = o.str();
        if (err)
            *err = e.str();
        return r;
    }
};

TEST_F(InstallTest, WritesTheFifteenLineUnitAndTheHints) {
    const auto daemon = program("tarnwick-daemon");
    std::string out, err;
    ASSERT_TRUE(run(daemon, &out, &err));
    const std::string text = read_file(unit);
    EXPECT_EQ(text, unit_for(daemon.string()));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);
    EXPECT_EQ(out, "start with: systemctl start tarnwick\noptionally, enable with: systemctl enable tarnwick\n");
    EXPECT_EQ(err, "");
    struct stat st {};
    ASSERT_EQ(::stat(unit.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits with set-id and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Nothing but the unit is left in its directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(unit.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(InstallTest, RelativePathsAndLinksAreResolved) {
    const auto daemon = program("tarnwick-daemon");
    fs::create_directory(dir / "bin");
    fs::create_symlink(daemon, dir / "bin" / "link");

    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the first
    // assertion that could leave the test.
    fs::current_path(dir / "bin");
    auto relative = run("../tarnwick-daemon");
    fs::current_path(before);
    ASSERT_TRUE(relative);
    EXPECT_EQ(read_file(unit), unit_for(daemon.string()));

    ASSERT_TRUE(run(dir / "bin" / "link"));
    EXPECT_EQ(read_file(unit), unit_for(daemon.string()));
}

TEST_F(InstallTest, AnOverwriteIsAnnouncedAndGivesTheSameTwoHints) {
    const auto daemon = program("tarnwick-daemon");
    ASSERT_TRUE(run(daemon));
    // The old unit gets mode 0600, so an overwrite that kept the old file's mode would be noticed
    // below.
    fs::permissions(unit, fs::perms::owner_read | fs::perms::owner_write);
    std::string out, err;
    ASSERT_TRUE(run(daemon, &out, &err));
    EXPECT_EQ(err, "overwrite " + unit.string() + "\n");
    EXPECT_EQ(out,
              "start with: systemctl start tarnwick\n"
              "optionally, enable with: systemctl enable tarnwick\n");
    EXPECT_EQ(read_file(unit), unit_for(daemon.string()));
    // The unit is a new 0644 file, whatever mode the old one had.
    EXPECT_EQ(fs::status(unit).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
}

// Covers a target that cannot be resolved, one of the wrong kind, and names that cannot go into a
// unit line. In the message, control characters and bytes that are not UTF-8 appear escaped, so a
// newline in a name does not break the error into two lines.
TEST_F(InstallTest, RefusedPathsLeaveNoUnit) {
    fs::create_directory(dir / "a-directory");
    const auto plain = program("not-executable", fs::perms::owner_read | fs::perms::owner_write);
    const auto newline = program("tarnwick\ndaemon");
    const auto tab = program("tarnwick\tdaemon");
    // 0xe9 opens a three-byte UTF-8 sequence, and nothing follows it, so the name is not valid
    // UTF-8.
    const auto latin1 = program("tarnwick-\xe9");
    struct Case {
        const char* label;
        fs::path path;
        std::string message;
    } cases[] = {
        {"missing", dir / "nothing-here", "canonicalize target path failed"},
        {"directory", dir / "a-directory", "cannot use " + (dir / "a-directory").string() + " as the daemon path"},
        {"not executable", plain, "cannot use " + plain.string() + " as the daemon path"},
        {"newline", newline, "cannot use " + dir.string() + "/tarnwick\\ndaemon as the daemon path"},
        {"tab", tab, "cannot use " + dir.string() + "/tarnwick\\tdaemon as the daemon path"},
        {"not UTF-8", latin1, "cannot use " + dir.string() + "/tarnwick-\\xe9 as the daemon path"},
    };
    for (const auto& c : cases) {
        std::string out, err;
        auto r = run(c.path, &out, &err);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().message(), c.message) << c.label;
        EXPECT_EQ(r.error().causes().size(), 1u) << c.label;
        EXPECT_FALSE(fs::exists(unit)) << c.label;
        EXPECT_EQ(out + err, "") << c.label;
    }
    // The cause names the path that could not be resolved.
    auto missing = run(dir / "nothing-here");
    EXPECT_EQ(missing.error().causes().front(),
              (dir / "nothing-here").string() + ": No such file or directory (os error 2)");
}

// Whoever can change the program, or its directory, decides what the service runs, so both are
// checked. The cause names the offending path, which may be the directory and not the program
// itself.
TEST_F(InstallTest, ATargetOtherAccountsCanChangeIsRefused) {
    const auto daemon = program("tarnwick-daemon");
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* label;
        fs::path changed;  // chowned to 65534 when `mode` is 0, else chmod-ed to it
        unsigned mode;
        std::string why;
    } cases[] = {
        {"program of another account", daemon, 0, daemon.string() + " belongs to uid 65534, not root"},
        {"directory of another account", dir, 0, dir.string() + " belongs to uid 65534, not root"},
        {"group-writable program", daemon, 0775, daemon.string() + " is writable by other accounts (mode 775)"},
        {"world-writable directory", dir, 0777, dir.string() + " is writable by other accounts (mode 777)"},
    };
    for (const auto& c : cases) {
        // Keeps the owner and mode, to be restored once install has run.
        struct stat before {};
        ASSERT_EQ(::stat(c.changed.c_str(), &before), 0);
        if (c.mode == 0) {
            if (!root)
                continue;  // only root can give a file away
            ASSERT_EQ(::chown(c.changed.c_str(), 65534, 65534), 0);
        } else {
            ASSERT_EQ(::chmod(c.changed.c_str(), c.mode), 0);
        }
        std::string out, err;
        auto r = run(daemon, &out, &err);
        // Restored before the result is checked, so a failing assertion leaves no foreign owner or
        // open mode behind. In the mode cases this sets the owner the file already has, which
        // needs no root rights.
        ASSERT_EQ(::chown(c.changed.c_str(), before.st_uid, before.st_gid), 0);
        ASSERT_EQ(::chmod(c.changed.c_str(), before.st_mode & 07777), 0);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().message(), "cannot use " + daemon.string() + " as the daemon path") << c.label;
        EXPECT_EQ(r.error().causes(), std::vector<std::string>{c.why}) << c.label;
        EXPECT_FALSE(fs::exists(unit)) << c.label;
        EXPECT_EQ(out + err, "") << c.label;
    }
    // A sticky directory open to all (such as /tmp) holding the owner's program is fine.
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    auto sticky = run(daemon);
    // Back to the 0700 of mkdtemp before the check; the failure text after `<<` is evaluated only
    // when the check fails, so `error()` is not called on a success.
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    EXPECT_TRUE(sticky) << sticky.error().report();
}

TEST_F(InstallTest, AFailedWriteGivesTheSystemErrorAlone) {
    const auto daemon = program("tarnwick-daemon");
    // The program itself is acceptable, so the path checks pass and the failure comes from writing
    // the unit.
    unit = dir / "no-such-directory" / "tarnwick.service";
    std::string out;
    auto r = run(daemon, &out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
    EXPECT_TRUE(r.error().causes().empty());
    EXPECT_EQ(out, "");
}

// An account other than root cannot write the unit's directory: the command
// ends with the system's error alone, and leaves nothing behind.
TEST_F(InstallTest, AnAccountOtherThanRootGetsTheSystemErrorAlone) {
    const auto daemon = program("tarnwick-daemon");
    // The other account must reach the program; the unit's directory stays root's.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    fs::permissions(unit.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    // The report and what was printed, as the account that ran install saw them.
    std::string seen;
    if (::geteuid() != 0) {
        // Without root, the directory belongs to the account running the test, so its write bit is
        // taken away to get the same refusal; it is given back before anything is checked.
        fs::permissions(unit.parent_path(), fs::perms::owner_write, fs::perm_options::remove);
        std::string out;
        auto r = run(daemon, &out);
        fs::permissions(unit.parent_path(), fs::perms::owner_write, fs::perm_options::add);
        // The word for success stands in for the report, so an unexpected install shows up as a
        // text mismatch. Appending `out` makes the same comparison prove that no hints were
        // printed.
        seen = (r ? std::string("installed\n") : r.error().report()) + out;
    } else {
        // Root passes the permission checks, so install runs in a child that gives up root; the
        // pipe carries its text back, as the child's copy of `seen` is not the parent's.
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through `_exit`, which skips the fixture's TearDown and the rest of the
        // test program; the parent still needs the directory.
        if (child == 0) {
            ::close(pipe_fds[0]);
            // The group goes first: once the user id is no longer 0, the process may not change
            // its group.
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(2);
            std::string out;
            auto r = run(daemon, &out);
            const std::string text = (r ? std::string("installed\n") : r.error().report()) + out;
            const bool written = ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::_exit(written ? 0 : 3);
        }
        ::close(pipe_fds[1]);
        char buf[4096];
        // Reads until end of file, which comes once no write end is open; that is why the parent
        // closed its own above.
        for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
            seen.append(buf, static_cast<std::size_t>(n));
        ::close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Exit status 2 means the child could not change account, 3 that its text was not written
        // in full.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(seen, "Error: Permission denied (os error 13)\n");
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_EQ(std::distance(fs::directory_iterator(unit.parent_path()), fs::directory_iterator()), 0);
}

// A percent sign and a dollar sign are doubled, because systemd would expand them; a backslash and
// a double quote get a backslash. A space, a single quote or a semicolon just puts the path in
// quotes, while plain UTF-8 letters stay unquoted.
TEST(UnitText, SpecialCharactersAreQuotedTheWaySystemdReadsThem) {
    struct Case {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/usr/sbin/tarnwick-daemon", "/usr/sbin/tarnwick-daemon"},
        {"/opt/my programs/tarnwick-daemon", "\"/opt/my programs/tarnwick-daemon\""},
        {"/opt/100%/tarnwick-daemon", "\"/opt/100%%/tarnwick-daemon\""},
        {"/opt/$HOME/d", "\"/opt/$$HOME/d\""},
        {"/opt/a\\b/d", "\"/opt/a\\\\b/d\""},
        {"/opt/say \"hi\"/d", "\"/opt/say \\\"hi\\\"/d\""},
        {"/opt/it's/d", "\"/opt/it's/d\""},
        {"/opt/a;b/d", "\"/opt/a;b/d\""},
        {"/opt/caf\xc3\xa9/d", "/opt/caf\xc3\xa9/d"},
    };
    for (const auto& c : cases) {
        auto text = unit_text(c.path);
        ASSERT_TRUE(text) << c.path;
        EXPECT_EQ(*text, unit_for(c.exec)) << c.path;
    }
    // The literal is split because a hex escape takes every hex digit after it: without the break,
    // `b` would become part of the number.
    EXPECT_FALSE(unit_text("/opt/a\x7f" "b"));
    EXPECT_FALSE(unit_text("/opt/a\rb"));
}

TEST_F(InstallTest, APathWithASpaceIsWrittenQuoted) {
    // Must exist before `program` is called, which creates the file but not its parent directory.
    fs::create_directory(dir / "my programs");
    const auto daemon = program("my programs/tarnwick-daemon");
    ASSERT_TRUE(run(daemon));
    EXPECT_EQ(read_file(unit), unit_for("\"" + daemon.string() + "\""));
}

}  // namespace
}  // namespace tarnwick_cli::install
