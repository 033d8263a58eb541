// tarnwick-daemon as a whole, in a private network and mount namespace each
// (root): the command line before logging, configuration failures, start-up
// with the readiness notice, the single instance, a stale or foreign file at
// the socket path, a busy API port and the account holding it, a
// configuration file others can change, exit errors in the log file, login
// and the stop socket's logout, and the orderly stop on SIGTERM.
#include "tarnwick_testing/build_tree.hpp"
#include "tarnwick_daemon/shutdown.hpp"
#include "tarnwick_testing/control_server_process.hpp"
#include "tarnwick_testing/daemon_process.hpp"
#include "tarnwick_testing/netns.hpp"
#include "tarnwick_testing/test_pki.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/fsuid.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tarnwick_testing::DaemonProcess;
using tarnwick_testing::DaemonRoot;
using tarnwick_testing::NetNs;
using tarnwick_testing::NotifyListener;
using tarnwick_testing::read_text;
using tarnwick_testing::session_token;

const std::string kDaemon = tarnwick_testing::build_file(TARNWICK_DAEMON_PATH);

class DaemonProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tarnwick_testing::is_root())
            GTEST_SKIP() << "needs root (namespaces)";
        work_ = tarnwick_testing::make_work_dir("tw-daemon");
        ASSERT_FALSE(work_.empty());
        auto ns = NetNs::create();
        ASSERT_TRUE(ns.has_value()) << ns.error();
        ns_.emplace(std::move(*ns));
        root_ = DaemonRoot::create(work_, "a");
        notify_ = std::make_unique<NotifyListener>(work_ / "notify.sock");
    }
    void TearDown() override {
        server_.reset();
        notify_.reset();
        ns_.reset();
        if (!work_.empty())
            std::filesystem::remove_all(work_);
    }

    std::unique_ptr<DaemonProcess> start(std::vector<std::string> args = {}, std::vector<std::string> env = {},
                                         const std::string& log = "daemon.log") {
        if (args.empty())
            args = {"-c", (work_ / "absent.toml").string()};
        env.push_back("NOTIFY_SOCKET=" + notify_->path().string());
        env.push_back("NO_COLOR=1");
        return std::make_unique<DaemonProcess>(ns_->name(), root_, kDaemon, args, env, work_ / log);
    }

    // curl inside the namespace; the body, or the failure.
    std::string http(const std::string& method, const std::string& path, const std::string& body = "") {
        std::vector<std::string> argv{"curl", "-sS", "--max-time", "60", "-X", method};
        if (!body.empty()) {
            argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
        }
        argv.push_back("http://127.0.0.1:7141" + path);
        return ns_->exec(argv).output;
    }
    bool healthz_login(bool want) {
        const auto reply = nlohmann::json::parse(http("GET", "/healthz"), nullptr, false);
        return reply.is_object() && reply.value("login", !want) == want;
    }

    // Starts the stand-in control server over TLS in the namespace, with a
    // test authority that the daemons started with env_ trust; its URL is url_.
    // With `scenario` (JSON) it answers as the scenario's small control server.
    void serve_control(const std::string& scenario = "") {
        auto pki = tarnwick_testing::TestPki::create();
        ASSERT_TRUE(pki.has_value()) << pki.error();
        ASSERT_TRUE(pki->write(work_).has_value());
        std::vector<std::string> args{"--listen", "127.0.0.1:0",
                                      "--cert",   (work_ / "server.pem").string(),
                                      "--key",    (work_ / "server.key").string()};
        if (!scenario.empty()) {
            std::ofstream(work_ / "scenario.json") << scenario;
            args.insert(args.end(), {"--scenario", (work_ / "scenario.json").string()});
        }
        server_ = tarnwick_testing::ControlServerProcess::start(tarnwick_testing::build_file(TARNWICK_CONTROL_SERVER),
                                                                ns_->name(), args, work_ / "record.jsonl");
        ASSERT_NE(server_, nullptr);
        url_ = "https://127.0.0.1:" + std::to_string(server_->port());
        env_ = {"TARNWICK_CA_FILE=" + (work_ / "ca.pem").string()};
    }

    // The ERROR lines of the daemon's log files (the log directory bound over /var/log).
    std::vector<std::string> logged_errors() const {
        std::vector<std::string> out;
        const auto dir = root_.log / "tarnwick";
        if (!std::filesystem::is_directory(dir))
            return out;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::istringstream in(read_text(entry.path()));
            for (std::string line; std::getline(in, line);)
                if (line.find(" ERROR ") != std::string::npos)
                    out.push_back(line);
        }
        return out;
    }
    // Whether one ERROR line of the log files holds every one of `parts`.
    bool logged_error_with(const std::vector<std::string>& parts) const {
        for (const auto& line : logged_errors()) {
            bool all = true;
            for (const auto& part : parts)
                all = all && line.find(part) != std::string::npos;
            if (all)
                return true;
        }
        return false;
    }

    std::unique_ptr<tarnwick_testing::ControlServerProcess> server_;
    std::string url_;
    std::vector<std::string> env_;
    std::filesystem::path work_;
    std::optional<NetNs> ns_;
    DaemonRoot root_;
    std::unique_ptr<NotifyListener> notify_;
};

