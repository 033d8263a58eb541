// update: the version order, the release index, and the whole flow against a
// local HTTPS release host with a recording command runner.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "release_host.hpp"
#include "tarnwick_cli/update.hpp"

// Replies name only what differs from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnwick_cli::updater {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::Reply;

TEST(SemVer, OrderTable) {
    // Each row ranks strictly below the next.
    const char* ascending[] = {
        "0.5.0-beta",      "0.5.0-dev",      "0.5.0-dev+1",     "0.5.0",        "1.0.0-alpha",
        "1.0.0-alpha.1",   "1.0.0-alpha.beta", "1.0.0-beta",    "1.0.0-beta.2", "1.0.0-beta.11",
        "1.0.0-rc.1",      "1.0.0",          "1.0.0+1",         "1.0.0+01",     "1.0.0+2",
        "1.0.0+a",         "1.0.0+a.b",      "1.0.1",           "1.2.0",        "1.10.0",
        "2.0.0-0",         "2.0.0-9",        "2.0.0-10",        "2.0.0-a",      "18446744073709551615.0.0",
    };
    std::vector<SemVer> parsed;
    for (const char* text : ascending) {
        auto v = SemVer::parse(text);
        ASSERT_TRUE(v) << text << ": " << v.error().message();
        EXPECT_EQ(v->to_string(), text);
        parsed.push_back(*v);
    }
    for (std::size_t i = 0; i < parsed.size(); ++i)
        for (std::size_t j = 0; j < parsed.size(); ++j)
            EXPECT_EQ(parsed[i] <=> parsed[j], i <=> j) << ascending[i] << " vs " << ascending[j];

    for (const char* bad : {"1.0", "1", "", "v1.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b",
                            "1.0.0+", "1.0.0+a_b", "1.0.0 ", "-1.0.0", "18446744073709551616.0.0", "1.0.x"})
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
    EXPECT_EQ(SemVer::parse("1.0").error().message(), "invalid version 1.0: expected major.minor.patch");
}

std::string entry(const std::string& version, const std::string& url = "https://x.invalid/a.tar.gz") {
    return R"({"version":")" + version + R"(","targets":{"x86_64-unknown-linux-gnu":{"filename":"a.tar.gz","sha256":"00","url":")" +
           url + R"("}}})";
}

