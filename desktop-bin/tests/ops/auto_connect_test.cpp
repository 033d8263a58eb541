// The start-up's auto connect on a Daemon against the stand-in control server:
// the login from the saved record, or from the start configuration's key when
// the record fails; then the start configuration's networks and the saved ones,
// in that order, one at a time.
#include "ops_fixture.hpp"

#include "runtime/clock.hpp"
#include "tarnwick_daemon/run.hpp"

#include <algorithm>

namespace tarnwick::ops_test {
namespace {

// The GetNetwork requests so far, as network ids.
std::vector<NetId> fetched_networks(const tarnwick_testing::ControlServer& server) {
    std::vector<NetId> out;
    for (const auto& r : server.requests(kGetNetwork)) {
        const std::string raw = r.as<api::client::network::GetNetworkRequest>()->network_id();
        NetId id{};
        std::copy(raw.begin(), raw.end(), id.bytes.begin());
        out.push_back(id);
    }
    return out;
}

// A start configuration whose key (user 7, "config-key-1") logs in at `url`
// and lists `network`.
config::StartConfig key_start(std::string url, NetId network) {
    config::StartConfig start = config::StartConfig::default_config();
    start.server.url = std::move(url);
    start.server.user_id = 7;
    start.server.token = "config-key-1";
    start.server.networks = {network};
    return start;
}

// A network listed twice counts as connected the second time; one the server
// refuses is logged and skipped, and the list goes on after it (and the
// refused one is tried again later, refused again here).
TEST_F(OpsTest, AutoConnectJoinsTheListInOrderAndSkipsWhatFails) {
    const NetId a = net("0a000001"), b = net("0a000002"), refused = net("0a000003"), d = net("0a000004");
    std::ofstream(dirs_.data_dir() / "auth.token")
        << R"({"url":")" << url() << R"(","user_id":"7","device_token":"device-token-ops"})";
    daemon::Settings settings;
    settings.auto_connect = true;
    settings.networks = {a, refused, d};
    ASSERT_TRUE(settings.save(dirs_).has_value());
    config::StartConfig start = config::StartConfig::default_config();
    start.server.networks = {b, a};

    serve_network(b, {"10.9.0.5/24"});
    serve_network(a, {"10.8.0.5/24"});
    serve_network(a, {"10.8.0.5/24"});
    server_->script(std::string(kGetNetwork), Reply::status(5, "no such network"));
    serve_network(d, {"10.11.0.5/24"});
    server_->set_default(std::string(kGetNetwork), Reply::status(5, "no such network"));

    logger::Capture logs;
    const auto done = run(daemon::try_auto_connect(daemon_, start, settings));
    ASSERT_TRUE(done.has_value()) << done.error().to_string();

    // The first attempts, in order; the refused network's retries may follow.
    auto fetched = fetched_networks(*server_);
    ASSERT_GE(fetched.size(), 5u);
    fetched.resize(5);
    EXPECT_EQ(fetched, (std::vector<NetId>{b, a, a, refused, d}));
    EXPECT_FALSE(logs.contains("auto login failed"));
    std::size_t warned = 0;
    for (const auto& line : logs.lines())
        warned += line.find("auto connect failed") != std::string::npos;
    EXPECT_EQ(warned, 1u);
    EXPECT_TRUE(logs.contains("WARN tarnwick::daemon: auto connect failed network=\"0a000003\" error=\"CoreConfig("));
    for (const char* dev : {"0a000001", "0a000002", "0a000004"})
        EXPECT_TRUE(link_exists(dev)) << dev;
    EXPECT_FALSE(link_exists("0a000003"));
    // The login came from the record: nothing was registered.
    EXPECT_TRUE(server_->requests("/api.client.auth.AuthApi/Register").empty());
    EXPECT_EQ(saved_settings()->networks, (std::vector<NetId>{a, refused, d, b}));
}

// Without a usable record the start configuration's key logs in (a refusal of
// it ends the auto connect with its error, nothing connected), and its
// networks follow.
TEST_F(OpsTest, AutoConnectFallsBackToTheStartConfigurationsKey) {
    const NetId a = net("0a000001");
    const config::StartConfig start = key_start(url(), a);
    daemon::Settings settings;
    settings.auto_connect = true;

    server_->script("/api.client.auth.AuthApi/Register", Reply::status(16, "unknown key"));
    logger::Capture logs;
    const auto refused = run(daemon::try_auto_connect(daemon_, start, settings));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DaemonError::Kind::Other);
    EXPECT_TRUE(logs.contains("WARN tarnwick::daemon: auto login failed, fallback to default state error=\"ReadSettings("));
    EXPECT_TRUE(server_->requests(kGetNetwork).empty());