// How a socket sits on the API port.
enum class Hold {
    Listen,          // a listener on 127.0.0.1:7141
    Bind,            // bound to 127.0.0.1:7141 without listening
    ListenIPv6Only,  // an IPv6-only listener on [::]:7141, which holds no IPv4 address
    Connect,         // connected from 127.0.0.1:7141 to a listener of its own
};

// The sockets of one hold on port 7141, made as `account` when one is given
// (the kernel gives a socket the file-system uid of the thread that makes
// it), else as root; empty when a step fails. Run inside the namespace.
std::vector<int> hold_api_port(std::optional<uid_t> account, Hold how) {
    std::vector<int> fds;
    const auto fail = [&fds] {
        for (const int fd : fds)
            ::close(fd);
        return std::vector<int>{};
    };
    const bool v6 = how == Hold::ListenIPv6Only;
    const auto previous = account ? static_cast<uid_t>(::setfsuid(*account)) : 0;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (account)
        (void)::setfsuid(previous);
    if (fd < 0)
        return {};
    fds.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7141);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(7141);
    const int on = 1;
    if (v6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
                 ::bind(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0
           : ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return fail();
    if ((how == Hold::Listen || how == Hold::ListenIPv6Only) && ::listen(fd, 1) != 0)
        return fail();
    if (how == Hold::Connect) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0)
            return fail();
        fds.push_back(listener);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof to;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&to), &len) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            return fail();
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0)
            return fail();
        fds.push_back(accepted);
    }
    return fds;
}

TEST_F(DaemonProgram, CommandLineNeedsNoLogDirectory) {
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string start;
    };
    const Row rows[] = {
        {{"--help"}, 0, "Usage: tarnwick-daemon [OPTIONS]"},
        {{"-V"}, 0, "tarnwick 0.5.0-dev\n"},
        {{"--version"}, 0, "tarnwick \nVersion: 0.5.0-dev\n"},
        {{"--bogus"}, 2, "error: "},
        {{"-c"}, 2, "error: "},
    };
    for (const auto& row : rows) {
        std::filesystem::remove(work_ / "cli.log");
        DaemonProcess p(ns_->name(), root_, kDaemon, row.args, {}, work_ / "cli.log");
        EXPECT_EQ(p.wait_exit(), row.status) << row.args.front();
        EXPECT_NE(p.log().find(row.start), std::string::npos) << row.args.front() << ": " << p.log();
    }
    EXPECT_TRUE(std::filesystem::is_empty(root_.log)) << "logging was set up";
    EXPECT_TRUE(std::filesystem::is_empty(root_.lib));
}

TEST_F(DaemonProgram, ConfigurationFailuresEndWithOne) {
    std::ofstream(work_ / "empty.toml").close();
    struct Row {
        std::string path;
        std::string report;
    };
    const Row rows[] = {
        {work_.string(),
         "Error: read config error: " + work_.string() + "\n\nCaused by:\n    Is a directory (os error 21)\n"},
        {(work_ / "empty.toml").string(),
         "Error: parse config error: " + (work_ / "empty.toml").string() + "\n\nCaused by:\n"},
    };
    for (const auto& row : rows) {
        std::filesystem::remove(work_ / "cfg.log");
        auto p = start({"-c", row.path}, {}, "cfg.log");
        EXPECT_EQ(p->wait_exit(), 1) << p->log();
        EXPECT_NE(p->log().find(row.report), std::string::npos) << p->log();
        EXPECT_TRUE(p->log_has("load config failed"));
    }
}

