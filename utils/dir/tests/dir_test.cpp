// Service directories: creation with parents and mode, existing modes kept,
// failures skipped, and the once-only creation.
#include "dir/dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace dir {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory under /tmp. A failed ASSERT returns from the test body, so the
// destructor still removes the whole tree.
struct TempRoot {
    TempRoot() {
        char tmpl[] = "/tmp/tarnwick-dir-XXXXXX";
        // mkdtemp fills in the X's inside `tmpl` and returns that same array, so `path` has to
        // take its copy before the constructor ends.
        path = ::mkdtemp(tmpl);
    }
    ~TempRoot() { fs::remove_all(path); }
    fs::path path;
};

// Masks off the file type and keeps the permission, set-id and sticky bits: 040755 gives 0755.
// After a failed stat the zeroed struct makes the result 0.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The parts have no leading slash on purpose: appending an absolute path with `/` would drop
// `root` and point at the real /var.
Dir under(const fs::path& root) {
    return Dir(root / "var/lib/tarnwick", root / "var/log/tarnwick", root / "var/cache/tarnwick");
}

TEST(Dir, BuiltInPaths) {
    const Dir d;
    EXPECT_EQ(d.data_dir(), "/var/lib/tarnwick");
    EXPECT_EQ(d.log_dir(), "/var/log/tarnwick");
    EXPECT_EQ(d.cache_dir(), "/var/cache/tarnwick");
    EXPECT_EQ(to_string(Error::NoDirectory), "no directory");
}

TEST(Dir, FirstCallCreatesAllWithParentsAsMode0755WhateverTheUmask) {
    TempRoot root;
    // With this umask mkdir alone would leave 0700; the chmod in create_all() is what brings back
    // 0755. The old mask is restored before the first assertion that could leave the test.
    const mode_t old = ::umask(077);
    // A flag of its own lets this test see a first call; get() without arguments shares one flag
    // across the process.
    std::once_flag once;
    auto got = linux::get(under(root.path), once);
    ::umask(old);
    ASSERT_TRUE(got.has_value());
    for (const fs::path& p : {got->data_dir(), got->log_dir(), got->cache_dir(), root.path / "var/lib", root.path / "var"})
        EXPECT_EQ(mode_of(p), 0755u) << p;
}

TEST(Dir, ExistingDirectoryKeepsItsModeAndAFailureDoesNotStopTheOthers) {
    TempRoot root;
    const Dir d = under(root.path);
    // The directory exists before try_create(), so create_all() finds nothing missing and never
    // reaches its chmod.
    fs::create_directories(d.data_dir());
    ::chmod(d.data_dir().c_str(), 0700);
    // A file where the log directory's parent should be.
    fs::create_directories(root.path / "var");
    // The temporary stream closes at the end of this statement. create_all() then finds var/log
    // present, though a plain file, and its mkdir of var/log/tarnwick fails.
    std::ofstream(root.path / "var/log") << "in the way";
    d.try_create();
    EXPECT_EQ(mode_of(d.data_dir()), 0700u);
    EXPECT_TRUE(fs::is_directory(d.cache_dir()));
    // A path that runs through a plain file counts as not found, so exists() gives false instead
    // of throwing.
    EXPECT_FALSE(fs::exists(d.log_dir()));
}

TEST(Dir, LaterCallsDoNotCreateAgain) {
    TempRoot root;
    std::once_flag once;
    const Dir d = under(root.path);
    ASSERT_TRUE(linux::get(d, once).has_value());
    // Removing the directory makes a second creation visible: with the flag already used, it has
    // to stay absent.
    fs::remove(d.data_dir());
    auto again = linux::get(d, once);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, d);
    EXPECT_FALSE(fs::exists(d.data_dir()));
}