    serve_network(a, {"10.8.0.5/24"});
    const auto done = run(daemon::try_auto_connect(daemon_, start, settings));
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    const auto registers = server_->requests("/api.client.auth.AuthApi/Register");
    ASSERT_EQ(registers.size(), 2u);
    EXPECT_EQ(registers[1].values("x-config-key"), std::vector<std::string>{"config-key-1"});
    EXPECT_NE(slurp(dirs_.data_dir() / "auth.token").find(R"("user_id":"7")"), std::string::npos);
    EXPECT_TRUE(link_exists("0a000001"));
}

// The start configuration's key meets a server out of reach: the login is
// tried again after a pause (one warning), and its network follows.
TEST_F(OpsTest, AutoConnectRetriesTheStartConfigurationsKeyWhileTheServerIsOutOfReach) {
    const NetId a = net("0a000001");
    const config::StartConfig start = key_start(url(), a);
    daemon::Settings settings;
    settings.auto_connect = true;

    server_->script("/api.client.auth.AuthApi/Register", Reply::status(14, "control server unavailable"));
    serve_network(a, {"10.8.0.5/24"});
    logger::Capture logs;
    const auto done = run(daemon::try_auto_connect(daemon_, start, settings));
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(server_->requests("/api.client.auth.AuthApi/Register").size(), 2u);
    EXPECT_EQ(logs.count("WARN tarnwick::daemon: auto login with the start configuration's key failed, retrying "
                         "error=\"Other("),
              1u);
    EXPECT_TRUE(logs.contains(" retry_in_ms=")) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(logs.count("auto login failed, fallback to default state error=\"ReadSettings("), 1u);
    EXPECT_TRUE(link_exists("0a000001"));
}

// Networks that fail at start are tried again on the daemon's clock until they
// join; a user's disconnect of one ends its retries without asking the server
// again, and the task is gone once nothing is left. A network that keeps
// failing warns once for its streak, and its retries end with the login.
TEST_F(OpsTest, AutoConnectRetriesUntilJoinedAndEndsAtDisconnectAndLogout) {
    static runtime::ManualClock clock;  // outlives the daemon and its tasks
    DaemonOptions opts = options();
    opts.clock = &clock;
    remake(std::move(opts));
    login();
    if (HasFatalFailure())
        return;
    const NetId a = net("0a000001"), b = net("0a000002"), c = net("0a000003"), d = net("0a000004");
    auto fetches = [&](NetId id) {
        const auto all = fetched_networks(*server_);
        return std::count(all.begin(), all.end(), id);
    };
    auto parked = [&] { return tarnwick_testing::eventually([&] { return clock.waiters() > 0; }); };
    auto unavailable = [&] {
        server_->script(std::string(kGetNetwork), Reply::status(14, "control server unavailable"));
    };

    logger::Capture logs;
    unavailable();
    unavailable();
    serve_network(c, {"10.13.0.5/24"});
    run(daemon_->auto_connect({a, b, c}));
    EXPECT_EQ(fetched_networks(*server_), (std::vector<NetId>{a, b, c}));
    EXPECT_TRUE(link_exists("0a000003"));
    EXPECT_FALSE(link_exists("0a000002"));
    EXPECT_EQ(logs.count("WARN tarnwick::daemon: auto connect failed"), 2u);

    // The user disconnects a; b joins at its retry, within a second; a's retry
    // asks nothing, and the task ends.
    ASSERT_TRUE(parked());
    ASSERT_TRUE(run(daemon_->disconnect(a)).has_value());
    serve_network(b, {"10.12.0.5/24"});
    clock.advance(1s);
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return logs.contains("auto connect done"); }));
    EXPECT_EQ(clock.waiters(), 0u);
    EXPECT_TRUE(link_exists("0a000002"));
    EXPECT_EQ(fetches(a), 1);
    EXPECT_EQ(fetches(b), 2);
    EXPECT_FALSE(link_exists("0a000001"));
    EXPECT_TRUE(logs.contains("auto connect joined network after retries network=\"0a000002\""));
    EXPECT_EQ(saved_settings()->networks, (std::vector<NetId>{c, b}));

    // d keeps failing: one warning for the streak; the logout ends the task.
    unavailable();
    run(daemon_->auto_connect({d}));
    ASSERT_TRUE(parked());
    unavailable();
    clock.advance(1s);
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return fetches(d) == 2 && clock.waiters() > 0; }));
    EXPECT_EQ(logs.count("WARN tarnwick::daemon: auto connect failed network=\"0a000004\""), 1u);
    EXPECT_TRUE(logs.contains("auto connect retry failed network=\"0a000004\""));
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return clock.waiters() == 0; }));
    EXPECT_EQ(fetches(d), 2);
}

