// The operation and status routes over HTTP against a real Daemon, logged in
// through the stand-in control server over TLS, in a private network
// namespace that the whole test process enters before it starts a thread
// (CTest runs each case as a process of its own).
#include "../http_client.hpp"
#include "../null_netfilter.hpp"

#include "tarnwick/api/access.hpp"
#include "tarnwick/api/server.hpp"
#include "tarnwick/daemon/host_settings.hpp"

#include "api/client/network.pb.h"

#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_testing/base64url.hpp"
#include "tarnwick_testing/control_server.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/netns.hpp"
#include "tarnwick_testing/quiet_core.hpp"

#include <gtest/gtest.h>

// Requests in tables leave their trailing fields at the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <array>
#include <future>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

using namespace tarnwick;
using namespace std::chrono_literals;
using api_test::Fetch;
using api_test::fetch;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSync = "/api.client.network.NetworkApi/Sync";
const std::string kJson = "Content-Type: application/json";
const std::string kOk = R"({"code":0,"message":null,"data":null})";

using tarnwick_testing::base64url;

// A session token whose claims name tenant user `user`.
std::string session_token(int user = 7) {
    return base64url(R"({"alg":"none"})") + "." +
           base64url(R"({"session_id":"s-1","sub":"user","tenant_id":3,"tenant_user_id":)" + std::to_string(user) +
                     "}") +
           ".sig";
}

constexpr uid_t kNobody = 65534;

// One HTTP/1.1 request's bytes.
std::string http1_request(const std::string& method, const std::string& path, const std::string& body = {}) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:7141\r\nConnection: close\r\n";
    if (!body.empty())
        request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return request;
}

// Sends `request` `times` times, one connection each, from a child process
// that has become account `uid`; the answers, one after the other. The test
// process runs the daemon's threads, so the child makes only system calls on
// memory made before the fork: an allocation there could wait forever on a
// lock another thread held at the fork.
std::string as_account(uid_t uid, const std::string& request, int times = 1) {
    int out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0)
        return "no socket pair";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        for (int i = 0; i < times; ++i) {
            const int fd = api_test::connect_to(7141);
            if (fd < 0)
                ::_exit(3);
            for (std::size_t off = 0; off < request.size();) {
                const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    ::_exit(4);
                off += static_cast<std::size_t>(n);
            }
            char buf[4096];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 30000) != 1)
                    ::_exit(5);
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                if (::send(out[1], buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                    ::_exit(6);
            }
            ::close(fd);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text = api_test::read_until_close(out[0], 60s);
    ::close(out[0]);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return text;
}

// The status line and the body of an answer.
std::pair<std::string, std::string> status_and_body(const std::string& answer) {
    const auto line = answer.find("\r\n");
    const auto body = answer.find("\r\n\r\n");
    return {answer.substr(0, line), body == std::string::npos ? std::string() : answer.substr(body + 4)};
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs sysctl for real inside the namespace, except for the host-wide
// queueing discipline, which it records.
class NamespaceHost final : public daemon::HostSettings {
public:
    std::expected<daemon::SysctlRun, std::error_code> sysctl(const std::vector<std::string>& args) override {
        for (const auto& a : args) {
            if (a.starts_with("net.core.default_qdisc"))
                return daemon::SysctlRun{};
        }
        return real_.sysctl(args);
    }

private:
    daemon::SysctlProgram real_;
};

class Operations : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tarnwick_testing::is_root())
            GTEST_SKIP() << "needs root for a private network namespace";
        auto entered = tarnwick_testing::enter_private_netns();
        ASSERT_TRUE(entered.has_value()) << entered.error();

        char tmpl[] = "/tmp/tarnwick-api-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        auto server = tarnwick_testing::ControlServer::start_trusted(root_ / "pki");
        ASSERT_TRUE(server.has_value()) << server.error();
        control_ = std::move(*server);
        control_->set_default(std::string(kSync), tarnwick_testing::Reply::held());

        dirs_ = dir::Dir(root_ / "data", root_ / "log", root_ / "cache");
        for (const auto& d : {dirs_.data_dir(), dirs_.log_dir(), dirs_.cache_dir()})
            fs::create_directories(d);
        rt_ = std::make_unique<runtime::Runtime>(2);
        DaemonOptions o;
        o.host_settings = std::make_shared<NamespaceHost>();
        o.app.build_pause = 0s;
        o.app.port = 0;
        o.app.core_options = [](const auto&) {
            return tarnwick_testing::quiet_core();
        };
        o.replacing = [this] { swap_.pass(); };
        daemon_ = Daemon::with_netfilter(dirs_, std::make_unique<api_test::NullNetfilter>(), std::move(o));

        tarnwick::api::ApiServerOptions so;
        so.port = 7141;  // the namespace's own loopback: the real port is free here
        const dir::Dir d = dirs_;
        so.dirs = [d]() -> std::expected<dir::Dir, dir::Error> { return d; };
        auto api_server = rt_->block_on(tarnwick::api::ApiServer::new_(daemon_, so));
        ASSERT_TRUE(api_server.has_value()) << api_server.error().to_string();
        task_ = runtime::spawn(rt_->executor(), tarnwick::api::ApiServer::run(std::move(*api_server)));
    }

    void TearDown() override {
        swap_.release();
        if (daemon_ && rt_)
            (void)rt_->block_on(daemon_->logout());
        task_.abort();
        daemon_.reset();
        rt_.reset();
        if (control_)
            control_->stop();
        ::unsetenv("TARNWICK_CA_FILE");
        if (!root_.empty())
            fs::remove_all(root_);
    }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(control_->port()); }
    // The device id of the login that stands, from /healthz.
    std::string client_id() const {
        const auto health = fetch(7141, {"GET", "/healthz"}).body;
        const auto pos = health.find(R"("client":{"id":")");
        return pos == std::string::npos ? std::string() : health.substr(pos + 16, 10);
    }
    std::string login_body(bool force = false, int user = 7) const {
        return R"({"url":")" + url() + R"(","token":")" + session_token(user) + R"(","force":)" +
               (force ? "true" : "false") + "}";
    }

    api_test::Reply post(const std::string& path, std::optional<std::string> body = std::nullopt, bool http2 = false) {
        Fetch f{"POST", path, std::move(body), {}, http2};
        if (f.body)
            f.headers.push_back(kJson);
        return fetch(7141, f);
    }

    // The next GetNetwork answers with this network and these addresses.
    void serve_network(NetId id, std::vector<std::string> addresses) {
        ::api::client::network::Network n;
        n.set_id(std::string(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
        for (auto& a : addresses)
            n.add_address(a);
        control_->script("/api.client.network.NetworkApi/GetNetwork", tarnwick_testing::Reply::of(n));
    }

    // Holds a login's swap (DaemonOptions::replacing) while armed: the login
    // has put its State in place of the standing one and waits, holding the
    // login state's lock, until released.
    struct SwapGate {
        std::mutex mutex;
        std::condition_variable changed;
        bool armed = false;
        bool held = false;

        void pass() {
            std::unique_lock lock(mutex);
            if (!armed)
                return;
            held = true;
            changed.notify_all();
            changed.wait_for(lock, 60s, [this] { return !armed; });
        }
        bool wait_held() {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 30s, [this] { return held; });
        }
        void release() {
            std::lock_guard lock(mutex);
            armed = false;
            changed.notify_all();
        }
    };

    fs::path root_;
    dir::Dir dirs_;
    std::unique_ptr<tarnwick_testing::ControlServer> control_;
    std::unique_ptr<runtime::Runtime> rt_;
    std::shared_ptr<Daemon> daemon_;
    runtime::TaskHandle task_;
    SwapGate swap_;
};

}  // namespace

