// Service directories: creation with parents and mode, existing modes kept,
// failures skipped, and the once-only creation.
#include "dir/dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace dir {
namespace {

namespace fs = std::filesystem;

struct TempRoot {
    TempRoot() {
        char tmpl[] = "/tmp/tarnwick-dir-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempRoot() { fs::remove_all(path); }
    fs::path path;
};

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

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
    const mode_t old = ::umask(077);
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
    fs::create_directories(d.data_dir());
    ::chmod(d.data_dir().c_str(), 0700);
    // A file where the log directory's parent should be.
    fs::create_directories(root.path / "var");
    std::ofstream(root.path / "var/log") << "in the way";
    d.try_create();
    EXPECT_EQ(mode_of(d.data_dir()), 0700u);
    EXPECT_TRUE(fs::is_directory(d.cache_dir()));
    EXPECT_FALSE(fs::exists(d.log_dir()));
}

TEST(Dir, LaterCallsDoNotCreateAgain) {
    TempRoot root;
    std::once_flag once;
    const Dir d = under(root.path);
    ASSERT_TRUE(linux::get(d, once).has_value());
    fs::remove(d.data_dir());
    auto again = linux::get(d, once);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, d);
    EXPECT_FALSE(fs::exists(d.data_dir()));
}

}  // namespace
}  // namespace dir