// The start-up's logins apply only settings that their account saved: the
// start configuration's key logs in as root when the record of another
// account cannot be used or is not there, and then starts from the defaults
// (the saved networks not joined, no forwarding), as does a login over
// settings whose account cannot be told (written before owners, beside a
// damaged record); a login by the account that saved them keeps them, and
// settings written before owners are the record's account's, or root's when
// there is no record.
TEST_F(OpsTest, StartUpLoginsApplyOnlyTheirAccountsSettings) {
    const NetId saved = net("0a000001"), configured = net("0a000002");
    const config::StartConfig start = key_start(url(), configured);
    const std::string record = R"({"url":")" + url() + R"(","user_id":"9","device_token":"saved")";
    struct Row {
        const char* label;
        std::optional<std::string> auth;  // the login record, none: absent
        std::optional<std::uint32_t> owner;  // of the settings, none: written before owners
        bool kept;
    };
    const Row rows[] = {
        {"another account's record unusable", R"({"url":"x","user_id":"nine","device_token":"t","owner_uid":65534})",
         65534, false},
        {"no record, another account's settings", std::nullopt, 65534, false},
        {"damaged record, settings without owner", "{", std::nullopt, false},
        {"no record, settings without owner", std::nullopt, std::nullopt, true},
        {"another account's record and settings", record + R"(,"owner_uid":65534})", 65534, true},
        {"root's record, settings without owner", record + "}", std::nullopt, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_EQ(tarnwick_testing::run_command({"sysctl", "-q", "-w", "net.ipv4.ip_forward=0"}).status, 0);
        if (row.auth)
            std::ofstream(dirs_.data_dir() / "auth.token") << *row.auth;
        daemon::Settings settings;
        settings.exit_node = true;
        settings.super_layer = daemon::SuperLayerMode::Nat;
        settings.auto_connect = true;
        settings.networks = {saved};
        settings.owner_uid = row.owner;
        ASSERT_TRUE(settings.save(dirs_).has_value());

        serve_network(configured, {"10.9.0.5/24"});
        if (row.kept)
            serve_network(saved, {"10.8.0.5/24"});
        const std::size_t fetched = fetched_networks(*server_).size();
        const auto done = run(daemon::try_auto_connect(daemon_, start, settings));
        ASSERT_TRUE(done.has_value()) << done.error().to_string();
        std::vector<NetId> asked = fetched_networks(*server_);
        asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(fetched));
        std::vector<NetId> want{configured};
        if (row.kept)
            want.push_back(saved);
        EXPECT_EQ(asked, want);
        EXPECT_TRUE(link_exists("0a000002"));
        EXPECT_EQ(link_exists("0a000001"), row.kept);
        EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), row.kept ? "1" : "0");
        const auto health = run(daemon_->healthz());
        ASSERT_TRUE(health.settings.has_value());
        EXPECT_EQ(health.settings->exit_node, row.kept);
        EXPECT_EQ(health.settings->auto_connect, row.kept);
        ASSERT_TRUE(run(daemon_->logout()).has_value());
    }
}