TEST(ReleaseIndex, ChoiceTable) {
    struct Case {
        const char* label;
        std::string index;
        UpdateChannel channel;
        std::optional<std::string> chosen;  // none: no update
    } cases[] = {
        {"newer stable", R"({"stable":"0.5.0","entries":[)" + entry("0.5.0") + "]}", UpdateChannel::Stable, "0.5.0"},
        {"stable pre-release below dev", R"({"stable":"0.5.0-beta","entries":[)" + entry("0.5.0-beta") + "]}",
         UpdateChannel::Stable, std::nullopt},
        {"same version", R"({"stable":"0.5.0-dev","entries":[)" + entry("0.5.0-dev") + "]}", UpdateChannel::Stable,
         std::nullopt},
        {"build metadata counts", R"({"stable":"0.5.0-dev+1","entries":[)" + entry("0.5.0-dev+1") + "]}",
         UpdateChannel::Stable, "0.5.0-dev+1"},
        {"beta even when stable is newer",
         R"({"stable":"0.7.0","beta":"0.6.0-beta.1","entries":[)" + entry("0.7.0") + "," + entry("0.6.0-beta.1") + "]}",
         UpdateChannel::Beta, "0.6.0-beta.1"},
        {"no beta", R"({"stable":"0.7.0","entries":[)" + entry("0.7.0") + "]}", UpdateChannel::Beta, std::nullopt},
        {"beta null", R"({"stable":"0.7.0","beta":null,"entries":[)" + entry("0.7.0") + "]}", UpdateChannel::Beta,
         std::nullopt},
        {"no beta on stable", R"({"stable":"0.7.0","beta":null,"entries":[)" + entry("0.7.0") + "]}",
         UpdateChannel::Stable, "0.7.0"},
        {"stable never parses beta", R"({"stable":"0.7.0","beta":"junk","entries":[)" + entry("0.7.0") + "]}",
         UpdateChannel::Stable, "0.7.0"},
        {"no entry for stable", R"({"stable":"0.7.0","entries":[)" + entry("0.6.0") + "]}", UpdateChannel::Stable,
         std::nullopt},
        {"first matching entry", R"({"stable":"0.7.0","entries":[)" + entry("0.7.0", "https://x.invalid/first") + "," +
                                     entry("0.7.0", "https://x.invalid/second") + "]}",
         UpdateChannel::Stable, "0.7.0"},
        {"extra key", R"({"stable":"0.7.0","channel":"x","entries":[)" + entry("0.7.0") + "]}", UpdateChannel::Stable,
         "0.7.0"},
        {"positional form", R"(["0.7.0",null,[["0.7.0",{"x86_64-unknown-linux-gnu":["a","00","https://x.invalid/p"]}]]])",
         UpdateChannel::Stable, "0.7.0"},
    };
    for (const auto& c : cases) {
        auto index = read_index(c.index);
        ASSERT_TRUE(index) << c.label << ": " << index.error().to_string();
        auto chosen = choose(*index, c.channel, "0.5.0-dev");
        ASSERT_TRUE(chosen) << c.label;
        ASSERT_EQ(chosen->has_value(), c.chosen.has_value()) << c.label;
        if (c.chosen) {
            EXPECT_EQ((*chosen)->version, *c.chosen) << c.label;
        }
    }
    auto first = choose(*read_index(cases[10].index), UpdateChannel::Stable, "0.5.0-dev");
    EXPECT_EQ((*first)->targets.at("x86_64-unknown-linux-gnu").url, "https://x.invalid/first");

    auto bad_stable = choose(*read_index(R"({"stable":"0.7","entries":[]})"), UpdateChannel::Stable, "0.5.0-dev");
    ASSERT_FALSE(bad_stable);
    EXPECT_EQ(bad_stable.error().message(), "invalid version 0.7: expected major.minor.patch");
}

TEST(ReleaseIndex, ReaderErrorsAndRepeatedTargets) {
    EXPECT_EQ(read_index(R"({"stable":"1.0.0","stable":"1.0.1","entries":[]})").error().message,
              "duplicate field `stable`");
    EXPECT_EQ(read_index(R"({"stable":"1.0.0"})").error().message, "missing field `entries`");
    EXPECT_EQ(read_index("<html>").error().message.substr(0, 8), "expected");
    auto twice = read_index(
        R"({"stable":"1.0.0","entries":[{"version":"1.0.0","targets":{"t":{"filename":"a","sha256":"1","url":"u1"},"t":{"filename":"b","sha256":"2","url":"u2"}}}]})");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->entries[0].targets.at("t").url, "u2");
}

// The argv with an install source (in the unpacked directory) shown by its name.
std::vector<std::string> blank_dir(std::vector<std::string> argv) {
    if (argv.size() == 6 && argv[1] == "/usr/bin/install")
        argv[4] = fs::path(argv[4]).filename().string();
    return argv;
}

// Records every command; answers with the scripted result for its argv (an
// install source by its name), 0 otherwise. Like install(1), "install" fails
// when its source file is missing or a link; the sources' contents are kept.
class RecordingRunner : public CommandRunner {
public:
    std::vector<std::vector<std::string>> calls;
    std::map<std::vector<std::string>, Result<int>> scripted;
    std::map<std::string, std::string> installed;  // source file name -> content

    Result<int> run(const std::vector<std::string>& argv) override {
        calls.push_back(argv);
        if (auto it = scripted.find(blank_dir(argv)); it != scripted.end())
            return it->second;
        if (argv.size() == 6 && argv[1] == "/usr/bin/install") {
            const fs::path source = argv[4];
            std::ifstream in(source, std::ios::binary);
            if (!in || fs::is_symlink(fs::symlink_status(source)))
                return 1;
            std::stringstream ss;
            ss << in.rdbuf();
            installed[source.filename().string()] = ss.str();
        }
        return 0;
    }
};