TEST_F(DaemonProgram, StartsServesRefusesASecondAndStopsOnSigterm) {
    auto first = start();
    ASSERT_TRUE(notify_->wait_for("READY=1\n")) << first->log();
    EXPECT_EQ(read_text(root_.endpoint()), "7141");
    EXPECT_TRUE(healthz_login(false));
    struct stat st {};
    ASSERT_EQ(::lstat(root_.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    auto second = start({}, {}, "second.log");
    EXPECT_EQ(second->wait_exit(), 1) << second->log();
    EXPECT_TRUE(second->log_has("Error: already started\n")) << second->log();
    EXPECT_TRUE(healthz_login(false)) << "the first daemon is untouched";

    // A stop request while logged out changes nothing.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, root_.socket().c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        std::string req{0, 0, 0, 8};
        req.append(reinterpret_cast<const char*>(tarnwick::daemon::kInitFrame.data()), 8);
        ASSERT_EQ(::write(fd, req.data(), req.size()), 12);
        ::close(fd);
    }
    ASSERT_TRUE(first->wait_log("pipe connect from: (unnamed)"));

    first->signal(SIGTERM);
    EXPECT_EQ(first->wait_exit(), 0) << first->log();
    EXPECT_FALSE(std::filesystem::exists(root_.socket()));
    EXPECT_EQ(read_text(root_.endpoint()), "7141");
    EXPECT_FALSE(first->log_has("shutdown daemon"));
}

// What a writer killed between its temporary file and the rename left goes
// at the next start: files of our writers' temporary names in our own
// directories, nothing else.
TEST_F(DaemonProgram, TheStartRemovesTemporaryFilesAnEarlierRunLeft) {
    namespace fs = std::filesystem;
    const fs::path data = root_.data();
    const fs::path cache = root_.endpoint().parent_path();
    for (const fs::path& dir : {data / "7", data / "accounts" / "1500" / "8", cache})
        fs::create_directories(dir);
    const std::vector<fs::path> ours{
        data / ".settings.json.tmp-3fa2c4e1b9-0",
        data / ".auth.token.tmp-1-12",
        data / ".host-values.json.tmp-ab-3",
        data / ".capabilities.unconfirmed.tmp-ff-1",
        data / "7" / ".identity.secret.0123456789ab.tmp",
        data / "accounts" / "1500" / "8" / ".identity.secret.a1b2c3d4e5f6.tmp",
        cache / ".endpoint.tmp-9-2",
    };
    const std::vector<fs::path> others{
        data / ".settings.json.tmp-xyz-1",            // not our suffix
        data / ".settings.json.tmp-1-",               // cut short
        data / ".other.tmp-1-1",                      // not our file
        data / ".identity.secret.0123456789ab.tmp",   // no identity directory
        data / "7" / ".identity.secret.0123.tmp",     // not our suffix
        data / "7" / ".settings.json.tmp-1-1",        // not where settings live
        cache / ".settings.json.tmp-1-1",
    };
    for (const auto& file : ours)
        std::ofstream(file) << "half";
    for (const auto& file : others)
        std::ofstream(file) << "keep";
    fs::create_directory(data / ".auth.token.tmp-2-2");                 // a directory
    fs::create_symlink("/etc/hostname", data / ".auth.token.tmp-3-3");  // a link

    auto d = start();
    ASSERT_TRUE(notify_->wait_for("READY=1\n")) << d->log();
    for (const auto& file : ours)
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    for (const auto& file : others)
        EXPECT_EQ(read_text(file), "keep") << file;
    EXPECT_TRUE(fs::is_directory(data / ".auth.token.tmp-2-2"));
    EXPECT_TRUE(fs::is_symlink(data / ".auth.token.tmp-3-3"));
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(), 0) << d->log();
}

TEST_F(DaemonProgram, LeftoversAtTheSocketPath) {
    std::filesystem::create_directories(root_.socket().parent_path());
    ::chmod(root_.socket().parent_path().c_str(), 0755);
    {  // a socket left by a killed daemon is replaced
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, root_.socket().c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
        auto p = start();
        ASSERT_TRUE(notify_->wait_for("READY=1\n")) << p->log();
        p->signal(SIGINT);
        EXPECT_EQ(p->wait_exit(), 0) << p->log();
    }
    {  // a regular file is not deleted
        std::ofstream(root_.socket()) << "keep";
        auto p = start({}, {}, "file.log");
        EXPECT_EQ(p->wait_exit(), 1) << p->log();
        EXPECT_TRUE(
            p->log_has("Error: delete old socket file\n\nCaused by:\n    /run/tarnwick/tarnwick.sock"
                       " is not a socket\n"))
            << p->log();
        EXPECT_EQ(read_text(root_.socket()), "keep");
    }
}

TEST_F(DaemonProgram, BusyApiPortEndsWithOne) {
    // Something else holds 127.0.0.1:7141 in the namespace.
    auto holder = ns_->run([] { return hold_api_port(std::nullopt, Hold::Listen); });
    ASSERT_TRUE(holder.has_value());
    ASSERT_FALSE(holder->empty());
    auto p = start();
    EXPECT_EQ(p->wait_exit(), 1) << p->log();
    EXPECT_TRUE(p->log_has("Error: ")) << p->log();
    EXPECT_TRUE(std::filesystem::exists(root_.socket())) << "left for the next start to remove";
    EXPECT_TRUE(notify_->messages().empty());
    for (const int fd : *holder)
        ::close(fd);
}