// The manual clock of the retry tests: outlives the daemons and their tasks.
runtime::ManualClock& retry_clock() {
    static runtime::ManualClock clock;
    return clock;
}

class AutoRetryOps : public OpsTest {
protected:
    void SetUp() override {
        OpsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        DaemonOptions opts = options();
        opts.clock = &retry_clock();
        remake(std::move(opts));
    }
    bool parked() const {
        return tarnwick_testing::eventually([] { return retry_clock().waiters() > 0; });
    }
    bool nothing_pending() const {
        return tarnwick_testing::eventually([] { return retry_clock().waiters() == 0; });
    }
    std::size_t registrations() const { return server_->requests(tarnwick_testing::control_methods::kRegister).size(); }
    std::size_t fetches(NetId id) const {
        const auto all = fetched_networks(*server_);
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), id));
    }
};

// A logout while the start-up's login is still being tried ends it: nothing
// logs in afterwards, neither a retry once the server is back nor a login
// that was under way when the user logged out.
TEST_F(AutoRetryOps, ALogoutEndsTheStartUpsLoginRetries) {
    const config::StartConfig start = key_start(url(), net("0a000001"));
    daemon::Settings settings;
    settings.auto_connect = true;
    ASSERT_TRUE(settings.save(dirs_).has_value());
    server_->script(std::string(tarnwick_testing::control_methods::kRegister),
                    Reply::status(14, "control server unavailable"));
    logger::Capture logs;
    daemon_->begin_auto_start(rt_->executor(), daemon::auto_start_plan(start));
    ASSERT_TRUE(parked());
    ASSERT_EQ(registrations(), 1u);
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    EXPECT_TRUE(nothing_pending());
    retry_clock().advance(60s);
    EXPECT_EQ(registrations(), 1u);
    EXPECT_FALSE(fs::exists(dirs_.data_dir() / "settings.json"));

    // The server answers late: the user logs out while the login is under way.
    server_->delay(std::string(tarnwick_testing::control_methods::kRegister), 1500ms);
    daemon_->begin_auto_start(rt_->executor(), daemon::auto_start_plan(start));
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return registrations() == 2u; }));
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return logs.contains("automatic login ended before it stood"); }));
    EXPECT_EQ(daemon_->login_owner(), std::nullopt);
    EXPECT_FALSE(run(daemon_->healthz()).login);
    EXPECT_FALSE(fs::exists(dirs_.data_dir() / "auth.token"));
    EXPECT_FALSE(link_exists("0a000001"));
    EXPECT_TRUE(nothing_pending());
}