// Bytes that gzip cannot shrink.
std::string noise(std::size_t n) {
    std::string out;
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out += static_cast<char>(x & 0xff);
    }
    return out;
}

const std::vector<std::string> kStop{"/usr/bin/sudo", "/usr/bin/systemctl", "stop", "tarnwick"};
const std::vector<std::string> kReload{"/usr/bin/sudo", "/usr/bin/systemctl", "daemon-reload"};
const std::vector<std::string> kStart{"/usr/bin/sudo", "/usr/bin/systemctl", "start", "tarnwick"};
const std::vector<std::string> kService{"/usr/bin/sudo", "/usr/bin/tarnwick-cli", "install",
                                        "/usr/sbin/tarnwick-daemon"};

class UpdateFlow : public ::testing::Test {
protected:
    fs::path dir;
    std::unique_ptr<testing::ReleaseHost> host;
    RecordingRunner runner;
    progress::MultiProgress display = progress::MultiProgress::hidden();
    std::ostringstream out;
    int asked = 0;
    bool answer_yes = true;
    std::string archive = testing::tar_gz({{Entry::Kind::File, "tarnwick-daemon", "new daemon"},
                                           {Entry::Kind::File, "tarnwick-cli", "new cli"}});

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tarnwick-update-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        fs::create_directory(dir / "tmp");
        host = std::make_unique<testing::ReleaseHost>(dir);
    }
    void TearDown() override {
        host.reset();
        fs::remove_all(dir);
    }

    // The index offering 0.6.0 with the archive at /dl/a.tar.gz (digest of `archive` unless given).
    void publish(std::optional<std::string> sha = std::nullopt, std::string target = "x86_64-unknown-linux-gnu",
                 std::string url = "") {
        if (url.empty())
            url = host->url("/dl/a.tar.gz");
        host->answer("/releases/versions.json",
                     Reply{.body = R"({"stable":"0.6.0","beta":null,"entries":[{"version":"0.6.0","targets":{")" +
                                   target + R"(":{"filename":"a.tar.gz","sha256":")" +
                                   sha.value_or(testing::sha256_hex(archive)) + R"(","url":")" + url + R"("}}}]})"});
        host->answer("/dl/a.tar.gz", Reply{.body = archive});
    }
    Settings settings() {
        Settings s;
        s.index_url = host->url("/releases/versions.json");
        s.ca_file = host->ca_file();
        s.running_version = "0.5.0-dev";
        s.temp_root = dir / "tmp";
        s.runner = &runner;
        s.confirm = [this](std::string_view prompt) -> Result<bool> {
            EXPECT_EQ(prompt, "Install new version");
            ++asked;
            return answer_yes;
        };
        s.out = &out;
        s.display = &display;
        return s;
    }
    Result<> update(bool skip_start = false, UpdateChannel channel = UpdateChannel::Stable) {
        return run_update(channel, skip_start, settings());
    }
    bool temp_root_empty() const { return fs::is_empty(dir / "tmp"); }
    // The recorded calls with the unpacked directory's path blanked.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> c;
        for (const auto& argv : runner.calls)
            c.push_back(blank_dir(argv));
        return c;
    }
};

const std::vector<std::string> kInstallDaemon{"/usr/bin/sudo", "/usr/bin/install", "-m", "0755", "tarnwick-daemon",
                                              "/usr/sbin/tarnwick-daemon"};
const std::vector<std::string> kInstallCli{"/usr/bin/sudo", "/usr/bin/install", "-m", "0755", "tarnwick-cli",
                                           "/usr/bin/tarnwick-cli"};