TEST_F(Operations, EndpointFileOnThePort) {
    EXPECT_EQ(slurp(dirs_.cache_dir() / "endpoint"), "7141");
}

TEST_F(Operations, LoginStatusMetricsAndLogout) {
    auto family = metrics::Registry::global().counter_family("network_tx_bytes", "Number of network send bytes", {"network"});
    ASSERT_TRUE(family);
    family->with({"0a0b0c0d"})->inc(5);
    const auto before = fetch(7141, {"GET", "/metrics"});
    EXPECT_NE(before.body.find("network_tx_bytes{network=\"0a0b0c0d\",client=\"\"} 5"), std::string::npos)
        << before.body;

    logger::Capture capture(logger::Level::Info);
    const auto in = post("/login", login_body());
    EXPECT_EQ(in.status, 200);
    EXPECT_EQ(in.body, kOk);
    EXPECT_TRUE(capture.contains("INFO tarnwick::api: login success")) << ::testing::PrintToString(capture.lines());
    // The token travelled to the control server and nowhere into the log.
    for (const auto& line : capture.lines())
        EXPECT_EQ(line.find(session_token()), std::string::npos) << line;

    const auto health = fetch(7141, {"GET", "/healthz", {}, {}, true});
    EXPECT_EQ(health.status, 200);
    EXPECT_TRUE(health.body.starts_with(R"({"login":true,)")) << health.body;
    const auto pos = health.body.find(R"("client":{"id":")");
    ASSERT_NE(pos, std::string::npos) << health.body;
    const std::string id = health.body.substr(pos + 16, 10);

    const auto after = fetch(7141, {"GET", "/metrics"});
    EXPECT_NE(after.body.find("network_tx_bytes{network=\"0a0b0c0d\",client=\"" + id + "\"} 5"), std::string::npos)
        << after.body;

    // Logged in, not forced: "already login" with code 0, and the failure logged.
    capture.clear();
    EXPECT_EQ(post("/login", login_body()).body, R"({"code":0,"message":"already login","data":null})");
    EXPECT_TRUE(capture.contains(R"(ERROR tarnwick::api: login failed error="AlreadyLogin")"))
        << ::testing::PrintToString(capture.lines());

    EXPECT_EQ(fetch(7141, {"GET", "/list-network"}).body, R"({"networks":[]})");
    EXPECT_EQ(fetch(7141, {"GET", "/debug/p2p"}).body, R"({"code":0,"message":null,"data":{}})");
    EXPECT_EQ(fetch(7141, {"GET", "/status/0a0b0c0d0e"}).body,
              R"({"code":0,"message":null,"data":{"id":"0a0b0c0d0e","orb":null,"p2p":null}})");
    EXPECT_EQ(fetch(7141, {"PATCH", "/debug/p2p/0a0b0c0d0e"}).body, kOk);

    capture.clear();
    const auto out = post("/logout", std::nullopt, true);
    EXPECT_EQ(out.status, 200);
    EXPECT_TRUE(capture.contains("INFO tarnwick::api: logout success")) << ::testing::PrintToString(capture.lines());
    EXPECT_TRUE(fetch(7141, {"GET", "/healthz"}).body.starts_with(R"({"login":false,)"));
    // The identity stays after a logout, and with it the label.
    EXPECT_NE(fetch(7141, {"GET", "/metrics"}).body.find("client=\"" + id + "\""), std::string::npos);
}