// Another account listening on the API port, or only bound to it, keeps the
// daemon from starting: the error names the address and the account, on
// standard error and in the log file. An IPv6-only listener on [::]:7141
// holds no IPv4 address and is never named, whoever owns it; a holder that
// the kernel does not name (a connection from the port) leaves no account
// named, and the error says that a socket may be bound without listening.
TEST_F(DaemonProgram, ApiPortHeldByAnotherAccountIsNamed) {
    constexpr uid_t kNobody = 65534;
    constexpr uid_t kOther = 1500;
    const std::string unnamed =
        "it is in use, and the kernel's socket diagnostics name no local account holding it (a socket may be bound "
        "to the address without listening)";
    struct Row {
        const char* label;
        std::vector<std::pair<std::optional<uid_t>, Hold>> holds;
        std::string said;
    };
    const Row rows[] = {
        {"another account's listener", {{kNobody, Hold::Listen}}, "it is held by local account 65534"},
        {"bound without listening, beside another account's IPv6-only listener",
         {{kNobody, Hold::Bind}, {kOther, Hold::ListenIPv6Only}},
         "it is held by local account 65534"},
        {"bound without listening, beside root's IPv6-only listener",
         {{kNobody, Hold::Bind}, {std::nullopt, Hold::ListenIPv6Only}},
         "it is held by local account 65534"},
        {"a connection from the port, beside another account's IPv6-only listener",
         {{std::nullopt, Hold::Connect}, {kOther, Hold::ListenIPv6Only}},
         unnamed},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<int> fds;
        for (const auto& [account, how] : row.holds) {
            auto held = ns_->run([account, how] { return hold_api_port(account, how); });
            ASSERT_TRUE(held.has_value()) << held.error();
            ASSERT_FALSE(held->empty());
            fds.insert(fds.end(), held->begin(), held->end());
        }
        // This start's log lines only.
        if (std::filesystem::is_directory(root_.log / "tarnwick"))
            for (const auto& entry : std::filesystem::directory_iterator(root_.log / "tarnwick"))
                std::filesystem::remove(entry.path());
        auto p = start({}, {}, "held-" + std::to_string(n++) + ".log");
        EXPECT_EQ(p->wait_exit(), 1) << p->log();
        EXPECT_TRUE(p->log_has("Error: cannot serve the local API on 127.0.0.1:7141: " + row.said +
                               "\n\nCaused by:\n    Address already in use (os error 98)\n"))
            << p->log();
        EXPECT_TRUE(logged_error_with({"daemon exits on error", "127.0.0.1:7141", row.said}))
            << ::testing::PrintToString(logged_errors());
        EXPECT_TRUE(notify_->messages().empty());
        for (const int fd : fds)
            ::close(fd);
    }
}

// A UDP socket on 0.0.0.0:`port` of `account` (its file-system uid), or -1.
int bind_udp_port(std::uint16_t port, uid_t account) {
    const auto previous = static_cast<uid_t>(::setfsuid(account));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    (void)::setfsuid(previous);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The overlay's fixed port (TARNWICK_PORT) held by another account when the
// daemon starts with root's saved login and auto connect: the login is tried
// again with its warning naming the port and the holder, another account's
// login is refused meanwhile, and either the login comes back once the port is
// free, or auto connect turned off meanwhile is answered, saved and kept: no
// login after the port is free, none at the next start.
TEST_F(DaemonProgram, AHeldFixedPortKeepsTheSavedLoginWaiting) {
    serve_control();
    if (HasFatalFailure())
        return;
    constexpr std::uint16_t kPort = 41641;
    constexpr uid_t kDesktop = 1500;
    std::vector<std::string> env = env_;
    env.push_back("TARNWICK_PORT=" + std::to_string(kPort));
    {
        auto first = start({}, env, "first.log");
        ASSERT_TRUE(notify_->wait_for("READY=1\n")) << first->log();
        const std::string login =
            http("POST", "/login", nlohmann::json{{"url", url_}, {"token", session_token()}, {"force", false}}.dump());
        ASSERT_NE(login.find("\"code\":0"), std::string::npos) << login << "\n" << first->log();
        ASSERT_NE(http("POST", "/setting/auto-connect", R"({"auto_connect":true})").find("\"code\":0"),
                  std::string::npos);
        first->signal(SIGTERM);
        ASSERT_EQ(first->wait_exit(), 0) << first->log();
    }
    // Each round starts from root's saved login with auto connect on: the
    // first one ends logged in again and stopped, which leaves just that.
    for (const bool turned_off : {false, true}) {
        SCOPED_TRACE(turned_off ? "auto connect turned off while waiting" : "the port let go of");
        auto holder = ns_->run([] { return bind_udp_port(kPort, kDesktop); });
        ASSERT_TRUE(holder.has_value());
        ASSERT_GE(*holder, 0);

        const std::string round = turned_off ? "off" : "free";
        notify_ = std::make_unique<NotifyListener>(work_ / ("notify-" + round + ".sock"));
        auto p = start({}, env, round + ".log");
        ASSERT_TRUE(notify_->wait_for("READY=1\n")) << p->log();
        ASSERT_TRUE(p->wait_log("cannot bind the overlay port 41641: it is held by local account 1500")) << p->log();
        EXPECT_TRUE(p->log_has("WARN tarnwick::daemon: auto login failed, retrying")) << p->log();
        EXPECT_FALSE(p->log_has("fallback to default state")) << p->log();
        EXPECT_TRUE(healthz_login(false));
        const auto theirs =
            ns_->exec({"setpriv", "--reuid=1500", "--regid=1500", "--clear-groups", "curl", "-sS", "--max-time", "30",
                       "-X", "POST", "-H", "Content-Type: application/json", "--data",
                       nlohmann::json{{"url", url_}, {"token", session_token()}, {"force", false}}.dump(),
                       "http://127.0.0.1:7141/login"});
        EXPECT_EQ(theirs.output,
                  "Forbidden: the saved login of local account 0 stands until that account or root logs out");
        if (!turned_off) {
            ::close(*holder);
            ASSERT_TRUE(p->wait_log("successful login", 10s)) << p->log();
            EXPECT_TRUE(healthz_login(true)) << p->log();
            p->signal(SIGTERM);
            EXPECT_EQ(p->wait_exit(), 0) << p->log();
            continue;
        }
        const std::string off = http("POST", "/setting/auto-connect", R"({"auto_connect":false})");
        EXPECT_NE(off.find("\"code\":0"), std::string::npos) << off;
        const auto saved = nlohmann::json::parse(read_text(root_.data() / "settings.json"), nullptr, false);
        EXPECT_EQ(saved.value("auto_connect", true), false) << saved.dump();
        ::close(*holder);
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait_exit(), 0) << p->log();
        EXPECT_FALSE(p->log_has("successful login")) << p->log();

        notify_ = std::make_unique<NotifyListener>(work_ / "notify-next.sock");
        auto next = start({}, env, "next.log");
        ASSERT_TRUE(notify_->wait_for("READY=1\n")) << next->log();
        EXPECT_TRUE(healthz_login(false)) << next->log();
        EXPECT_TRUE(std::filesystem::exists(root_.data() / "auth.token"));
        next->signal(SIGTERM);
        EXPECT_EQ(next->wait_exit(), 0) << next->log();
        EXPECT_FALSE(next->log_has("successful login")) << next->log();
    }
}