// Another account that can write a service directory, or one above it, can
// plant what the daemon then trusts: each row makes one such directory (or a
// harmless one) and checks the verdict.
TEST(Dir, CheckPrivateRefusesWhatAnotherAccountCanWrite) {
    struct Row {
        const char* label;
        mode_t mode = 0755;        // of the directory checked
        mode_t parent_mode = 0755; // of the directory above it
        uid_t owner = 0;           // 0: left as made; else chown'ed to it (needs root)
        bool link = false;         // checked through a symlink to it
        bool missing = false;
        const char* refusal;       // nullptr: accepted; else a part of the reason
    };
    // Values follow the member order, ending with link, missing and refusal. Mode 01777 is refused
    // on the checked directory but accepted on its parent, because check_private() lets the sticky
    // bit excuse only the directories above.
    const Row rows[] = {
        {"0755", 0755, 0755, 0, false, false, nullptr},
        {"0700", 0700, 0755, 0, false, false, nullptr},
        {"world-writable", 0777, 0755, 0, false, false, "is writable by others (mode 777)"},
        {"group-writable", 0775, 0755, 0, false, false, "is writable by others (mode 775)"},
        {"sticky itself", 01777, 0755, 0, false, false, "is writable by others (mode 1777)"},
        {"parent world-writable", 0755, 0777, 0, false, false, "parent is writable by others (mode 777)"},
        {"parent sticky", 0755, 01777, 0, false, false, nullptr},
        {"owned by nobody", 0755, 0755, 65534, false, false, "is owned by uid 65534"},
        {"link to a world-writable one", 0777, 0755, 0, true, false, "is writable by others (mode 777)"},
        {"missing", 0755, 0755, 0, false, true, "No such file or directory"},
    };
    for (const Row& row : rows) {
        if (row.owner != 0 && ::geteuid() != 0)
            continue;  // only root can give a directory away
        TempRoot root;
        const fs::path parent = root.path / "parent";
        const fs::path target = parent / "tarnwick";
        fs::create_directories(target);
        if (row.missing) {
            fs::remove(target);
        } else {
            // The umask may have cut the mode at creation, so both directories get their modes set
            // explicitly.
            ASSERT_EQ(::chmod(target.c_str(), row.mode), 0) << row.label;
        }
        ASSERT_EQ(::chmod(parent.c_str(), row.parent_mode), 0) << row.label;
        if (row.owner != 0) {
            // This runs only as root, so `own_uid` is 0 and uid 65534 matches neither accepted
            // owner.
            ASSERT_EQ(::chown(target.c_str(), row.owner, row.owner), 0) << row.label;
        }
        fs::path checked = target;
        if (row.link) {
            checked = root.path / "link";
            fs::create_directory_symlink(target, checked);
        }
        auto verdict = check_private(checked, ::geteuid());
        if (!row.refusal) {
            // The message is built only when the expectation fails, so error() is not called on a
            // verdict that holds success.
            EXPECT_TRUE(verdict.has_value()) << row.label << ": " << verdict.error().to_string();
            continue;
        }
        ASSERT_FALSE(verdict.has_value()) << row.label;
        // The error carries the path as it was passed in: for the link row that is the link, while
        // the reason names the resolved target.
        EXPECT_EQ(verdict.error().path, checked) << row.label;
        EXPECT_NE(verdict.error().to_string().find(row.refusal), std::string::npos)
            << row.label << ": " << verdict.error().to_string();
    }
}

TEST(Dir, CheckPrivateCoversAllThreeDirectories) {
    TempRoot root;
    const Dir d = under(root.path);
    d.try_create();
    EXPECT_TRUE(d.check_private().has_value());
    // The cache directory is checked last, so a refusal that names it also shows that the data and
    // log directories passed.
    ASSERT_EQ(::chmod(d.cache_dir().c_str(), 0777), 0);
    auto verdict = d.check_private();
    ASSERT_FALSE(verdict.has_value());
    // The directory appears twice, first as given and then resolved at the start of the reason;
    // the two agree as long as no link lies on the way.
    EXPECT_EQ(verdict.error().to_string(), "unsafe directory " + d.cache_dir().string() + ": " +
                                               d.cache_dir().string() + " is writable by others (mode 777)");
}

}  // namespace
}  // namespace dir
