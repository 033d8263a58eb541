// The identity file's error paths, with system calls whose failures are scripted.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "identity_dir.hpp"
#include "logger/logger.hpp"
#include "os/fake_syscalls.hpp"
#include "tarnwick_identity/utils.hpp"

using namespace tarnwick_identity;
using tarnwick_identity::error::Error;
namespace fs = std::filesystem;

namespace {

// gtest builds a new fixture object for each test, so results scripted on sys_ in one test cannot
// reach another.
class IdentitySeam : public tarnwick_identity::testing::IdentityDir {
protected:
    os::FakeSyscalls sys_;
};

TEST_F(IdentitySeam, WithoutNoReplaceRenameTheFileIsPublishedByAHardLink) {
    const fs::path file = dir_ / "identity.secret";
    // Linux's renameat2 gives EINVAL when the file system does not support a flag. The loader then
    // has to publish with link, which also fails if the name exists, so an existing identity is
    // still not replaced.
    sys_.script(os::Call::Renameat2, {-1, EINVAL});
    auto created = utils::load(LoadConfig{}.with_fallback(file), sys_);
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(sys_.count(os::Call::Link), 1u);
    EXPECT_EQ(read(file), utils::to_identity_json(*created));
    EXPECT_EQ(entries(), 1u) << "the temporary name is gone";

    // Loads without the fake, so the published file is read back through the ordinary calls.
    auto reloaded = utils::load(LoadConfig{}.with_fallback(file));
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->id(), created->id());
}

TEST_F(IdentitySeam, FailedPublishingLeavesNothingBehind) {
    struct Case {
        const char* what;
        std::vector<std::pair<os::Call, os::SysResult>> script;
        int err;  // the errno whose text the error carries
    };
    // The last case needs two results: ENOSYS sends the loader to the link fallback, whose EPERM
    // is then the error reported, not the earlier ENOSYS.
    const Case cases[] = {
        {"fsync of the new file fails", {{os::Call::Fsync, {-1, EIO}}}, EIO},
        {"short of space while writing", {{os::Call::Write, {-1, ENOSPC}}}, ENOSPC},
        {"rename fails", {{os::Call::Renameat2, {-1, EACCES}}}, EACCES},
        {"link fallback fails", {{os::Call::Renameat2, {-1, ENOSYS}}, {os::Call::Link, {-1, EPERM}}}, EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fake per case keeps a result that was not used up from failing the next one.
        os::FakeSyscalls sys;
        for (const auto& [call, result] : c.script)
            sys.script(call, result);
        const fs::path file = dir_ / "identity.secret";
        auto r = utils::load(LoadConfig{}.with_fallback(file), sys);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Error::Kind::IO);
        EXPECT_NE(r.error().to_string().find(std::strerror(c.err)), std::string::npos) << r.error().to_string();
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(entries(), 0u) << "no temporary file left";
    }
}

TEST_F(IdentitySeam, UnreadableExtraCandidatesAreSkippedWithAWarning) {
    const fs::path file = dir_ / "identity.secret";
    auto made = utils::load(LoadConfig{}.with_fallback(file));
    ASSERT_TRUE(made);
    const fs::path a_dir = dir_ / "old-identity-dir";
    fs::create_directory(a_dir);
    const fs::path unreadable = dir_ / "unreadable.secret";
    std::ofstream(unreadable) << "x";

    logger::Capture log(logger::Level::Warn);
    LoadConfig config;
    config.paths = {a_dir, unreadable};
    // This holds only if the directory is turned down without a Read; otherwise it would use up
    // the failure. The later read of the main file succeeds, so the scripted result serves one
    // call.
    sys_.script(os::Call::Read, {-1, EIO});  // the first read is the unreadable candidate's
    auto r = utils::load(config.with_fallback(file), sys_);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->id(), made->id());
    EXPECT_TRUE(log.contains("skipping unreadable identity candidate"));
    EXPECT_TRUE(log.contains(a_dir.string()));
    EXPECT_TRUE(log.contains(unreadable.string()));

    // The main file that exists but cannot be read still ends the load.
    sys_.script(os::Call::Read, {-1, EIO});
    // No extra paths here, so the scripted failure hits the main file itself.
    auto failed = utils::load(LoadConfig{}.with_fallback(file), sys_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Error::Kind::IO);
    // Treating an unreadable file as missing would generate new keys and lose the stored identity.
    EXPECT_EQ(read(file), utils::to_identity_json(*made)) << "never replaced";
}

}  // namespace
