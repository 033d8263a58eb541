// The device-code login end to end against a real daemon (root): one network
// namespace holds the HTTPS account fixture, the control server in scenario
// mode (both trusted through one CA made here), one tarnwick-daemon over
// private directories, and tarnwick-cli under tmux. The user approves the code
// on the web, picks a tenant and one of two networks; afterwards the daemon is
// logged in, has joined the chosen network only and made its TAP device.

#include "tarnwick_testing/build_tree.hpp"
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_fixture.hpp"
#include "tarnwick_testing/control_server.hpp"
#include "tarnwick_testing/control_server_process.hpp"
#include "tarnwick_testing/daemon_process.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/netns.hpp"
#include "tmux_session.hpp"

// Answers are written naming only what differs from the default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using tarnwick_cli::testing::AccountFixture;
using tarnwick_cli::testing::Tmux;
using tarnwick_testing::DaemonProcess;
using tarnwick_testing::DaemonRoot;
using tarnwick_testing::eventually;
using tarnwick_testing::NetNs;

class DeviceLogin : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tarnwick_testing::is_root())
            GTEST_SKIP() << "needs root (namespaces)";
        if (!Tmux::installed())
            GTEST_SKIP() << "tmux is not installed";
        work_ = tarnwick_testing::make_work_dir("tw-devlogin");
        ASSERT_FALSE(work_.empty());
        auto ns = NetNs::create();
        ASSERT_TRUE(ns.has_value()) << ns.error();
        ns_.emplace(std::move(*ns));
    }
    void TearDown() override {
        ns_.reset();
        if (!work_.empty())
            std::filesystem::remove_all(work_);
    }

    std::filesystem::path work_;
    std::optional<NetNs> ns_;
};