TEST_F(UpdateFlow, InstallsBothProgramsAndRestartsTheService) {
    publish();
    auto r = update();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(out.str(), "Update 0.5.0-dev => 0.6.0\n");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{kStop, kInstallDaemon, kInstallCli, kService, kReload,
                                                               kStart}));
    // The unpacked directory was a fresh 0700 directory under the temporary root, now gone.
    ASSERT_FALSE(runner.calls.empty());
    EXPECT_EQ(fs::path(runner.calls[1][4]).parent_path().parent_path(), dir / "tmp");
    EXPECT_TRUE(temp_root_empty());
    EXPECT_EQ(runner.installed, (std::map<std::string, std::string>{{"tarnwick-daemon", "new daemon"},
                                                                    {"tarnwick-cli", "new cli"}}));
    const std::string lines = display.lines();
    EXPECT_NE(lines.find("Downloaded"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Extraction complete"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Installation complete\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Installed   [########################################] 5/5 "
                         "Installation completed successfully!"),
              std::string::npos)
        << lines;
    EXPECT_EQ(host->requests(), (std::vector<std::string>{"/releases/versions.json", "/dl/a.tar.gz"}));
}

TEST_F(UpdateFlow, SkipStartLeavesTheServiceAlone) {
    publish();
    ASSERT_TRUE(update(true));
    EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{kInstallDaemon, kInstallCli, kService}));
    EXPECT_NE(display.lines().find("3/3 Installation completed successfully!"), std::string::npos);
    EXPECT_TRUE(temp_root_empty());
}

TEST_F(UpdateFlow, NothingNewerOrNoAnswerChangesNothing) {
    host->answer("/releases/versions.json", Reply{.body = R"({"stable":"0.5.0-dev","entries":[]})"});
    ASSERT_TRUE(update());
    EXPECT_EQ(out.str(), "No updates available. You're running the latest version.\n");
    EXPECT_EQ(asked, 0);

    out.str("");
    publish();
    answer_yes = false;
    ASSERT_TRUE(update());
    EXPECT_EQ(out.str(), "Update 0.5.0-dev => 0.6.0\n");
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(runner.calls.empty());
    // The archive was never asked for.
    for (const auto& path : host->requests())
        EXPECT_EQ(path, "/releases/versions.json");
}

TEST_F(UpdateFlow, RefusedDownloads) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::string message;
        std::size_t max = kMaxDownload;
    } cases[] = {
        {"no target", [&] { publish(std::nullopt, "aarch64-unknown-linux-gnu"); }, "Not Supported target"},
        {"digest mismatch", [&] { publish(std::string(64, '0')); }, "File corrupted"},
        {"upper-case digest",
         [&] {
             std::string sha = testing::sha256_hex(archive);
             for (auto& c : sha)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             publish(sha);
         },
         "File corrupted"},
        {"error page", [&] {
             publish();
             host->answer("/dl/a.tar.gz", Reply{.status = 404, .body = "gone"});
         },
         "HTTP status 404 for url (" + host->url("/dl/a.tar.gz") + ")"},
        {"plain http archive", [&] { publish(std::nullopt, "x86_64-unknown-linux-gnu", "http://127.0.0.1:1/a.tar.gz"); },
         "refusing to fetch http://127.0.0.1:1/a.tar.gz: only https URLs are allowed"},
        {"redirect to plain http",
         [&] {
             publish();
             host->answer("/dl/a.tar.gz", Reply{.status = 302, .location = "http://127.0.0.1:1/a.tar.gz"});
         },
         "error sending request for url (" + host->url("/dl/a.tar.gz") + ")"},
        {"larger than allowed",
         [&] {
             archive = testing::tar_gz({{Entry::Kind::File, "tarnwick-daemon", noise(8192)}});
             publish();
         },
         "the download from " + host->url("/dl/a.tar.gz") + " announces more than the 2048 bytes allowed", 2048},
        {"larger than allowed, no length",
         [&] {
             publish();
             host->answer("/dl/a.tar.gz",
                          Reply{.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(4096, 'x')});
         },
         "the download from " + host->url("/dl/a.tar.gz") + " is larger than the 2048 bytes allowed", 2048},
        {"not a tar.gz", [&] {
             archive = "plain text, no archive";
             publish();
         },
         "Unrecognized archive format"},
    };
    for (auto& c : cases) {
        runner.calls.clear();
        c.arrange();
        auto s = settings();
        s.max_download = c.max;
        auto r = run_update(UpdateChannel::Stable, false, s);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().message(), c.message) << c.label << "\n" << r.error().report();
        EXPECT_TRUE(runner.calls.empty()) << c.label;
        EXPECT_TRUE(temp_root_empty()) << c.label;
    }
}