// The start configuration's URL and key drive the daemon's own login: a file
// that another account owns or may write, or one in a folder that another
// account owns or may write or below one, stops the start, and says so in the
// log file too; root's own 0644 file is read, also in a sticky folder that
// all may write.
TEST_F(DaemonProgram, ConfigurationFileOthersCanChangeIsRefused) {
    const auto real_work = std::filesystem::canonical(work_);
    struct Row {
        const char* name;
        uid_t owner;
        mode_t mode;
        std::string folder;  // below the work folder, made for the file; "" for none
        uid_t folder_owner;
        mode_t folder_mode;
        std::string cause;  // what is at fault, and why
    };
    const Row rows[] = {
        {"foreign.toml", 65534, 0644, "", 0, 0, (work_ / "foreign.toml").string() + " is owned by uid 65534"},
        {"loose.toml", 0, 0666, "", 0, 0, (work_ / "loose.toml").string() + " is writable by others (mode 666)"},
        {"in-foreign.toml", 0, 0644, "nobody", 65534, 0755, (real_work / "nobody").string() + " is owned by uid 65534"},
        {"in-group.toml", 0, 0644, "group", 0, 0775,
         (real_work / "group").string() + " is writable by others (mode 775)"},
        {"below-loose.toml", 0, 0644, "open/inner", 0, 0757,
         (real_work / "open").string() + " is writable by others (mode 757)"},
    };
    for (const auto& row : rows) {
        auto path = work_ / row.name;
        if (!row.folder.empty()) {
            const auto folder = work_ / row.folder;
            std::filesystem::create_directories(folder);
            // The mode and owner go to the first folder below the work folder.
            const auto first = work_ / *std::filesystem::path(row.folder).begin();
            ASSERT_EQ(::chmod(first.c_str(), row.folder_mode), 0);
            ASSERT_EQ(::chown(first.c_str(), row.folder_owner, row.folder_owner), 0);
            path = folder / row.name;
        }
        std::ofstream(path) << "[server]\nurl = \"https://127.0.0.1:1\"\nuser_id = 7\ntoken = \"key\"\nnetworks = []\n";
        ASSERT_EQ(::chown(path.c_str(), row.owner, row.owner), 0);
        ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
        auto p = start({"-c", path.string()}, {}, std::string(row.name) + ".log");
        EXPECT_EQ(p->wait_exit(), 1) << p->log();
        EXPECT_TRUE(
            p->log_has("Error: unsafe config file " + path.string() + "\n\nCaused by:\n    " + row.cause + "\n"))
            << p->log();
        EXPECT_TRUE(logged_error_with({"load config failed", row.cause})) << ::testing::PrintToString(logged_errors());
    }

    // Root's own file, beside the others and in a sticky folder all may write.
    const auto sticky = work_ / "shared";
    std::filesystem::create_directories(sticky);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    for (const auto& own : {work_ / "own.toml", sticky / "own.toml"}) {
        std::ofstream(own) << "[server]\nurl = \"https://127.0.0.1:1\"\nuser_id = 7\nnetworks = []\n";
        ASSERT_EQ(::chmod(own.c_str(), 0644), 0);
        // This start's notices only (the old listener unlinks its path as it goes).
        notify_.reset();
        notify_ = std::make_unique<NotifyListener>(work_ / "notify.sock");
        auto p = start({"-c", own.string()}, {}, own.parent_path().filename().string() + "-own.log");
        ASSERT_TRUE(notify_->wait_for("READY=1\n")) << p->log();
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait_exit(), 0) << p->log();
    }
}