TEST_F(Operations, TwoLoginsAtOnceRunOneAfterTheOther) {
    logger::Capture capture(logger::Level::Info);
    api_test::Reply a, b;
    std::thread first([&] { a = post("/login", login_body()); });
    std::thread second([&] { b = post("/login", login_body(), /*http2=*/true); });
    first.join();
    second.join();
    // One logs in; the other, carried out after it, finds the login there.
    const std::string already = R"({"code":0,"message":"already login","data":null})";
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(b.status, 200);
    EXPECT_TRUE((a.body == kOk && b.body == already) || (a.body == already && b.body == kOk))
        << a.body << " / " << b.body;
    EXPECT_EQ(control_->requests(tarnwick_testing::control_methods::kRegister).size(), 1u);
    EXPECT_TRUE(capture.contains("INFO tarnwick::api: login success"));
    EXPECT_TRUE(capture.contains(R"(ERROR tarnwick::api: login failed error="AlreadyLogin")"));
    EXPECT_TRUE(fetch(7141, {"GET", "/healthz"}).body.starts_with(R"({"login":true,)"));
}

TEST_F(Operations, ConnectRoutePermissionExitNodeDisconnect) {
    ASSERT_EQ(post("/login", login_body()).body, kOk);
    const auto net = *NetId::from_str("0a0b0c0d");
    serve_network(net, {"10.2.0.7/16"});
    logger::Capture capture(logger::Level::Info);
    EXPECT_EQ(post("/connect", R"({"network":"0A0B0C0D"})").body, kOk);
    EXPECT_TRUE(capture.contains("INFO tarnwick::api: connect to 0a0b0c0d success"))
        << ::testing::PrintToString(capture.lines());
    EXPECT_EQ(tarnwick_testing::run_command({"ip", "link", "show", "dev", "0a0b0c0d"}).status, 0);

    capture.clear();
    serve_network(net, {"10.2.0.7/16"});
    EXPECT_EQ(post("/connect", R"({"network":"0a0b0c0d"})", true).body,
              R"({"code":0,"message":"already connected","data":null})");
    EXPECT_TRUE(capture.contains(R"(ERROR tarnwick::api: connect failed error="Connected")"));

    const auto list = fetch(7141, {"GET", "/list-network"});
    EXPECT_TRUE(list.body.starts_with(R"({"networks":[{"id":"0a0b0c0d","address":["10.2.0.7/16"],)")) << list.body;
    EXPECT_NE(fetch(7141, {"GET", "/healthz"}).body.find(R"("networks":[{"id":"0a0b0c0d")"), std::string::npos);

    EXPECT_EQ(post("/set-route-permission", R"({"network_id":"0a0b0c0d"})").body, kOk);
    capture.clear();
    EXPECT_EQ(post("/set-route-permission", R"({"network_id":"01010101","permission":false})").body,
              R"({"code":4294967295,"message":"the network id: 01010101 is not exist","data":null})");
    EXPECT_TRUE(capture.contains(
        R"(ERROR tarnwick::api: set route permission failed error="the network id is not exist")"));

    EXPECT_EQ(post("/set-exit-node", "{}").body, kOk);
    EXPECT_EQ(post("/set-exit-node", R"({"network":"0a0b0c0d","exit_node":"0102030405"})").body,
              R"({"code":2,"message":"exit node 0102030405 not found","data":null})");
    EXPECT_EQ(post("/set-override-paths", R"({"network":"0a0b0c0d","paths":{"0102030405":{"Orb":3}}})").body, kOk);
    EXPECT_NE(fetch(7141, {"GET", "/list-network"}).body.find(R"("override_paths":{"0102030405":{"Orb":3}})"),
              std::string::npos);

    capture.clear();
    EXPECT_EQ(post("/disconnect", R"({"network":"0a0b0c0d"})").body, kOk);
    EXPECT_TRUE(capture.contains("INFO tarnwick::api: disconnect to 0a0b0c0d success"));
    EXPECT_EQ(fetch(7141, {"GET", "/list-network"}).body, R"({"networks":[]})");
    EXPECT_EQ(post("/disconnect-all").body, kOk);
    EXPECT_TRUE(capture.contains("INFO tarnwick::api: disconnect all success"));
    EXPECT_EQ(post("/logout").body, kOk);
}

// Another account reads the daemon but cannot change root's login, nor force its own over it.
TEST_F(Operations, OtherAccountsReadButDoNotDriveTheDaemon) {
    ASSERT_EQ(post("/login", login_body()).body, kOk);
    const std::string forbidden(tarnwick::api::kForbiddenText);
    struct Case {
        const char* method;
        const char* path;
        std::string body;
        const char* status;
    };
    const Case cases[] = {
        {"GET", "/healthz", "", "HTTP/1.1 200 OK"},
        {"GET", "/metrics", "", "HTTP/1.1 200 OK"},
        {"POST", "/setting/capabilities", R"({"exit_node":true})", "HTTP/1.1 403 Forbidden"},
        {"POST", "/set-exit-node", R"({"network":"0a0b0c0d","exit_node":"0102030405"})", "HTTP/1.1 403 Forbidden"},
        {"POST", "/login", login_body(true, 8), "HTTP/1.1 403 Forbidden"},
        {"POST", "/logout", "", "HTTP/1.1 403 Forbidden"},
    };
    for (const Case& c : cases) {
        const auto [status, body] =
            status_and_body(as_account(kNobody, http1_request(c.method, c.path, c.body)));
        EXPECT_EQ(status, c.status) << c.method << " " << c.path;
        if (std::string_view(c.status).ends_with("403 Forbidden")) {
            EXPECT_EQ(body, forbidden) << c.path;
        }
    }
    // Root's login stands as it was.
    const auto health = fetch(7141, {"GET", "/healthz"}).body;
    EXPECT_TRUE(health.starts_with(R"({"login":true,)")) << health;
    EXPECT_NE(health.find(R"("settings":{"exit_node":false,)"), std::string::npos) << health;
    EXPECT_EQ(control_->requests(tarnwick_testing::control_methods::kRegister).size(), 1u);
    EXPECT_FALSE(fs::exists(dirs_.data_dir() / "8"));
}