TEST_F(UpdateFlow, IndexOnlyOverHttpsAndWithStatus200) {
    auto s = settings();
    s.index_url = "http://127.0.0.1:1/releases/versions.json";
    auto plain = check_update(UpdateChannel::Stable, s);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(),
              "refusing to fetch http://127.0.0.1:1/releases/versions.json: only https URLs are allowed");

    host->answer("/releases/versions.json", Reply{.status = 500, .body = R"({"stable":"9.0.0","entries":[]})"});
    auto failed = check_update(UpdateChannel::Stable, settings());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "HTTP status 500 for url (" + host->url("/releases/versions.json") + ")");

    // A redirect to another https URL is followed.
    publish();
    host->answer("/moved.json", Reply{.status = 301, .location = host->url("/releases/versions.json")});
    s = settings();
    s.index_url = host->url("/moved.json");
    auto moved = check_update(UpdateChannel::Stable, s);
    ASSERT_TRUE(moved) << moved.error().report();
    EXPECT_EQ((*moved)->version, "0.6.0");

    host->answer("/releases/versions.json", Reply{.body = "<html>no index</html>"});
    auto page = check_update(UpdateChannel::Stable, settings());
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), "error decoding response body");
}

TEST_F(UpdateFlow, OnlyTheTwoRegularTopLevelFilesAreUnpacked) {
    archive = testing::tar_gz({
        {Entry::Kind::Directory, "docs", ""},
        {Entry::Kind::File, "docs/README", "read me"},
        {Entry::Kind::File, "../tarnwick-cli", "escaped"},
        {Entry::Kind::File, "/tmp/tarnwick-cli", "absolute"},
        {Entry::Kind::Symlink, "tarnwick-daemon", "/etc/passwd"},
        {Entry::Kind::File, "./tarnwick-cli", "new cli"},
        {Entry::Kind::Hardlink, "tarnwick-daemon", "tarnwick-cli"},
        {Entry::Kind::File, "LICENSE", "text"},
    });
    const fs::path unpacked = dir / "unpacked";
    fs::create_directory(unpacked);
    ASSERT_TRUE(extract(archive, unpacked, kMaxDownload));
    std::vector<std::string> listing;
    for (const auto& e : fs::directory_iterator(unpacked))
        listing.push_back(e.path().filename().string() + (fs::is_symlink(e.symlink_status()) ? "@" : ""));
    EXPECT_EQ(listing, std::vector<std::string>{"tarnwick-cli"});
    EXPECT_FALSE(fs::exists(dir / "tarnwick-cli"));

    publish();
    auto r = update();
    ASSERT_FALSE(r);
    // No regular tarnwick-daemon came: refused before the service is stopped.
    EXPECT_EQ(r.error().message(), "the release archive has no tarnwick-daemon at its top level");
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_TRUE(temp_root_empty());
    EXPECT_FALSE(fs::exists(dir / "tarnwick-cli"));
}

TEST_F(UpdateFlow, AnArchiveWithoutBothProgramsTouchesNothing) {
    struct Case {
        const char* label;
        std::vector<Entry> entries;
        std::string message;
    } cases[] = {
        {"neither", {{Entry::Kind::File, "README", "text"}, {Entry::Kind::File, "bin/tarnwick-daemon", "nested"}},
         "the release archive has no tarnwick-daemon and tarnwick-cli at its top level"},
        {"no daemon", {{Entry::Kind::File, "tarnwick-cli", "cli"}},
         "the release archive has no tarnwick-daemon at its top level"},
        {"no cli", {{Entry::Kind::File, "tarnwick-daemon", "daemon"}},
         "the release archive has no tarnwick-cli at its top level"},
    };
    for (const auto& c : cases) {
        for (const bool skip_start : {false, true}) {
            runner = RecordingRunner{};
            archive = testing::tar_gz(c.entries);
            publish();
            auto r = update(skip_start);
            ASSERT_FALSE(r) << c.label;
            EXPECT_EQ(r.error().message(), c.message) << c.label;
            EXPECT_TRUE(runner.calls.empty()) << c.label;
            EXPECT_TRUE(temp_root_empty()) << c.label;
        }
    }
}