// A start that ends in the login with the configuration's key (the server
// refuses the key) says which login in the log file, without the URL's user
// information or path.
TEST_F(DaemonProgram, FailedKeyLoginIsLoggedWithItsServer) {
    serve_control(R"({"credentials":[]})");
    const std::string server = url_;
    const std::string with_user = "https://user:pw@" + server.substr(std::string_view("https://").size()) + "/path";
    std::filesystem::create_directories(root_.data());
    std::ofstream(root_.data() / "settings.json")
        << R"({"exit_node":false,"super_layer":0,"adv_routes":[],"auto_connect":true,"networks":[]})";
    const auto config = work_ / "key.toml";
    std::ofstream(config) << "[server]\nurl = \"" << with_user << "\"\nuser_id = 7\ntoken = \"key\"\n"
                          << "networks = []\n";
    ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
    auto p = start({"-c", config.string()}, env_);
    EXPECT_EQ(p->wait_exit(std::chrono::seconds(60)), 1) << p->log();
    EXPECT_TRUE(logged_error_with(
        {"login with the start configuration's key failed", server, "user_id=7", "invalid credential"}))
        << ::testing::PrintToString(logged_errors());
    EXPECT_TRUE(logged_error_with({"daemon exits on error", config.string()}))
        << ::testing::PrintToString(logged_errors());
    for (const auto& line : logged_errors()) {
        EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
        EXPECT_EQ(line.find("/path"), std::string::npos) << line;
    }
}

TEST_F(DaemonProgram, LoginStopRequestSigtermAndAutoLogin) {
    serve_control();
    if (HasFatalFailure())
        return;
    const std::string url = url_;
    const std::vector<std::string> env = env_;

    auto stop_request = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, root_.socket().c_str(), sizeof(addr.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            return false;
        std::string req{0, 0, 0, 8};
        req.append(reinterpret_cast<const char*>(tarnwick::daemon::kInitFrame.data()), 8);
        const bool ok = ::write(fd, req.data(), req.size()) == 12;
        ::close(fd);
        return ok;
    };
    auto login = [&](DaemonProcess& p) {
        const std::string reply =
            http("POST", "/login", nlohmann::json{{"url", url}, {"token", session_token()}, {"force", true}}.dump());
        EXPECT_NE(reply.find("\"code\":0"), std::string::npos) << reply << "\n" << p.log();
        EXPECT_TRUE(healthz_login(true));
        EXPECT_TRUE(std::filesystem::exists(root_.data() / "auth.token"));
    };

    auto p = start({}, env);
    ASSERT_TRUE(notify_->wait_for("READY=1\n")) << p->log();
    login(*p);
    EXPECT_TRUE(notify_->wait_for_prefix("STATUS=Ready; ")) << p->log();

    // Logged in with auto connect off: a stop request logs out; the process stays.
    ASSERT_TRUE(stop_request());
    ASSERT_TRUE(p->wait_log("daemon stopped")) << p->log();
    EXPECT_TRUE(p->log_has("shutdown daemon"));
    EXPECT_TRUE(healthz_login(false));
    EXPECT_FALSE(std::filesystem::exists(root_.data() / "auth.token"));
    EXPECT_TRUE(notify_->wait_for("STATUS=NotLogin;\n"));

    // SIGTERM keeps the login record.
    login(*p);
    p->signal(SIGTERM);
    ASSERT_EQ(p->wait_exit(), 0) << p->log();
    EXPECT_TRUE(std::filesystem::exists(root_.data() / "auth.token")) << "SIGTERM keeps the login record";

    // With auto connect on the next start logs in from the record, and a stop
    // request changes nothing.
    std::ofstream(root_.data() / "settings.json")
        << R"({"exit_node":false,"super_layer":0,"adv_routes":[],"auto_connect":true,"networks":[]})";
    auto again = start({}, env, "again.log");
    // The automatic login runs beside the API.
    ASSERT_TRUE(again->wait_log("api running")) << again->log();
    ASSERT_TRUE(again->wait_log("successful login")) << again->log();
    EXPECT_TRUE(healthz_login(true)) << again->log();
    EXPECT_FALSE(again->log_has("auto login failed"));
    ASSERT_TRUE(stop_request());
    ASSERT_TRUE(again->wait_log("pipe connect from"));
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait_exit(), 0) << again->log();
    EXPECT_FALSE(again->log_has("shutdown daemon"));
    EXPECT_TRUE(std::filesystem::exists(root_.data() / "auth.token"));
}

TEST_F(DaemonProgram, AutoConnectWithoutLoginRecordStartsLoggedOut) {
    std::filesystem::create_directories(root_.data());
    std::ofstream(root_.data() / "settings.json")
        << R"({"exit_node":false,"super_layer":0,"adv_routes":[],"auto_connect":true,"networks":[]})";
    auto p = start();
    ASSERT_TRUE(notify_->wait_for("READY=1\n")) << p->log();
    // The automatic login runs beside the API, so its outcome may follow READY.
    EXPECT_TRUE(p->wait_log("auto login failed, fallback to default state")) << p->log();
    EXPECT_TRUE(p->log_has("ReadSettings"));
    EXPECT_TRUE(healthz_login(false));
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(), 0) << p->log();
}