// With no login standing an account logs in and owns the login; root's
// identity of the same user does not sign for it.
TEST_F(Operations, AnAccountLogsInWithItsOwnIdentityOnly) {
    // User 8's identity is root's.
    ASSERT_EQ(post("/login", login_body(false, 8)).body, kOk);
    const std::string root_id = client_id();
    ASSERT_EQ(post("/logout").body, kOk);

    const auto same_user = as_account(kNobody, http1_request("POST", "/login", login_body(false, 8)));
    EXPECT_EQ(status_and_body(same_user).second, kOk);
    EXPECT_EQ(client_id().size(), 10u);
    EXPECT_NE(client_id(), root_id);
    EXPECT_TRUE(fs::exists(dirs_.data_dir() / "accounts" / "65534" / "8" / "identity.secret"));
    ASSERT_EQ(post("/logout").body, kOk);

    const auto own = as_account(kNobody, http1_request("POST", "/login", login_body(false, 7)));
    EXPECT_EQ(status_and_body(own).second, kOk);
    EXPECT_NE(slurp(dirs_.data_dir() / "auth.token").find(R"("owner_uid":65534)"), std::string::npos);
    // The owner drives its login.
    const auto out = as_account(kNobody, http1_request("POST", "/logout"));
    EXPECT_EQ(status_and_body(out).second, kOk);
    EXPECT_TRUE(fetch(7141, {"GET", "/healthz"}).body.starts_with(R"({"login":false,)"));
}

// No account can claim a user's identity ahead of the account it belongs to:
// another account's failed logins as user 44 leave root and the user's own
// desktop account identities of their own, and that account, logging in as 44
// afterwards, signs with none of theirs.
TEST_F(Operations, NoAccountClaimsAUsersIdentityAheadOfIt) {
    constexpr uid_t kDesktop = 1500;
    const auto login_as = [&](uid_t uid, const std::string& body) {
        return status_and_body(as_account(uid, http1_request("POST", "/login", body))).second;
    };
    // Logins that fail on a URL that does not parse, while no login stands.
    const std::string bad_url = R"({"url":"not a url","token":")" + session_token(44) + R"("})";
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(login_as(kNobody, bad_url), kOk);
    EXPECT_TRUE(fetch(7141, {"GET", "/healthz"}).body.starts_with(R"({"login":false,)"));

    ASSERT_EQ(post("/login", login_body(false, 44)).body, kOk);
    const std::string root_id = client_id();
    ASSERT_EQ(post("/logout").body, kOk);

    EXPECT_EQ(login_as(kDesktop, login_body(false, 44)), kOk);
    const std::string desktop_id = client_id();
    ASSERT_EQ(post("/logout").body, kOk);

    EXPECT_EQ(login_as(kNobody, login_body(false, 44)), kOk);
    const std::string nobody_id = client_id();
    ASSERT_EQ(post("/logout").body, kOk);

    EXPECT_EQ(root_id.size(), 10u);
    EXPECT_NE(desktop_id, root_id);
    EXPECT_NE(nobody_id, root_id);
    EXPECT_NE(nobody_id, desktop_id);
    EXPECT_EQ(control_->requests(tarnwick_testing::control_methods::kRegister).size(), 3u);
}

// The settings are the account's whose login made them: root's forced login
// over another account's login starts from the defaults, with IPv4
// forwarding back as found, while root forcing over its own login keeps its
// settings.
TEST_F(Operations, AnotherAccountsSettingsDoNotFollowRootsForcedLogin) {
    ASSERT_EQ(tarnwick_testing::run_command({"sysctl", "-q", "-w", "net.ipv4.ip_forward=0"}).status, 0);
    const auto as_nobody = [&](const std::string& path, const std::string& body) {
        return status_and_body(as_account(kNobody, http1_request("POST", path, body))).second;
    };
    const auto ip_forward = [] {
        return tarnwick_testing::run_command({"sysctl", "-n", "net.ipv4.ip_forward"}).output;
    };
    const auto health = [] {
        return fetch(7141, {"GET", "/healthz"}).body;
    };
    const std::string defaults =
        R"("super_layer":{"mode":0,"routes":[]},"exit_node":null,"settings":{"exit_node":false,"super_layer":0,)"
        R"("adv_routes":[],"auto_connect":false,"networks":[]}})";

    ASSERT_EQ(as_nobody("/login", login_body(false, 8)), kOk);
    ASSERT_EQ(as_nobody("/setting/capabilities", R"({"exit_node":true,"super_layer":1})"), kOk);
    ASSERT_EQ(as_nobody("/super-layer/routes", R"({"routes":["10.99.0.0/16"]})"), kOk);
    ASSERT_EQ(as_nobody("/setting/auto-connect", R"({"auto_connect":true})"), kOk);
    ASSERT_EQ(ip_forward(), "1\n");
    ASSERT_NE(health().find(R"("super_layer":{"mode":1,"routes":["10.99.0.0/16"]})"), std::string::npos) << health();

    ASSERT_EQ(post("/login", login_body(true, 7)).body, kOk);
    EXPECT_EQ(ip_forward(), "0\n");
    EXPECT_TRUE(health().ends_with(defaults)) << health();
    EXPECT_FALSE(fs::exists(dirs_.data_dir() / "settings.json"));
    // Only root's login is left to drive the daemon.
    EXPECT_EQ(status_and_body(as_account(kNobody, http1_request("POST", "/logout"))).first, "HTTP/1.1 403 Forbidden");

    ASSERT_EQ(post("/setting/capabilities", R"({"exit_node":true})").body, kOk);
    ASSERT_EQ(post("/setting/auto-connect", R"({"auto_connect":true})").body, kOk);
    ASSERT_EQ(post("/login", login_body(true, 7)).body, kOk);
    EXPECT_EQ(ip_forward(), "1\n");
    EXPECT_NE(health().find(R"("settings":{"exit_node":true,"super_layer":0,"adv_routes":[],"auto_connect":true,)"),
              std::string::npos)
        << health();
}

