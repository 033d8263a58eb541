// The build information script: values from the checked-out commit, the
// header rewritten only when they change, "unknown" outside a checkout.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// An unset variable reads as an empty string, so SetUp needs a single check for both unset and
// empty.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A file that cannot be opened yields an empty string instead of an exception; a missing header
// then shows as a failed text search.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int run(const std::string& command) {
    return std::system(command.c_str());
}

class BuildInfo : public ::testing::Test {
protected:
    void SetUp() override {
        script_ = env("TARNWICK_BUILD_INFO_SCRIPT");
        // The skip comes before the temporary directory is made, so root_ stays empty and TearDown
        // has nothing to remove.
        if (script_.empty() || run("cmake --version >/dev/null 2>&1") != 0 || run("git --version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs the script, cmake and git";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/tw-build-info-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        header_ = root_ / "out/build_info.hpp";
        // Only src is created; the out directory is left to the script. The git ceiling stops the
        // search for a repository from climbing to root_ or above, and dropping SOURCE_DATE_EPOCH
        // keeps an inherited value from steering the dates.
        fs::create_directories(root_ / "src");
        ::setenv("GIT_CEILING_DIRECTORIES", root_.c_str(), 1);
        ::unsetenv("SOURCE_DATE_EPOCH");
    }
    void TearDown() override {
        if (!root_.empty())
            fs::remove_all(root_);
    }

    // Runs the script as a build does; false when it failed.
    bool generate() {
        // The -D definitions must stand before -P, or cmake does not pass them to the script.
        return run("cmake -DSOURCE_DIR='" + (root_ / "src").string() + "' -DOUTPUT='" + header_.string() +
                   "' -P '" + script_ + "'") == 0;
    }
    // Both dates are fixed so the expected values are known in advance, and the identity is passed
    // on the command line so no git configuration is needed. A failed ASSERT here leaves only this
    // helper, not the calling test.
    void commit(const std::string& when) {
        const std::string git = "git -C '" + (root_ / "src").string() + "' -c user.name=t -c user.email=t@example.invalid";
        ASSERT_EQ(run("GIT_COMMITTER_DATE='" + when + "' GIT_AUTHOR_DATE='" + when + "' " + git +
                      " commit -q --allow-empty -m c"),
                  0);
    }
    std::string head() {
        // std::system returns just a status, so the hash travels through a file, kept beside src
        // and not inside the working tree.
        const fs::path out = root_ / "head";
        EXPECT_EQ(run("git -C '" + (root_ / "src").string() + "' rev-parse HEAD > '" + out.string() + "'"), 0);
        std::string text = read(out);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    // Sets the header's modification time back, so a rewrite shows.
    void age_header() {
        const timeval old[2] = {{1000000, 0}, {1000000, 0}};
        ASSERT_EQ(::utimes(header_.c_str(), old), 0);
    }
    // A missing header counts as touched, because a failing stat gives false.
    bool header_untouched() {
        struct stat st{};
        return ::stat(header_.c_str(), &st) == 0 && st.st_mtim.tv_sec == 1000000;
    }

    std::string script_;
    fs::path root_, header_;
};

TEST_F(BuildInfo, OutsideACheckoutTheCommitIsUnknownAndTheFirstValuesStay) {
    ASSERT_TRUE(generate());
    const std::string first = read(header_);
    EXPECT_NE(first.find("#define TARNWICK_COMMIT_SHA \"unknown\""), std::string::npos) << first;
    EXPECT_NE(first.find("#define TARNWICK_COMMIT_DATE \"unknown\""), std::string::npos) << first;
    age_header();
    ASSERT_TRUE(generate());
    EXPECT_TRUE(header_untouched()) << "rewritten without a change";
    EXPECT_EQ(read(header_), first);
}

TEST_F(BuildInfo, FollowsTheCommitAndRewritesOnlyWhenItChanges) {
    ASSERT_EQ(run("git init -q '" + (root_ / "src").string() + "'"), 0);
    commit("@1700000000 +0000");
    ASSERT_TRUE(generate());
    const std::string first = read(header_);
    EXPECT_NE(first.find("#define TARNWICK_COMMIT_SHA \"" + head() + "\""), std::string::npos) << first;
    // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 UTC; the date macro keeps the day
    // and the timestamp macro the full time.
    EXPECT_NE(first.find("#define TARNWICK_COMMIT_DATE \"2023-11-14\""), std::string::npos) << first;
    EXPECT_NE(first.find("#define TARNWICK_BUILD_TIMESTAMP \"2023-11-14T22:13:20.000000000Z\""), std::string::npos)
        << first;

    // A build with nothing changed leaves the header (and so every object) alone.
    age_header();
    ASSERT_TRUE(generate());
    EXPECT_TRUE(header_untouched());

    // A later commit, built without configuring again, gets its own values.
    commit("@1800000000 +0000");
    ASSERT_TRUE(generate());
    const std::string second = read(header_);
    EXPECT_FALSE(header_untouched());
    EXPECT_NE(second.find("#define TARNWICK_COMMIT_SHA \"" + head() + "\""), std::string::npos) << second;
    EXPECT_NE(second.find("#define TARNWICK_BUILD_TIMESTAMP \"2027-01-15T08:00:00.000000000Z\""), std::string::npos)
        << second;
}

}  // namespace