// A daemon restarted while the control server is out of reach (its packets
// silently dropped) serves its API at once; its login from the record needs
// no call, but its saved network's configuration cannot be fetched. Once the
// path heals the network joins by itself, within a back-off step (here the
// pause is still short; the attempt in flight at the heal ends with the
// control channel's own reconnection).
TEST_F(DaemonProgram, AutoConnectWaitsOutAControlServerOutage) {
    const std::string network = "0a0b0c0d";
    serve_control(nlohmann::json{{"networks",
                                  {{{"id", network},
                                    {"name", "lab"},
                                    {"subnet", "198.18.6.0/24"},
                                    {"dns", nlohmann::json::array()},
                                    {"acl", nlohmann::json::array()}}}},
                                 {"relay_groups", nlohmann::json::array()},
                                 {"credentials", {{{"user_token", session_token()}, {"user", "u"}}}}}
                      .dump());
    if (HasFatalFailure())
        return;
    // A first run logs in (the server issues the device token); SIGTERM keeps
    // the login record. The network and auto connect are saved as a connect
    // and the setting would save them.
    {
        auto first = start({}, env_, "first.log");
        ASSERT_TRUE(notify_->wait_for("READY=1\n")) << first->log();
        const std::string login =
            http("POST", "/login", nlohmann::json{{"url", url_}, {"token", session_token()}, {"force", false}}.dump());
        ASSERT_NE(login.find("\"code\":0"), std::string::npos) << login << "\n" << first->log();
        first->signal(SIGTERM);
        ASSERT_EQ(first->wait_exit(), 0) << first->log();
    }
    std::ofstream(root_.data() / "settings.json")
        << R"({"exit_node":false,"super_layer":0,"adv_routes":[],"auto_connect":true,"networks":[")" << network
        << R"("]})";

    // Every packet to the server's port is dropped, without an answer.
    std::ofstream(work_ / "cut.nft") << "table inet cut {\n  chain out {\n    type filter hook output priority 0;\n"
                                     << "    ip daddr 127.0.0.1 tcp dport " << server_->port() << " drop\n  }\n}\n";
    ASSERT_EQ(ns_->exec({"nft", "-f", (work_ / "cut.nft").string()}).status, 0);
    const auto started = std::chrono::steady_clock::now();
    notify_ = std::make_unique<NotifyListener>(work_ / "notify-again.sock");
    auto p = start({}, env_, "again.log");

    // The API serves during the cut, long before a first connect attempt ends.
    ASSERT_TRUE(notify_->wait_for("READY=1\n", 10s)) << p->log();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_TRUE(p->wait_log("successful login", 10s)) << p->log();
    EXPECT_TRUE(healthz_login(true)) << p->log();

    std::this_thread::sleep_until(started + 25s);  // the outage's length, not a wait for an outcome
    EXPECT_TRUE(p->log_has("WARN tarnwick::daemon: auto connect failed network=\"0a0b0c0d\"")) << p->log();
    EXPECT_NE(ns_->exec({"ip", "link", "show", network}).status, 0);
    ASSERT_EQ(ns_->exec({"nft", "delete", "table", "inet", "cut"}).status, 0);
    const auto healed = std::chrono::steady_clock::now();

    const auto until = healed + 40s;
    while (ns_->exec({"ip", "link", "show", network}).status != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(200ms);
    ASSERT_EQ(ns_->exec({"ip", "link", "show", network}).status, 0) << p->log();
    // A bound for a loaded machine: 9 s here, 5 s of it the device's bring-up pause.
    EXPECT_LT(std::chrono::steady_clock::now() - healed, 30s) << p->log();
    EXPECT_TRUE(p->wait_log("auto connect joined network after retries network=\"0a0b0c0d\"", 10s)) << p->log();
    // One warning for the whole outage, and the login never failed.
    const std::string log = p->log();
    std::size_t warned = 0;
    for (std::size_t at = 0; (at = log.find("auto connect failed", at)) != std::string::npos; ++at)
        ++warned;
    EXPECT_EQ(warned, 1u) << log;
    EXPECT_FALSE(p->log_has("auto login failed")) << log;
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(), 0) << p->log();
}