// Another account's changes that passed the gate while its login stood and
// then waited behind root's forced login (held at its swap, the login state's
// lock taken) are judged again when they act: refused with the gate's 403 (a
// connect, which the new login ended, says so instead), and root's new login
// starts from the defaults with nothing connected.
TEST_F(Operations, ChangesQueuedBehindRootsForcedLoginAreJudgedAgain) {
    ASSERT_EQ(tarnwick_testing::run_command({"sysctl", "-q", "-w", "net.ipv4.ip_forward=0"}).status, 0);
    ASSERT_EQ(status_and_body(as_account(kNobody, http1_request("POST", "/login", login_body(false, 8)))).second, kOk);
    serve_network(*NetId::from_str("0a0b0c0d"), {"10.2.0.7/16"});
    {
        std::lock_guard lock(swap_.mutex);
        swap_.armed = true;
    }
    api_test::Reply forced;
    std::thread root([&] { forced = post("/login", login_body(true, 7)); });
    std::string capabilities, connect;
    std::thread offer;
    std::thread join;
    if (swap_.wait_held()) {
        // The published owner is still 65534's: both pass the gate and wait.
        offer = std::thread([&] {
            capabilities = as_account(kNobody, http1_request("POST", "/setting/capabilities", R"({"exit_node":true})"));
        });
        join = std::thread(
            [&] { connect = as_account(kNobody, http1_request("POST", "/connect", R"({"network":"0a0b0c0d"})")); });
        EXPECT_TRUE(tarnwick_testing::eventually([&] { return daemon_->state().waiting() >= 2; }, 30s));
    } else {
        ADD_FAILURE() << "the forced login never reached its swap";
    }
    swap_.release();
    root.join();
    if (offer.joinable())
        offer.join();
    if (join.joinable())
        join.join();

    EXPECT_EQ(forced.body, kOk);
    const std::pair<std::string, std::string> refused{"HTTP/1.1 403 Forbidden", std::string(tarnwick::api::kForbiddenText)};
    EXPECT_EQ(status_and_body(capabilities), refused);
    EXPECT_EQ(status_and_body(connect),
              (std::pair<std::string, std::string>{
                  "HTTP/1.1 200 OK", R"({"code":4294967295,"message":"error: connect ended by a new login","data":null})"}));
    const std::string health = fetch(7141, {"GET", "/healthz"}).body;
    EXPECT_TRUE(health.ends_with(
        R"("super_layer":{"mode":0,"routes":[]},"exit_node":null,"settings":{"exit_node":false,"super_layer":0,)"
        R"("adv_routes":[],"auto_connect":false,"networks":[]}})"))
        << health;
    EXPECT_EQ(tarnwick_testing::run_command({"sysctl", "-n", "net.ipv4.ip_forward"}).output, "0\n");
    EXPECT_NE(tarnwick_testing::run_command({"ip", "link", "show", "dev", "0a0b0c0d"}).status, 0);
}