TEST_F(DeviceLogin, ApprovesTheCodeAndConnectsTheChosenNetwork) {
    // The account fixture listens inside the namespace; it writes the CA and
    // the server certificate that the control server uses too.
    auto account = ns_->run([&] { return std::make_unique<AccountFixture>(work_ / "pki"); });
    ASSERT_TRUE(account.has_value()) << account.error();
    AccountFixture& web = **account;
    const std::string token = tarnwick_testing::session_token(2, 7);

    std::ofstream(work_ / "scenario.json") << nlohmann::json{
        {"networks",
         {{{"id", "0a0a0a0a"}, {"name", "office"}, {"subnet", "198.18.10.0/24"}},
          {{"id", "0b0b0b0b"}, {"name", "lab"}, {"subnet", "198.18.11.0/24"}}}},
        {"credentials", {{{"user_token", token}, {"user", "7"}}}}}.dump();
    auto control = tarnwick_testing::ControlServerProcess::start(
        tarnwick_testing::build_file(TARNWICK_CONTROL_SERVER), ns_->name(),
        {"--listen", "127.0.0.1:0", "--cert", (work_ / "pki" / "server.pem").string(), "--key",
         (work_ / "pki" / "server.key").string(), "--scenario", (work_ / "scenario.json").string()},
        work_ / "record.jsonl");
    ASSERT_NE(control, nullptr);
    const std::string control_url = "https://127.0.0.1:" + std::to_string(control->port());

    // The web side: the code is pending once, then approved; two tenants; the
    // choice gives the session token; the networks are the scenario's.
    web.answer("POST /api/auth0/device/code",
               {{200, R"({"data":{"device_code":"dc","user_code":"WDJB-MJHT","verification_uri":"https://login.example/device","expires_in":120,"interval":1}})"}});
    web.answer("POST /api/auth0/device/token",
               {{400, R"({"data":{"error":"authorization_pending","error_description":""}})"},
                {200, R"({"data":{"access_token":"a","id_token":"idt"}})"}});
    web.answer("GET /api/api/auth/choose_tenant",
               {{200, R"({"code":0,"data":{"tenants":[{"id":1,"name":"home"},{"id":2,"name":"work"}]},"message":""})"}});
    web.answer("POST /api/api/auth/choose_tenant", {{200, "{}", {{"x-session-id", token}}}});
    web.answer("GET /api/api/network",
               {{200, R"({"data":{"networks":[{"id":"0a0a0a0a","name":"office","ip":{"ipv4":{"subnet":"198.18.10.0/24"}}},{"id":"0b0b0b0b","name":"lab","ip":{"ipv4":{"subnet":"198.18.11.0/24"}}}]}})"}});

    const DaemonRoot root = DaemonRoot::create(work_, "daemon");
    DaemonProcess daemon(ns_->name(), root, tarnwick_testing::build_file(TARNWICK_DAEMON_PATH), {"-c", (work_ / "absent.toml").string()},
                         {"TARNWICK_CA_FILE=" + web.ca_file().string(), "NO_COLOR=1"}, work_ / "daemon.log");
    ASSERT_TRUE(daemon.started());
    auto status = [&] {
        const auto r = ns_->exec({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:7141/healthz"});
        return nlohmann::json::parse(r.output, nullptr, false);
    };
    ASSERT_TRUE(eventually([&] { return status().is_object(); }, 30s)) << daemon.log();
    EXPECT_EQ(status().value("login", true), false);

    Tmux tmux(work_, "ip netns exec " + ns_->name() + " ");
    const auto exit_file = work_ / "login.exit";
    ASSERT_TRUE(tmux.start("login",
                           "env NO_PROXY=127.0.0.1 TARNWICK_TEST_ACCOUNT_URL=" + web.base_url() +
                               " TARNWICK_TEST_CA_FILE=" + web.ca_file().string() + " " +
                               tarnwick_testing::build_file(TARNWICK_CLI_TEST_ACCOUNT_PATH) + " login --url " + control_url + "; echo $? > " +
                               exit_file.string() + "; sleep 60",
                           120, 40));
    auto pane = [&] { return tmux.pane("login"); };

    // The instructions, then the tenant prompt: the second tenant.
    ASSERT_TRUE(eventually([&] { return pane().find("Choose tenant") != std::string::npos; }, 30s)) << pane();
    EXPECT_NE(pane().find("   WDJB-MJHT\n"), std::string::npos) << pane();
    ASSERT_TRUE(tmux.keys("login", "Down Down Enter"));
    // The network prompt starts with the first checked: take the second instead.
    ASSERT_TRUE(eventually([&] { return pane().find("[ ] 0b0b0b0b  lab") != std::string::npos; }, 30s)) << pane();
    ASSERT_TRUE(tmux.keys("login", "Space Down Space Enter"));
    ASSERT_TRUE(eventually([&] { return tarnwick_testing::read_text(exit_file) != ""; }, 30s)) << pane() << daemon.log();
    EXPECT_EQ(tarnwick_testing::read_text(exit_file), "0\n") << pane() << daemon.log();
    EXPECT_NE(pane().find("connected"), std::string::npos) << pane();

    // The web side saw the second tenant chosen and the session used for the networks.
    const auto requests = web.requests();
    ASSERT_GE(requests.size(), 5u);
    EXPECT_EQ(requests[requests.size() - 2].body, R"({"tenant_id":2})");
    EXPECT_EQ(requests.back().authorization, "Bearer " + token);

    // The daemon: logged in with the session token, joined the chosen network only.
    const auto health = status();
    EXPECT_EQ(health.value("login", false), true) << health.dump();
    ASSERT_TRUE(health.contains("networks")) << health.dump();
    ASSERT_EQ(health["networks"].size(), 1u) << health.dump();
    EXPECT_EQ(health["networks"][0].value("id", ""), "0b0b0b0b") << health.dump();
    const auto view = ns_->exec({tarnwick_testing::build_file(TARNWICK_CLI_PATH), "status", "networks"});
    EXPECT_EQ(view.status, 0) << view.output;
    EXPECT_TRUE(view.output.starts_with("0b0b0b0b 198.18.11.")) << view.output;
    EXPECT_EQ(ns_->exec({"ip", "link", "show", "dev", "0b0b0b0b"}).status, 0) << daemon.log();
    EXPECT_NE(ns_->exec({"ip", "link", "show", "dev", "0a0a0a0a"}).status, 0);

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.log();
}

// A slow control server: registration takes about 40 s (each of its two
// calls answered 20 s late, inside the daemon's 30 s deadline per call), and
// a connect over 31 s (the network's configuration 26 s late, then the
// bring-up's 5 s pause). The daemon completes both, and the client waits for
// them and says so instead of giving up halfway.
TEST_F(DeviceLogin, ASlowLoginIsWaitedFor) {
    auto account = ns_->run([&] { return std::make_unique<AccountFixture>(work_ / "pki"); });
    ASSERT_TRUE(account.has_value()) << account.error();
    const std::string token = tarnwick_testing::session_token(2, 7);
    std::ofstream(work_ / "scenario.json")
        << nlohmann::json{{"networks", {{{"id", "0a0a0a0a"}, {"name", "office"}, {"subnet", "198.18.10.0/24"}}}},
                          {"credentials", {{{"user_token", token}, {"user", "7"}}}}}
               .dump();
    namespace methods = tarnwick_testing::control_methods;
    auto control = tarnwick_testing::ControlServerProcess::start(
        tarnwick_testing::build_file(TARNWICK_CONTROL_SERVER), ns_->name(),
        {"--listen", "127.0.0.1:0", "--cert", (work_ / "pki" / "server.pem").string(), "--key",
         (work_ / "pki" / "server.key").string(), "--scenario", (work_ / "scenario.json").string(), "--delay",
         std::string(methods::kPrepare) + "=20000", "--delay", std::string(methods::kRegister) + "=20000", "--delay",
         "/api.client.network.NetworkApi/GetNetwork=26000"},
        work_ / "record.jsonl");
    ASSERT_NE(control, nullptr);
    const std::string control_url = "https://127.0.0.1:" + std::to_string(control->port());

    const DaemonRoot root = DaemonRoot::create(work_, "daemon");
    DaemonProcess daemon(ns_->name(), root, tarnwick_testing::build_file(TARNWICK_DAEMON_PATH),
                         {"-c", (work_ / "absent.toml").string()},
                         {"TARNWICK_CA_FILE=" + (*account)->ca_file().string(), "NO_COLOR=1"}, work_ / "daemon.log");
    ASSERT_TRUE(daemon.started());
    auto status = [&] {
        const auto r = ns_->exec({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:7141/healthz"});
        return nlohmann::json::parse(r.output, nullptr, false);
    };
    ASSERT_TRUE(eventually([&] { return status().is_object(); }, 30s)) << daemon.log();

    const auto started = std::chrono::steady_clock::now();
    const auto login = ns_->exec({"timeout", "150", tarnwick_testing::build_file(TARNWICK_CLI_PATH), "login", "--token",
                                  token, "--url", control_url, "--skip-connect"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(login.status, 0) << login.output << daemon.log();
    EXPECT_GE(took, 40s) << "the registration was slow";
    EXPECT_EQ(status().value("login", false), true) << daemon.log();

    const auto connect_started = std::chrono::steady_clock::now();
    const auto connect =
        ns_->exec({"timeout", "150", tarnwick_testing::build_file(TARNWICK_CLI_PATH), "connect", "0a0a0a0a"});
    const auto connect_took = std::chrono::steady_clock::now() - connect_started;
    EXPECT_EQ(connect.status, 0) << connect.output << daemon.log();
    EXPECT_GE(connect_took, 31s) << "the configuration was slow";
    const auto health = status();
    ASSERT_TRUE(health.contains("networks")) << health.dump();
    ASSERT_EQ(health["networks"].size(), 1u) << health.dump();

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.log();
}

}  // namespace