// IPv4 forwarding that a daemon turned on for its exit-node offer and could
// not put back (SIGKILL) goes back to the host's own value: the originals are
// kept with the boot in the state directory before the change, where the
// service manager's stop before a restart does not remove them as it does the
// runtime directory, and the next daemon puts them back, so that its own
// logout and stop end at the first value too. A record of another boot
// changes nothing: the reboot has put the host's own values back already.
TEST_F(DaemonProgram, ForwardingComesBackAfterAKill) {
    serve_control();
    if (HasFatalFailure())
        return;
    auto ip_forward = [&] {
        std::string v = ns_->exec({"sysctl", "-n", "net.ipv4.ip_forward"}).output;
        while (!v.empty() && v.back() == '\n')
            v.pop_back();
        return v;
    };
    std::string boot_id = read_text("/proc/sys/kernel/random/boot_id");
    boot_id = boot_id.substr(0, boot_id.find('\n'));
    ASSERT_FALSE(boot_id.empty());
    ASSERT_EQ(ns_->exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=0"}).status, 0);
    std::filesystem::create_directories(root_.data());
    std::ofstream(root_.data() / "settings.json")
        << R"({"exit_node":true,"super_layer":0,"adv_routes":[],"auto_connect":true,"networks":[]})";
    const std::filesystem::path kept = root_.data() / "host-values.json";

    auto p = start({}, env_);
    ASSERT_TRUE(notify_->wait_for("READY=1\n")) << p->log();
    const std::string reply =
        http("POST", "/login", nlohmann::json{{"url", url_}, {"token", session_token()}, {"force", true}}.dump());
    ASSERT_NE(reply.find("\"code\":0"), std::string::npos) << reply << "\n" << p->log();
    EXPECT_EQ(ip_forward(), "1");
    EXPECT_EQ(read_text(kept), R"({"boot_id":")" + boot_id + R"(","ip_forward":"0"})");
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    p->signal(SIGKILL);
    ASSERT_TRUE(p->wait_exit().has_value());
    ASSERT_EQ(ip_forward(), "1");
    // What the service manager does at every stop of the unit, the one before
    // an automatic restart included.
    std::filesystem::remove_all(root_.run / "tarnwick");

    // The restart logs in from the record and offers the exit node again.
    auto again = start({}, env_, "again.log");
    ASSERT_TRUE(again->wait_log("api running")) << again->log();
    ASSERT_TRUE(again->wait_log("successful login")) << again->log();
    EXPECT_TRUE(healthz_login(true)) << again->log();
    EXPECT_TRUE(again->log_has("restore host values left by an earlier run")) << again->log();
    EXPECT_EQ(ip_forward(), "1");
    const std::string logout = http("POST", "/logout");
    EXPECT_NE(logout.find("\"code\":0"), std::string::npos) << logout << "\n" << again->log();
    EXPECT_EQ(ip_forward(), "0");
    again->signal(SIGTERM);
    ASSERT_EQ(again->wait_exit(), 0) << again->log();
    EXPECT_EQ(ip_forward(), "0");
    EXPECT_FALSE(std::filesystem::exists(kept));

    // Forwarding that this boot turned on is not undone by an earlier boot's record.
    ASSERT_EQ(ns_->exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}).status, 0);
    std::ofstream(kept) << R"({"boot_id":"00000000-0000-0000-0000-000000000000","ip_forward":"0"})";
    auto later = start({}, {}, "later.log");
    ASSERT_TRUE(later->wait_log("api running")) << later->log();
    EXPECT_TRUE(later->log_has("ignoring host values of an earlier boot")) << later->log();
    EXPECT_FALSE(later->log_has("restore host values left by an earlier run"));
    EXPECT_FALSE(std::filesystem::exists(kept));
    later->signal(SIGTERM);
    ASSERT_EQ(later->wait_exit(), 0) << later->log();
    EXPECT_EQ(ip_forward(), "1");
}

// The overlay's policy rules that an earlier run left (killed, so its stop
// never removed them) go when the next daemon starts, logged in or not, so
// that its stop leaves none behind; another program's rule at one of our
// priorities stays.
TEST_F(DaemonProgram, PolicyRulesOfAnEarlierRunGo) {
    auto rules = [&] {
        return ns_->exec({"ip", "-4", "rule", "show"}).output;
    };
    const std::vector<std::vector<std::string>> planted = {
        {"ip", "-4", "rule", "add", "priority", "8000", "fwmark", "0xb9223374", "lookup", "main"},
        {"ip", "-4", "rule", "add", "priority", "8010", "fwmark", "38200", "lookup", "main"},
        {"ip", "-4", "rule", "add", "priority", "8020", "fwmark", "38200", "lookup", "default"},
        {"ip", "-4", "rule", "add", "priority", "8030", "fwmark", "38200", "unreachable"},
        {"ip", "-4", "rule", "add", "priority", "8060", "lookup", "95"},
        {"ip", "-4", "rule", "add", "priority", "8060", "not", "fwmark", "38200", "lookup", "95"},
        // Another program's, at our first priority.
        {"ip", "-4", "rule", "add", "priority", "8000", "fwmark", "0x7", "lookup", "main"},
    };
    for (const auto& cmd : planted)
        ASSERT_EQ(ns_->exec(cmd).status, 0) << cmd[5] << " " << cmd[6] << " " << cmd[7];
    ASSERT_NE(rules().find("8060:\tfrom all lookup 95"), std::string::npos) << rules();

    auto p = start();
    ASSERT_TRUE(notify_->wait_for("READY=1\n")) << p->log();
    EXPECT_TRUE(healthz_login(false));
    p->signal(SIGTERM);
    ASSERT_EQ(p->wait_exit(), 0) << p->log();
    EXPECT_FALSE(p->log_has("remove policy rules failed")) << p->log();

    const std::string left = rules();
    for (const char* ours : {"8000:\tfrom all fwmark 0xb9223374 lookup main", "8010:", "8020:", "8030:", "8060:"})
        EXPECT_EQ(left.find(ours), std::string::npos) << ours << "\n" << left;
    EXPECT_NE(left.find("8000:\tfrom all fwmark 0x7 lookup main"), std::string::npos) << left;
}

}  // namespace