// A daemon that a restart left logged out keeps root's saved login for root:
// another account's login is refused (the saved settings and record stay
// untouched) until root logs out, which frees the device. A record that
// cannot be read counts as root's.
TEST_F(Operations, ASavedLoginStaysItsAccountsUntilItLogsOut) {
    const auto as_nobody = [&](const std::string& path, const std::string& body = {}) {
        return status_and_body(as_account(kNobody, http1_request("POST", path, body)));
    };
    const std::string saved_text =
        "Forbidden: the saved login of local account 0 stands until that account or root logs out";
    ASSERT_EQ(post("/login", login_body()).body, kOk);
    ASSERT_EQ(post("/setting/capabilities", R"({"exit_node":true})").body, kOk);
    ASSERT_EQ(post("/super-layer/routes", R"({"routes":["10.99.0.0/16"]})").body, kOk);
    // What a restart with auto connect off leaves: no login, root's record and settings.
    ASSERT_TRUE(rt_->block_on(daemon_->stop_for_exit()).has_value());
    const std::string record = slurp(dirs_.data_dir() / "auth.token");
    const std::string settings = slurp(dirs_.data_dir() / "settings.json");
    ASSERT_NE(settings.find(R"("exit_node": true)"), std::string::npos) << settings;

    const auto refused = as_nobody("/login", login_body(false, 9));
    EXPECT_EQ(refused.first, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(refused.second, saved_text);
    EXPECT_EQ(as_nobody("/logout").second, saved_text);
    EXPECT_EQ(slurp(dirs_.data_dir() / "auth.token"), record);
    EXPECT_EQ(slurp(dirs_.data_dir() / "settings.json"), settings);
    EXPECT_EQ(control_->requests(tarnwick_testing::control_methods::kRegister).size(), 1u);

    // Root ends the saved login: the next account's login goes ahead.
    ASSERT_EQ(post("/logout").body, kOk);
    EXPECT_FALSE(fs::exists(dirs_.data_dir() / "auth.token"));
    EXPECT_FALSE(fs::exists(dirs_.data_dir() / "settings.json"));
    EXPECT_EQ(as_nobody("/login", login_body(false, 9)).second, kOk);
    ASSERT_EQ(as_nobody("/logout").second, kOk);

    // A record nobody can read may be root's: only root logs in over it.
    std::ofstream(dirs_.data_dir() / "auth.token") << "{";
    EXPECT_EQ(as_nobody("/login", login_body(false, 9)).second, saved_text);
    EXPECT_EQ(post("/login", login_body()).body, kOk);
}

// Reading the available networks asks the control server each time: a burst of
// another account's reads asks it nothing, while root still gets its answer.
TEST_F(Operations, OtherAccountsDoNotReachTheControlServerThroughAvailableNetworks) {
    ASSERT_EQ(post("/login", login_body()).body, kOk);
    const std::string get_networks = "/api.client.network.NetworkApi/GetNetworks";
    const std::size_t before = control_->requests(get_networks).size();
    constexpr int kBurst = 40;
    const std::string answers = as_account(kNobody, http1_request("GET", "/available-network"), kBurst);
    std::size_t refused = 0;
    for (auto at = answers.find("HTTP/1.1 403 Forbidden"); at != std::string::npos;
         at = answers.find("HTTP/1.1 403 Forbidden", at + 1))
        ++refused;
    EXPECT_EQ(refused, std::size_t{kBurst});
    EXPECT_LE(control_->requests(get_networks).size() - before, 2u);

    const auto own = fetch(7141, {"GET", "/available-network"});
    EXPECT_EQ(own.status, 200);
    EXPECT_TRUE(own.body.starts_with(R"({"networks":)")) << own.body;
    EXPECT_GE(control_->requests(get_networks).size(), before + 1);
}

// One account's idle connections do not lock root out.
TEST_F(Operations, OneAccountsIdleConnectionsLeaveRoomForRoot) {
    int release[2];
    int report[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(release[1]);
        ::close(report[0]);
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(2);
        // System calls only, as in as_account: the connections stay open until exit.
        for (int i = 0; i < 300; ++i)
            (void)api_test::connect_to(7141);
        (void)::send(report[1], "held", 4, MSG_NOSIGNAL);
        ::close(report[1]);
        char c;
        (void)::read(release[0], &c, 1);  // until the test is done
        ::_exit(0);
    }
    ::close(release[0]);
    ::close(report[1]);
    EXPECT_EQ(api_test::read_until_close(report[0], 60s), "held");
    ::close(report[0]);
    // More than the server's 256 are open: root still gets its answer.
    const auto health = fetch(7141, {"GET", "/healthz"});
    EXPECT_EQ(health.status, 200);
    ::close(release[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

namespace {

// The server's ends of API connections still open (established, or closed
// by the client and not yet by the server).
std::size_t open_api_connections() {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    std::size_t n = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local.ends_with(":1BE5") && (state == "01" || state == "08"))
            ++n;
    }
    return n;
}

// A child process of account `uid` that sends `request` on `times`
// connections of its own and leaves them all at once when told to (by
// exiting), without reading an answer. System calls only, as in as_account.
class Leaver {
public:
    Leaver(uid_t uid, const std::string& request, int times) {
        int release[2];
        if (::pipe2(release, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(release[1]);
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(2);
            for (int i = 0; i < times; ++i) {
                const int fd = api_test::connect_to(7141);
                if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
                    ::_exit(3);
            }
            char c;
            (void)::read(release[0], &c, 1);
            ::_exit(0);
        }
        ::close(release[0]);
        release_ = release[1];
    }
    ~Leaver() { leave(); }

    // The child exits: its connections close.
    void leave() {
        if (release_ >= 0)
            ::close(release_);
        release_ = -1;
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

}  // namespace

// Another account's logins hold root's up no longer. While one of its logins
// runs against a server that does not answer, ten more come: one waits, the
// others are refused at once (one login per account waits), and the one that
// waits, its client gone, is dropped without contacting the server; root's
// login is the next to run.
TEST_F(Operations, GoneLoginsOfAnotherAccountDoNotHoldRootsUp) {
    const std::string prepare(tarnwick_testing::control_methods::kPrepare);
    control_->script(prepare, tarnwick_testing::Reply::held());
    const std::string login = http1_request("POST", "/login", login_body(true, 8));
    std::string running;
    std::thread holder([&] { running = as_account(kNobody, login); });
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return control_->requests(prepare).size() == 1; }, 30s));

    Leaver leaver(kNobody, login, 10);
    // Nine refused and closed: the running login's connection and the waiting one's are left.
    EXPECT_TRUE(tarnwick_testing::eventually([] { return open_api_connections() == 2; }, 30s))
        << open_api_connections();
    leaver.leave();
    EXPECT_TRUE(tarnwick_testing::eventually([] { return open_api_connections() == 1; }, 30s))
        << open_api_connections();

    api_test::Reply root;
    std::thread root_login([&] { root = post("/login", login_body(true)); });
    EXPECT_TRUE(tarnwick_testing::eventually([] { return open_api_connections() == 2; }, 30s));
    control_->release_held();
    root_login.join();
    holder.join();
    EXPECT_EQ(root.body, kOk);
    // The running login ran to its end and answered its client.
    EXPECT_TRUE(status_and_body(running).first.starts_with("HTTP/1.1 200")) << running;
    // Two logins reached the server: the one that ran and root's.
    EXPECT_EQ(control_->requests(prepare).size(), 2u);
    EXPECT_EQ(slurp(dirs_.data_dir() / "auth.token").find("owner_uid"), std::string::npos);

    // A login let in while none stood is judged again when its turn comes:
    // root's, run meanwhile, now stands, so the other account's is refused.
    ASSERT_EQ(post("/logout").body, kOk);
    control_->script(prepare, tarnwick_testing::Reply::held());
    std::thread second_root([&] { root = post("/login", login_body(true)); });
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return control_->requests(prepare).size() == 3; }, 30s));
    std::string late;
    std::thread waiter([&] { late = as_account(kNobody, login); });
    EXPECT_TRUE(tarnwick_testing::eventually([] { return open_api_connections() == 2; }, 30s));
    control_->release_held();
    second_root.join();
    waiter.join();
    EXPECT_EQ(root.body, kOk);
    EXPECT_EQ(status_and_body(late), std::make_pair(std::string("HTTP/1.1 403 Forbidden"),
                                                    std::string(tarnwick::api::kForbiddenText)))
        << late;
    EXPECT_EQ(control_->requests(prepare).size(), 3u);
}