// Auto connect turned off (once saved) ends what the start-up still means to do: the
// login's pending networks (a network not joined yet is not tried again) and,
// while logged out, the login's own retries (with no saved login, as here for
// the start configuration's key, the request answers NotLogin).
TEST_F(AutoRetryOps, TurningAutoConnectOffEndsTheStartUpsRetries) {
    const NetId a = net("0a000001");
    login();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(run(daemon_->set_auto_connect(true)).has_value());
    server_->set_default(std::string(kGetNetwork), Reply::status(14, "control server unavailable"));
    run(daemon_->auto_connect({a}));
    ASSERT_TRUE(parked());
    // Off that cannot be saved (an unwritable state folder) ends nothing: the
    // saved value still says on for the next start, and the retry goes on.
    fs::rename(dirs_.data_dir(), root_ / "data-away");
    const auto unsaved = run(daemon_->set_auto_connect(false));
    fs::rename(root_ / "data-away", dirs_.data_dir());
    ASSERT_FALSE(unsaved.has_value());
    EXPECT_EQ(unsaved.error().kind(), DaemonError::Kind::SaveSettings);
    EXPECT_TRUE(run(daemon_->healthz()).settings->auto_connect);
    retry_clock().advance(60s);
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return fetches(a) == 2u; })) << fetches(a);
    ASSERT_TRUE(parked());
    ASSERT_TRUE(run(daemon_->set_auto_connect(false)).has_value());
    EXPECT_TRUE(nothing_pending());
    serve_network(a, {"10.8.0.5/24"});
    retry_clock().advance(60s);
    ASSERT_TRUE(run(daemon_->set_capabilities(false, std::nullopt)).has_value());  // a call that gets through
    EXPECT_EQ(fetches(a), 2u);
    EXPECT_FALSE(link_exists("0a000001"));

    ASSERT_TRUE(run(daemon_->logout()).has_value());
    server_->script(std::string(tarnwick_testing::control_methods::kRegister),
                    Reply::status(14, "control server unavailable"));
    daemon_->begin_auto_start(rt_->executor(), daemon::auto_start_plan(key_start(url(), a)));
    ASSERT_TRUE(parked());
    const auto off = run(daemon_->set_auto_connect(false));
    ASSERT_FALSE(off.has_value());
    EXPECT_EQ(off.error().kind(), DaemonError::Kind::NotLogin);
    EXPECT_TRUE(nothing_pending());
    retry_clock().advance(60s);
    EXPECT_EQ(registrations(), 1u);
    EXPECT_EQ(daemon_->login_owner(), std::nullopt);
}

// A connect of a network the start-up's auto connect is still trying, whose
// device rule cannot be installed, fails without ending that retry: the
// network joins once the rule can be installed.
TEST_F(AutoRetryOps, AConnectWhoseDeviceRuleFailsKeepsTheRetry) {
    const NetId a = net("0a000001");
    DaemonOptions opts = options();
    opts.clock = &retry_clock();
    FlakyNft* nft = use_flaky_nft(std::move(opts));
    login();
    if (HasFatalFailure())
        return;
    server_->set_default(std::string(kGetNetwork), Reply::status(14, "control server unavailable"));
    run(daemon_->auto_connect({a}));
    ASSERT_TRUE(parked());

    nft->fail_setup = true;
    const auto answer = connect(a, {"10.8.0.5/24"});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), DaemonError::Kind::Netfilter);
    EXPECT_FALSE(link_exists("0a000001"));

    nft->fail_setup = false;
    api::client::network::Network n;
    n.set_id(std::string(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()));
    n.add_address("10.8.0.5/24");
    server_->set_default(std::string(kGetNetwork), Reply::of(n));
    for (int i = 0; i < 3 && !link_exists("0a000001"); ++i) {
        retry_clock().advance(60s);
        (void)tarnwick_testing::eventually([&] { return link_exists("0a000001"); });
    }
    EXPECT_TRUE(link_exists("0a000001"));
}

// A network's retry does not wait out a pause grown during a cut: another call
// of the login's client getting through ends it, and the network joins at
// once, the clock standing still.
TEST_F(AutoRetryOps, ANetworksRetryNoticesTheHeal) {
    const NetId a = net("0a000001");
    login();
    if (HasFatalFailure())
        return;
    server_->set_default(std::string(kGetNetwork), Reply::status(14, "control server unavailable"));
    run(daemon_->auto_connect({a}));
    for (std::size_t tried = 1; tried < 6; ++tried) {
        ASSERT_TRUE(parked());
        retry_clock().advance(60s);
        ASSERT_TRUE(tarnwick_testing::eventually([&] { return fetches(a) == tried + 1; }));
    }
    ASSERT_TRUE(parked());  // a pause of 16 to 32 s
    serve_network(a, {"10.8.0.5/24"});
    ASSERT_TRUE(run(daemon_->set_capabilities(false, std::nullopt)).has_value());
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return link_exists("0a000001"); }));
    EXPECT_EQ(fetches(a), 7u);
}

}  // namespace
}  // namespace tarnwick::ops_test