TEST_F(UpdateFlow, ASilentReleaseHostEndsTheUpdate) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::string path;
    } cases[] = {
        {"index never answered", [&] { host->answer("/releases/versions.json", Reply{.hang = true}); },
         "/releases/versions.json"},
        {"archive stalls after its head",
         [&] {
             publish();
             host->answer("/dl/a.tar.gz",
                          Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", .hang = true});
         },
         "/dl/a.tar.gz"},
    };
    for (const auto& c : cases) {
        runner = RecordingRunner{};
        c.arrange();
        auto s = settings();
        // The index limit ends the first case, the stall limit the second; a
        // correct run never waits for the others.
        s.index_timeout_ms = 300;
        s.stall_timeout_s = 1;
        auto r = run_update(UpdateChannel::Stable, false, s);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().message(), "the release host did not answer in time for url (" + host->url(c.path) + ")")
            << c.label << "\n" << r.error().report();
        EXPECT_TRUE(runner.calls.empty()) << c.label;
        EXPECT_TRUE(temp_root_empty()) << c.label;
    }
}

TEST_F(UpdateFlow, ARepeatedProgramEntryIsRefused) {
    archive = testing::tar_gz({{Entry::Kind::File, "tarnwick-daemon", "one"},
                               {Entry::Kind::File, "tarnwick-daemon", "two"},
                               {Entry::Kind::File, "tarnwick-cli", "cli"}});
    publish();
    auto r = update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "File exists (os error 17)");
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_TRUE(temp_root_empty());
}

TEST_F(UpdateFlow, EachStepsFailure) {
    struct Case {
        const char* label;
        std::vector<std::string> failing;
        int status;
        std::string message;
        std::vector<std::vector<std::string>> expected;
    } cases[] = {
        {"stop", kStop, 1, "stop current service failed", {kStop}},
        {"daemon", kInstallDaemon, 1, "install daemon failed", {kStop, kInstallDaemon, kStart}},
        {"cli", kInstallCli, 1, "install cli failed", {kStop, kInstallDaemon, kInstallCli, kStart}},
        {"unit", kService, 1, "install service failed", {kStop, kInstallDaemon, kInstallCli, kService, kStart}},
        {"reload", kReload, 1, "systemctl daemon-reload failed",
         {kStop, kInstallDaemon, kInstallCli, kService, kReload, kStart}},
        {"start", kStart, 1, "starting tarnwick service failed",
         {kStop, kInstallDaemon, kInstallCli, kService, kReload, kStart}},
        {"killed by a signal", kService, 128 + 9, "install service failed",
         {kStop, kInstallDaemon, kInstallCli, kService, kStart}},
    };
    publish();
    for (const auto& c : cases) {
        runner = RecordingRunner{};
        runner.scripted.emplace(c.failing, c.status);
        auto r = update();
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().message(), c.message) << c.label;
        EXPECT_EQ(calls(), c.expected) << c.label;
        EXPECT_TRUE(temp_root_empty()) << c.label;
    }
}

TEST_F(UpdateFlow, AServiceThatIsNotLoadedCountsAsStopped) {
    publish();
    // systemctl's exit status 5: unit not loaded. Nothing was running, so a
    // later failure starts nothing.
    runner.scripted.emplace(kStop, 5);
    ASSERT_TRUE(update());
    EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{kStop, kInstallDaemon, kInstallCli, kService, kReload,
                                                               kStart}));
    runner = RecordingRunner{};
    runner.scripted.emplace(kStop, 5);
    runner.scripted.emplace(kReload, 1);
    auto r = update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "systemctl daemon-reload failed");
    EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{kStop, kInstallDaemon, kInstallCli, kService, kReload}));
}