// A logout ends only what its account may end. During root's forced login
// (its registration slowed): the replaced account's logout ends that
// account's own standing login but not root's login under way; a third
// account's is refused; root's own logout ends it. With nothing standing or
// saved, any account may log out: that ends its own login under way and no
// other account's.
TEST_F(Operations, ALogoutEndsOnlyWhatItsAccountMayEnd) {
    constexpr uid_t kThird = 1500;
    const std::string reg(tarnwick_testing::control_methods::kRegister);
    const auto logout_as = [&](uid_t uid) -> std::pair<int, std::string> {
        if (uid == 0) {
            const auto r = post("/logout");
            return {static_cast<int>(r.status), r.body};
        }
        const auto [line, body] = status_and_body(as_account(uid, http1_request("POST", "/logout")));
        return {line.starts_with("HTTP/1.1 200") ? 200 : line.starts_with("HTTP/1.1 403") ? 403 : 0, body};
    };
    // Runs `act` while a login of `login` waits for its slowed registration;
    // the login's answer.
    const auto while_registering = [&](const std::function<std::string()>& login, const std::function<void()>& act) {
        const std::size_t registered = control_->requests(reg).size();
        control_->delay(reg, 2000ms);
        std::string answer;
        std::thread under_way([&] { answer = login(); });
        EXPECT_TRUE(tarnwick_testing::eventually([&] { return control_->requests(reg).size() == registered + 1; }, 30s));
        act();
        under_way.join();
        control_->delay(reg, 0ms);
        return answer;
    };
    const auto roots_forced_login = [&] { return post("/login", login_body(true, 7)).body; };

    struct Row {
        const char* name;
        uid_t who;
        int status;          // of the logout
        bool roots_stands;   // root's forced login stands afterwards
    };
    const Row rows[] = {
        {"the replaced account", kNobody, 200, true},
        {"a third account", kThird, 403, true},
        {"root", 0, 200, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(status_and_body(as_account(kNobody, http1_request("POST", "/login", login_body(false, 8)))).second,
                  kOk);
        std::pair<int, std::string> logout;
        const std::string forced = while_registering(roots_forced_login, [&] { logout = logout_as(row.who); });
        EXPECT_EQ(logout.first, row.status) << logout.second;
        if (row.roots_stands) {
            EXPECT_EQ(forced, kOk);
            EXPECT_EQ(daemon_->login_owner(), std::optional<Uid>(0));
            // Root's login is not the replaced account's to take back.
            EXPECT_EQ(status_and_body(as_account(kNobody, http1_request("POST", "/login", login_body(false, 8)))).first,
                      "HTTP/1.1 403 Forbidden");
        } else {
            EXPECT_NE(forced.find("login ended by a logout"), std::string::npos) << forced;
            EXPECT_EQ(daemon_->login_owner(), std::nullopt);
        }
        ASSERT_EQ(post("/logout").body, kOk);
    }

    // Nothing standing or saved: another account's logout answers as a
    // logout of a logged-out daemon does, and ends its own login under way
    // only.
    EXPECT_EQ(logout_as(kThird), std::pair(200, kOk));
    const auto nobodys_login = [&] {
        return status_and_body(as_account(kNobody, http1_request("POST", "/login", login_body(false, 8)))).second;
    };
    EXPECT_EQ(while_registering(nobodys_login, [&] { EXPECT_EQ(logout_as(kThird), std::pair(200, kOk)); }), kOk);
    EXPECT_EQ(daemon_->login_owner(), std::optional<Uid>(kNobody));
    ASSERT_EQ(logout_as(kNobody), std::pair(200, kOk));
    const std::string ended =
        while_registering(nobodys_login, [&] { EXPECT_EQ(logout_as(kNobody), std::pair(200, kOk)); });
    EXPECT_NE(ended.find("login ended by a logout"), std::string::npos) << ended;
    EXPECT_EQ(daemon_->login_owner(), std::nullopt);
    EXPECT_FALSE(fs::exists(dirs_.data_dir() / "auth.token"));
}

// Another account's capability changes against its slow server hold only
// their own turn: root's logout, queued behind ten of them, acts at once (not
// after the server answered each), and the changes then find no login.
TEST_F(Operations, RootsLogoutDoesNotWaitBehindAnotherAccountsSlowChanges) {
    ASSERT_EQ(tarnwick_testing::run_command({"sysctl", "-q", "-w", "net.ipv4.ip_forward=0"}).status, 0);
    ASSERT_EQ(status_and_body(as_account(kNobody, http1_request("POST", "/login", login_body(false, 8)))).second, kOk);
    const std::string update = "/api.client.client.ClientApi/UpdateCapabilities";
    control_->delay(update, 5000ms);
    constexpr int kChanges = 10;
    std::vector<std::string> answers(kChanges);
    std::vector<std::thread> changes;
    for (int i = 0; i < kChanges; ++i) {
        changes.emplace_back([&answers, i] {
            answers[i] =
                as_account(kNobody, http1_request("POST", "/setting/capabilities", R"({"exit_node":true})"));
        });
    }
    // Every change has arrived and one is with the server.
    ASSERT_TRUE(tarnwick_testing::eventually(
        [&] { return open_api_connections() == kChanges && control_->requests(update).size() == 1; }, 30s));

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(post("/logout").body, kOk);
    const auto took = std::chrono::steady_clock::now() - asked;
    // The change with the server is not waited for either (5 s); before, the
    // logout waited for every queued change's answer (about 50 s).
    EXPECT_LT(took, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    for (auto& t : changes)
        t.join();
    control_->delay(update, 0ms);
    for (const std::string& answer : answers) {
        const auto [line, body] = status_and_body(answer);
        EXPECT_EQ(line, "HTTP/1.1 200 OK") << answer;
        EXPECT_EQ(body, R"({"code":1,"message":"not login","data":null})") << answer;
    }
    // Only the change that was with the server reached it.
    EXPECT_EQ(control_->requests(update).size(), 1u);
    EXPECT_FALSE(fs::exists(dirs_.data_dir() / "settings.json"));
    EXPECT_EQ(tarnwick_testing::run_command({"sysctl", "-n", "net.ipv4.ip_forward"}).output, "0\n");
}

// Root's login does not wait for another account's login to that account's
// slow server: it ends that login as root's logout would and stands within
// seconds; the other login then answers that it was ended, and nothing of it
// stands (no record of its account, root's login in place). Root's forced
// login over that account's standing login, and root's plain login while
// none stands.
TEST_F(Operations, RootsLoginEndsAnotherAccountsLoginUnderWay) {
    const std::string reg(tarnwick_testing::control_methods::kRegister);
    const std::string theirs_login = http1_request("POST", "/login", login_body(true, 8));
    struct Row {
        const char* name;
        bool standing;  // the other account's login stands first
        bool force;     // of root's login
    };
    const Row rows[] = {
        {"forced, over that account's standing login", true, true},
        {"plain, while none stands", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.standing) {
            ASSERT_EQ(status_and_body(as_account(kNobody, theirs_login)).second, kOk);
        }
        const std::size_t registered = control_->requests(reg).size();
        // Only the other account's registration is slow: the delay is taken
        // when a call arrives.
        control_->delay(reg, 8000ms);
        std::string theirs;
        std::thread under_way([&] { theirs = as_account(kNobody, theirs_login); });
        ASSERT_TRUE(tarnwick_testing::eventually([&] { return control_->requests(reg).size() == registered + 1; }, 30s));
        control_->delay(reg, 0ms);

        const auto asked = std::chrono::steady_clock::now();
        const auto roots = post("/login", login_body(row.force, 7));
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(roots.body, kOk);
        // Before, root's login waited for the other one's registration (8 s).
        EXPECT_LT(took, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        const std::string roots_client = client_id();
        under_way.join();
        const auto [line, body] = status_and_body(theirs);
        EXPECT_EQ(line, "HTTP/1.1 200 OK") << theirs;
        EXPECT_NE(body.find("login ended by root's login"), std::string::npos) << body;
        EXPECT_EQ(daemon_->login_owner(), std::optional<Uid>(0));
        EXPECT_EQ(client_id(), roots_client);
        EXPECT_EQ(slurp(dirs_.data_dir() / "auth.token").find("owner_uid"), std::string::npos);
        ASSERT_EQ(post("/logout").body, kOk);
    }
}

// A login waiting in the login line that its own account's logout ends
// answers so when its turn comes, whatever stands by then (here another
// account's login that was running), instead of being judged as a new login.
TEST_F(Operations, ALoginEndedInTheLineByItsAccountsLogoutSaysSo) {
    constexpr uid_t kThird = 1500;
    const std::string reg(tarnwick_testing::control_methods::kRegister);
    // Long enough for the steps below to happen while it registers, on a
    // loaded two-core machine too (under the call's 30 s deadline).
    control_->delay(reg, 25000ms);
    std::string running;
    std::thread first([&] { running = as_account(kThird, http1_request("POST", "/login", login_body(false, 9))); });
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return control_->requests(reg).size() == 1; }, 30s));
    // Two logins of the account: one takes its place in the line, the other
    // is refused at once (429), which shows that the first one waits.
    const std::string theirs = http1_request("POST", "/login", login_body(false, 8));
    std::array<std::future<std::string>, 2> logins;
    for (auto& login : logins)
        login = std::async(std::launch::async, [&] { return as_account(kNobody, theirs); });
    const auto answered = [&](const std::future<std::string>& f) { return f.wait_for(0s) == std::future_status::ready; };
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return answered(logins[0]) || answered(logins[1]); }, 20s));
    const std::size_t refused = answered(logins[0]) ? 0 : 1;
    const std::string probe = logins[refused].get();
    EXPECT_TRUE(probe.starts_with("HTTP/1.1 429")) << probe;

    const auto [line, body] = status_and_body(as_account(kNobody, http1_request("POST", "/logout")));
    EXPECT_EQ(body, kOk) << line;
    first.join();
    const std::string waiting = logins[1 - refused].get();
    control_->delay(reg, 0ms);
    EXPECT_EQ(status_and_body(running).second, kOk) << running;
    const auto [waiting_line, waiting_body] = status_and_body(waiting);
    EXPECT_EQ(waiting_line, "HTTP/1.1 200 OK") << waiting;
    EXPECT_EQ(waiting_body, R"({"code":4294967295,"message":"error: login ended by a logout","data":null})");
    EXPECT_EQ(daemon_->login_owner(), std::optional<Uid>(kThird));
    EXPECT_EQ(control_->requests(reg).size(), 1u);
}