TEST_F(UpdateFlow, AProgramThatCannotStartGivesTheSystemError) {
    publish();
    runner.scripted.emplace(kService, std::unexpected(Error("No such file or directory (os error 2)")));
    auto r = update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{kStop, kInstallDaemon, kInstallCli, kService, kStart}));
    EXPECT_TRUE(temp_root_empty());

    // A start that cannot be run is not tried again.
    runner = RecordingRunner{};
    runner.scripted.emplace(kStart, std::unexpected(Error("Permission denied (os error 13)")));
    auto start = update();
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().message(), "Permission denied (os error 13)");
    EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{kStop, kInstallDaemon, kInstallCli, kService, kReload,
                                                               kStart}));
}

// Sets an environment variable for the scope (none: unset), then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(UpdateSettings, TheVersionLineIsColouredOnlyWhereColoursAreWanted) {
    // Standard output on a pseudo-terminal for the test's span.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    std::cout.flush();
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_EQ(::dup2(slave, STDOUT_FILENO), STDOUT_FILENO);
    struct Case {
        const char* term;
        const char* no_color;
        bool colour;
    } cases[] = {{"xterm", nullptr, true}, {"xterm", "1", false}, {"dumb", nullptr, false}};
    SystemRunner runner;
    auto display = progress::MultiProgress::hidden();
    for (const auto& c : cases) {
        ScopedEnv term("TERM", c.term);
        ScopedEnv no_color("NO_COLOR", c.no_color);
        EXPECT_EQ(program_settings(runner, display).colour, c.colour) << c.term << " " << (c.no_color ? "NO_COLOR" : "");
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(slave);
    ::close(master);
}

TEST(SystemRunner, RunsByAbsolutePathWithEmptyInput) {
    SystemRunner runner;
    EXPECT_EQ(runner.run({"/bin/sh", "-c", "exit 3"}).value_or(-1), 3);
    // Standard input is empty: read gets end of file at once.
    EXPECT_EQ(runner.run({"/bin/sh", "-c", "read line && exit 1 || exit 0"}).value_or(-1), 0);
    EXPECT_EQ(runner.run({"/bin/sh", "-c", "kill -9 $$"}).value_or(-1), 128 + 9);
    auto missing = runner.run({"/nonexistent/program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(runner.run({"sh", "-c", "exit 0"}));
}

TEST(Progress, TemplatesRender) {
    progress::Style download{"{prefix:.cyan/blue} {spinner:.green} [{bar:10.cyan/blue}] {bytes}/{total_bytes} ({eta})",
                             "#>-"};
    progress::State st;
    st.prefix = "Downloading";
    st.pos = 1536;
    st.len = 4096;
    st.elapsed = std::chrono::seconds(3);
    EXPECT_EQ(progress::render(download, st, false), "Downloading ⠁ [###>------] 1.50 KiB/4.00 KiB (5s)");
    EXPECT_EQ(progress::render(download, st, true),
              "[36mDownloading[0m [32m⠁[0m [[36m###>[0m[34m------[0m] "
              "1.50 KiB/4.00 KiB (5s)");
    st.finished = true;
    st.prefix = "Downloaded";
    EXPECT_EQ(progress::render(download, st, false), "Downloaded   [##########] 1.50 KiB/4.00 KiB (0s)");

    progress::Style steps{"{prefix:.cyan/blue} {spinner:.green} [{bar:4.cyan/blue}] {pos}/{len} {msg}", "#>-"};
    progress::State s2;
    s2.prefix = "Installing";
    s2.pos = 2;
    s2.len = 5;
    s2.msg = "Installing CLI";
    s2.tick = 3;
    EXPECT_EQ(progress::render(steps, s2, false), "Installing ⡀ [#>--] 2/5 Installing CLI");
    EXPECT_EQ(progress::human_bytes(1023), "1023 B");
    EXPECT_EQ(progress::human_bytes(3u << 20), "3.00 MiB");
}

}  // namespace
}  // namespace tarnwick_cli::updater
