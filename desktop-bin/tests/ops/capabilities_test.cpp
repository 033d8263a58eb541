// Capabilities and advertised routes: what the control server is told, the
// settings file, the netfilter forwarding mode and IPv4 forwarding; refusals
// roll everything back. Override paths and route permissions.
#include "ops_fixture.hpp"

#include "api/client/client.pb.h"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace tarnwick::ops_test {
namespace {

using daemon::SuperLayerMode;

runtime::Task<void> ignore(runtime::Task<Result<void>> task) {
    (void)co_await std::move(task);
}

// Waits (bounded) for an aborted task to have ended.
runtime::Task<bool> finished(runtime::TaskHandle task) {
    using namespace runtime::operators;
    auto race = task.join() || runtime::sleep(10s);
    auto won = co_await std::move(race);
    co_return won.index() == 0;
}

class CapabilitiesTest : public OpsTest {
protected:
    void SetUp() override {
        OpsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(tarnwick_testing::run_command({"sysctl", "-q", "-w", "net.ipv4.ip_forward=0"}).status, 0);
        nft_ = use_flaky_nft();
        login();
    }

    std::vector<api::client::client::ClientCapabilities> sent() const {
        std::vector<api::client::client::ClientCapabilities> out;
        for (const auto& r : server_->requests(kUpdateCapabilities))
            out.push_back(*r.as<api::client::client::ClientCapabilities>());
        return out;
    }

    // The last capabilities the server received: the offer and the mode.
    std::pair<bool, int> last_sent() const {
        const auto all = sent();
        return all.empty() ? std::pair(false, 0) : std::pair(all.back().exit_node(), all.back().super_layer());
    }

    // The offer of the last report that went with the device token `token`
    // (none: no report did).
    std::optional<bool> last_offer_of(const std::string& token) const {
        std::optional<bool> offer;
        for (const auto& r : server_->requests(kUpdateCapabilities)) {
            const auto tokens = r.values("x-client-token");
            if (!tokens.empty() && tokens.front() == token)
                offer = r.as<api::client::client::ClientCapabilities>()->exit_node();
        }
        return offer;
    }

    // The device of `token` stands without an offer, and its login told the
    // server so (once told, the device leaves "capabilities.unconfirmed").
    void expect_offer_withdrawn(const std::string& token) {
        EXPECT_FALSE(run(daemon_->healthz()).settings->exit_node);
        const auto withdrawn = [&] { return last_offer_of(token) == std::optional(false); };
        EXPECT_TRUE(tarnwick_testing::eventually(withdrawn, 10s));
        EXPECT_TRUE(tarnwick_testing::eventually(
            [&] { return !fs::exists(dirs_.data_dir() / "capabilities.unconfirmed"); }, 10s));
    }

    // Root's login gives way to a login of `account` (a device of its own).
    void login_instead(Uid account) {
        ASSERT_TRUE(run(daemon_->logout()).has_value());
        const auto theirs = run(daemon_->login_with_identity(
            std::move(*tarnwick_identity::Identity::generate()).share(),
            daemon::Token{daemon::Token::Device{8, "device-token-8"}}, url(), false, account));
        ASSERT_TRUE(theirs.has_value()) << theirs.error().to_string();
    }

    FlakyNft* nft_ = nullptr;
};

// A change whose host step fails (IPv4 forwarding that cannot be written, on
// or off; the netfilter backend) answers that failure with its cause and is
// in effect nowhere: the saved settings, the status and the host keep the
// confirmed values, and the control server, which had confirmed the new ones,
// was told the confirmed ones again.
TEST_F(CapabilitiesTest, AHostChangeThatFailsIsInEffectNowhere) {
    const auto refuse_forwarding = [&](bool on) { host_->refuse_ip_forward = on; };
    const auto refuse_rules = [&](bool on) { nft_->fail_forwarding = on; };
    struct Case {
        const char* name;
        bool offer_before;  // the confirmed offer (mode off)
        std::function<void(bool)> fail;
        std::optional<bool> offer;
        std::optional<SuperLayerMode> mode;
        DaemonError::Kind kind;
        std::string answer;  // none: the backend's own text
    };
    const Case cases[] = {
        {"forwarding on", false, refuse_forwarding, true, std::nullopt, DaemonError::Kind::Other,
         "setup ip_forward failed: sysctl net.ipv4.ip_forward=1 exited with status 255"},
        {"forwarding off", true, refuse_forwarding, false, std::nullopt, DaemonError::Kind::Other,
         "restore ip_forward failed: sysctl net.ipv4.ip_forward=0 exited with status 255"},
        {"super layer nat", false, refuse_forwarding, std::nullopt, SuperLayerMode::Nat, DaemonError::Kind::Other,
         "setup ip_forward failed: sysctl net.ipv4.ip_forward=1 exited with status 255"},
        {"netfilter", false, refuse_rules, true, std::nullopt, DaemonError::Kind::Netfilter, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(run(daemon_->set_capabilities(c.offer_before, SuperLayerMode::Off)).has_value());
        const auto confirmed = saved_settings();
        ASSERT_TRUE(confirmed.has_value());
        c.fail(true);
        const auto changed = run(daemon_->set_capabilities(c.offer, c.mode));
        c.fail(false);
        ASSERT_FALSE(changed.has_value());
        EXPECT_EQ(changed.error().kind(), c.kind);
        if (!c.answer.empty()) {
            EXPECT_EQ(changed.error().to_string(), c.answer);
        }
        EXPECT_EQ(saved_settings(), confirmed);
        const auto status = run(daemon_->healthz());
        ASSERT_TRUE(status.settings.has_value());
        EXPECT_EQ(status.settings->exit_node, c.offer_before);
        EXPECT_EQ(status.settings->super_layer, tarnwick_records::SuperLayerMode::Off);
        EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), c.offer_before ? "1" : "0");
        EXPECT_EQ(masquerading(), c.offer_before);
        EXPECT_EQ(last_sent(), std::pair(c.offer_before, 0));
    }
}

// A change whose report may have reached the server without its answer
// leaves the server with the values the device keeps: told again at once
// while its login stands (the server answered a failure; the login was
// replaced by one of the same device), or at the device's next login when the
// process was killed during the report.
TEST_F(CapabilitiesTest, AReportLeftUnconfirmedIsFollowedByTheKeptValues) {
    const auto identity = std::move(*tarnwick_identity::Identity::generate()).share();
    const auto login_device = [&](bool force) {
        auto in = run(daemon_->login_with_identity(
            identity, daemon::Token{daemon::Token::Device{7, "device-token-ops"}}, url(), force));
        ASSERT_TRUE(in.has_value()) << in.error().to_string();
    };
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    login_device(false);
    const auto kept = [&] { return last_sent() == std::pair(false, 0); };

    // The server took the request and answered a failure (as past the call's
    // deadline): the change fails, the kept values follow at once.
    server_->script(std::string(kUpdateCapabilities), Reply::status(4, "deadline exceeded"));
    ASSERT_FALSE(run(daemon_->set_capabilities(true, std::nullopt)).has_value());
    const auto unmarked = [&] { return !fs::exists(dirs_.data_dir() / "capabilities.unconfirmed"); };
    EXPECT_TRUE(tarnwick_testing::eventually(kept, 10s)) << last_sent().first;
    EXPECT_TRUE(tarnwick_testing::eventually(unmarked, 10s));

    // A forced login of the same device while the report waits for the
    // server: the report ends at once, and the new login tells the server
    // the values it keeps; once the server confirmed them, the device leaves
    // the file (a logout before that answer would leave it marked for its
    // next login).
    server_->script(std::string(kUpdateCapabilities), Reply::held());
    std::size_t asked = sent().size();
    std::optional<Result<void>> cut;
    std::thread change([&] { cut = rt_->block_on(daemon_->set_capabilities(true, std::nullopt)); });
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return sent().size() == asked + 1; }));
    login_device(true);
    change.join();
    ASSERT_TRUE(cut.has_value());
    ASSERT_FALSE(cut->has_value());
    EXPECT_EQ(cut->error().to_string(), "the login changed while the change was reported");
    EXPECT_TRUE(tarnwick_testing::eventually(kept, 10s)) << last_sent().first;
    EXPECT_TRUE(tarnwick_testing::eventually(unmarked, 10s));
    EXPECT_FALSE(run(daemon_->healthz()).settings->exit_node);

    // Killed while the server holds the report: the next daemon's login of the
    // saved record tells the server the saved values, once.
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    ASSERT_TRUE(run(daemon_->login(daemon::Token{daemon::Token::Device{7, "device-token-ops"}}, url(), false))
                    .has_value());
    ASSERT_TRUE(run(daemon_->set_capabilities(false, SuperLayerMode::Off)).has_value());
    server_->script(std::string(kUpdateCapabilities), Reply::held());
    asked = sent().size();
    runtime::TaskHandle killed = runtime::spawn(rt_->executor(), ignore(daemon_->set_capabilities(true, std::nullopt)));
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return sent().size() == asked + 1; }));
    killed.abort();  // nothing of the change runs after a kill
    EXPECT_TRUE(run(finished(killed)));
    ASSERT_TRUE(run(daemon_->stop_for_exit()).has_value());
    server_->release_held();
    ASSERT_EQ(last_sent(), std::pair(true, 0));
    remake(options());
    ASSERT_TRUE(run(daemon_->try_login()).has_value());
    EXPECT_TRUE(tarnwick_testing::eventually(kept, 10s)) << last_sent().first;
    // Told once: the device leaves the file.
    EXPECT_TRUE(tarnwick_testing::eventually(unmarked, 10s));
}

// Once a login stands, the server holds the device's own values: a logout
// deletes the settings of a device that offered an exit node, and its next
// login tells the server the offer is off; root's forced login as another
// user (a new device) keeps the saved offer, and that device reports it. Each
// is told once, and the device leaves "capabilities.unconfirmed".
TEST_F(CapabilitiesTest, TheServerLearnsTheDevicesOwnValuesAcrossLogins) {
    const auto identity = std::move(*tarnwick_identity::Identity::generate()).share();
    const auto login_as_device = [&](std::shared_ptr<const tarnwick_identity::Identity> device, std::uint64_t user,
                                     const std::string& token, bool force) {
        auto in = run(daemon_->login_with_identity(std::move(device), daemon::Token{daemon::Token::Device{user, token}},
                                                   url(), force));
        ASSERT_TRUE(in.has_value()) << in.error().to_string();
    };
    // The last report and the device token it went with.
    const auto last_report = [&] {
        const auto all = server_->requests(kUpdateCapabilities);
        if (all.empty())
            return std::pair(std::string(), false);
        const auto tokens = all.back().values("x-client-token");
        return std::pair(tokens.empty() ? std::string() : tokens.front(),
                         all.back().as<api::client::client::ClientCapabilities>()->exit_node());
    };
    const auto unmarked = [&] { return !fs::exists(dirs_.data_dir() / "capabilities.unconfirmed"); };
    ASSERT_TRUE(run(daemon_->logout()).has_value());

    // (a) The offer, a logout, the same device again.
    login_as_device(identity, 7, "device-token-ops", false);
    ASSERT_TRUE(run(daemon_->set_capabilities(true, std::nullopt)).has_value());
    ASSERT_EQ(last_report(), std::pair(std::string("device-token-ops"), true));
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    std::size_t reports = sent().size();
    login_as_device(identity, 7, "device-token-ops", false);
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return sent().size() == reports + 1; }, 10s));
    EXPECT_EQ(last_report(), std::pair(std::string("device-token-ops"), false));
    EXPECT_TRUE(tarnwick_testing::eventually(unmarked, 10s));

    // (b) The offer, then root's forced login as another user that keeps it.
    ASSERT_TRUE(run(daemon_->set_capabilities(true, std::nullopt)).has_value());
    reports = sent().size();
    login_as_device(std::move(*tarnwick_identity::Identity::generate()).share(), 8, "device-token-8", true);
    ASSERT_TRUE(run(daemon_->healthz()).settings->exit_node);
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return sent().size() == reports + 1; }, 10s));
    EXPECT_EQ(last_report(), std::pair(std::string("device-token-8"), true));
    EXPECT_TRUE(tarnwick_testing::eventually(unmarked, 10s));
    EXPECT_EQ(sent().size(), reports + 1);
}

// Root's forced login over another account's login drops that account's
// settings, as a logout would: the server still holds that device's offer, so
// the device's next login withdraws it (on an ephemeral port the old login is
// replaced at the swap, on a fixed one before the new App is made).
TEST_F(CapabilitiesTest, AnOfferThatRootsForcedLoginDroppedIsWithdrawnAtTheDevicesNextLogin) {
    constexpr Uid kOther = 65534;
    for (const std::uint16_t port : {std::uint16_t{0}, std::uint16_t{41641}}) {
        SCOPED_TRACE(port);
        ASSERT_TRUE(run(daemon_->logout()).has_value());
        DaemonOptions o = options();
        o.app.port = port;
        remake(std::move(o));
        const auto theirs = std::move(*tarnwick_identity::Identity::generate()).share();
        const auto login_theirs = [&] {
            auto in = run(daemon_->login_with_identity(
                theirs, daemon::Token{daemon::Token::Device{8, "device-token-8"}}, url(), false, kOther));
            ASSERT_TRUE(in.has_value()) << in.error().to_string();
        };
        login_theirs();
        ASSERT_TRUE(run(daemon_->set_capabilities(true, std::nullopt)).has_value());
        ASSERT_EQ(last_offer_of("device-token-8"), std::optional(true));

        const auto roots = run(daemon_->login_with_identity(std::move(*tarnwick_identity::Identity::generate()).share(),
                                                            daemon::Token{daemon::Token::Device{7, "device-token-ops"}},
                                                            url(), true, 0));
        ASSERT_TRUE(roots.has_value()) << roots.error().to_string();
        ASSERT_FALSE(run(daemon_->healthz()).settings->exit_node);
        ASSERT_TRUE(run(daemon_->logout()).has_value());
        login_theirs();
        expect_offer_withdrawn("device-token-8");
    }
}

// The saved login (not standing after a restart) whose settings offer an exit
// node ends: by its own account's or root's logout, or by root's login when
// it is another account's. Its device's next login withdraws the offer the
// server still holds.
TEST_F(CapabilitiesTest, AnOfferOfAnEndedSavedLoginIsWithdrawnAtItsDevicesNextLogin) {
    struct Case {
        const char* name;
        Uid owner;
        bool by_roots_login;
    };
    for (const Case& c :
         {Case{"root's, by root's logout", 0, false}, Case{"another's, by root's login", 65534, true}}) {
        SCOPED_TRACE(c.name);
        const daemon::Token saved{daemon::Token::Device{8, "device-token-8"}};
        const auto log_in = [&](const daemon::Token& token, Uid caller) {
            auto in = run(daemon_->login(token, url(), false, caller));
            ASSERT_TRUE(in.has_value()) << in.error().to_string();
        };
        ASSERT_TRUE(run(daemon_->logout()).has_value());
        log_in(saved, c.owner);
        ASSERT_TRUE(run(daemon_->set_capabilities(true, std::nullopt)).has_value());
        ASSERT_EQ(last_offer_of("device-token-8"), std::optional(true));
        // The next start does not log in: the saved login does not stand.
        ASSERT_TRUE(run(daemon_->stop_for_exit()).has_value());
        remake(options());
        ASSERT_FALSE(run(daemon_->healthz()).login);

        if (c.by_roots_login)
            log_in(daemon::Token{daemon::Token::Device{9, "device-token-9"}}, 0);
        ASSERT_TRUE(run(daemon_->logout()).has_value());
        ASSERT_FALSE(fs::exists(dirs_.data_dir() / "settings.json"));
        log_in(saved, c.owner);
        expect_offer_withdrawn("device-token-8");
    }
}

// A logout that cannot mark its device (the state folder full) would leave
// the server holding an offer that the device's next login, from the
// defaults, never withdraws: it fails before anything changes, and the
// login stands with its settings; once the mark can be written, the logout
// goes through and the next login withdraws the offer.
TEST_F(CapabilitiesTest, ALogoutThatCannotMarkItsOfferingDeviceChangesNothing) {
    const auto identity = std::move(*tarnwick_identity::Identity::generate()).share();
    const auto login_device = [&] {
        auto in = run(daemon_->login_with_identity(
            identity, daemon::Token{daemon::Token::Device{7, "device-token-ops"}}, url(), false));
        ASSERT_TRUE(in.has_value()) << in.error().to_string();
    };
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    login_device();
    ASSERT_TRUE(run(daemon_->set_capabilities(true, std::nullopt)).has_value());
    ASSERT_EQ(last_sent(), std::pair(true, 0));
    const fs::path mark = dirs_.data_dir() / "capabilities.unconfirmed";
    ASSERT_FALSE(fs::exists(mark));
    // A directory in the file's place: the mark cannot be written.
    fs::create_directory(mark);

    const auto refused = run(daemon_->logout());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DaemonError::Kind::SaveSettings);
    const auto health = run(daemon_->healthz());
    EXPECT_TRUE(health.login);
    ASSERT_TRUE(health.settings.has_value());
    EXPECT_TRUE(health.settings->exit_node);
    ASSERT_TRUE(saved_settings().has_value());
    EXPECT_TRUE(saved_settings()->exit_node);
    EXPECT_TRUE(fs::exists(dirs_.data_dir() / "auth.token"));
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "1");

    fs::remove(mark);
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    login_device();
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return last_sent() == std::pair(false, 0); }, 10s));
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return !fs::exists(mark); }, 10s));
}

// A host step that fails after the server confirmed the change, whose report
// of the kept values fails too: the server may still hold the asked values,
// so the kept ones go to it again at once while the login stands.
TEST_F(CapabilitiesTest, AFailedReportOfTheKeptValuesIsSentAgainAtOnce) {
    server_->script(std::string(kUpdateCapabilities), Reply::bytes(""));
    server_->script(std::string(kUpdateCapabilities), Reply::status(14, "unavailable"));
    host_->refuse_ip_forward = true;
    const auto changed = run(daemon_->set_capabilities(true, std::nullopt));
    host_->refuse_ip_forward = false;
    ASSERT_FALSE(changed.has_value());
    const auto unmarked = [&] { return !fs::exists(dirs_.data_dir() / "capabilities.unconfirmed"); };
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return sent().size() == 3; }, 10s)) << sent().size();
    EXPECT_EQ(last_sent(), std::pair(false, 0));
    EXPECT_TRUE(tarnwick_testing::eventually(unmarked, 10s));
}

// A report made for a login that a forced login of root replaced ends at
// once: root's own change then goes within seconds, not after the replaced
// login's server answered (or the call's 30 s deadline).
TEST_F(CapabilitiesTest, RootsChangeAfterAForcedLoginDoesNotWaitForTheReplacedLoginsReport) {
    constexpr Uid kOther = 65534;
    login_instead(kOther);
    server_->script(std::string(kUpdateCapabilities), Reply::held());
    std::optional<Result<void>> replaced;
    std::thread change([&] { replaced = rt_->block_on(daemon_->set_capabilities(true, std::nullopt, kOther)); });
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return sent().size() == 1; }));
    const auto roots = run(daemon_->login_with_identity(std::move(*tarnwick_identity::Identity::generate()).share(),
                                                        daemon::Token{daemon::Token::Device{7, "device-token-ops"}},
                                                        url(), true, 0));
    ASSERT_TRUE(roots.has_value()) << roots.error().to_string();

    std::atomic<bool> answered{false};
    std::optional<Result<void>> own;
    std::thread root_change([&] {
        own = rt_->block_on(daemon_->set_capabilities(false, SuperLayerMode::Nat));
        answered = true;
    });
    const bool in_time = tarnwick_testing::eventually([&] { return answered.load(); }, 10s);
    server_->release_held();
    root_change.join();
    change.join();
    ASSERT_TRUE(in_time);
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(own->has_value()) << own->error().to_string();
    ASSERT_TRUE(replaced.has_value());
    EXPECT_FALSE(replaced->has_value());
    EXPECT_EQ(last_sent(), std::pair(false, 1));
    EXPECT_EQ(saved_settings()->super_layer, SuperLayerMode::Nat);
}

TEST_F(CapabilitiesTest, OfferAndModeReachServerSettingsAndHost) {
    // The exit-node offer: forwarding with masquerading, IPv4 forwarding on.
    ASSERT_TRUE(run(daemon_->set_capabilities(true, std::nullopt)).has_value());
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_TRUE(sent()[0].exit_node());
    EXPECT_EQ(sent()[0].super_layer(), 0);
    EXPECT_TRUE(saved_settings()->exit_node);
    EXPECT_TRUE(masquerading());
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "1");

    // Offer off, mode 2: routing without masquerading, forwarding stays on.
    ASSERT_TRUE(run(daemon_->set_capabilities(false, SuperLayerMode::Router)).has_value());
    EXPECT_FALSE(sent().back().exit_node());
    EXPECT_EQ(sent().back().super_layer(), 1);  // the wire knows off and on
    EXPECT_EQ(saved_settings()->super_layer, SuperLayerMode::Router);
    EXPECT_FALSE(masquerading());
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "1");

    // Both absent: the same capabilities again.
    ASSERT_TRUE(run(daemon_->set_capabilities(std::nullopt, std::nullopt)).has_value());
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_EQ(sent().back().super_layer(), 1);
    EXPECT_EQ(saved_settings()->super_layer, SuperLayerMode::Router);

    // Everything off: IPv4 forwarding back to what it was before.
    ASSERT_TRUE(run(daemon_->set_capabilities(std::nullopt, SuperLayerMode::Off)).has_value());
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "0");
    EXPECT_FALSE(masquerading());
    EXPECT_EQ(saved_settings()->super_layer, SuperLayerMode::Off);
}

// What a login turned on for forwarding goes with the login: at logout IPv4
// forwarding returns to the value found before and the NAT rule goes; at the
// program's stop forwarding returns too (the rules all go there anyway).
TEST_F(CapabilitiesTest, LogoutAndTheProgramsStopPutForwardingBack) {
    ASSERT_TRUE(run(daemon_->set_capabilities(true, std::nullopt)).has_value());
    ASSERT_EQ(sysctl_value("net.ipv4.ip_forward"), "1");
    ASSERT_TRUE(masquerading());
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "0");
    EXPECT_FALSE(masquerading());

    login();
    ASSERT_TRUE(run(daemon_->set_capabilities(false, SuperLayerMode::Nat)).has_value());
    ASSERT_EQ(sysctl_value("net.ipv4.ip_forward"), "1");
    ASSERT_TRUE(run(daemon_->stop_for_exit()).has_value());
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "0");
}

// The program's stop, root's logout or root's forced login (over another
// account's login, whose settings go) that comes while an offer is being set
// (nft slow to answer, the change's waiter cut as the stop cuts the API's
// requests) waits for the set-up under way and puts the host back after it:
// IPv4 forwarding is off again and no masquerade rule is left once it
// returns, and the set-up's own step that turns forwarding on came before.
TEST_F(CapabilitiesTest, AStopLogoutOrForcedLoginDuringAnOffersSetUpLeavesTheHostAsItWas) {
    constexpr Uid kOther = 65534;
    // The set-up's nft step, held until another host change waits for it
    // (or 10 s).
    struct Held {
        std::atomic<bool> entered{false};
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::once_flag once;
        void let_go() {
            std::call_once(once, [this] { release.set_value(); });
        }
    };
    enum class End { Stop, Logout, ForcedLogin };
    for (const End end : {End::Stop, End::Logout, End::ForcedLogin}) {
        SCOPED_TRACE(end == End::Stop ? "stop" : end == End::Logout ? "logout" : "forced login");
        ASSERT_TRUE(run(daemon_->logout()).has_value());
        const auto held = std::make_shared<Held>();
        DaemonOptions o = options();
        o.host_change_waits = [held] { held->let_go(); };
        nft_ = use_flaky_nft(std::move(o));
        const Uid owner = end == End::ForcedLogin ? kOther : os::sock_diag::kRoot;
        const auto in = run(daemon_->login_with_identity(std::move(*tarnwick_identity::Identity::generate()).share(),
                                                         daemon::Token{daemon::Token::Device{8, "device-token-8"}},
                                                         url(), false, owner));
        ASSERT_TRUE(in.has_value()) << in.error().to_string();
        nft_->after_enable_forwarding = [held] {
            held->entered = true;
            (void)held->released.wait_for(10s);
        };
        const int turned_on = host_->forwarding_turned_on;
        runtime::TaskHandle change =
            runtime::spawn(rt_->executor(), ignore(daemon_->set_capabilities(true, std::nullopt, owner)));
        ASSERT_TRUE(tarnwick_testing::eventually([&] { return held->entered.load(); }, 10s));
        change.abort();
        ASSERT_TRUE(run(finished(change)));

        Result<void> ended;
        switch (end) {
            case End::Stop:
                ended = run(daemon_->stop_for_exit());
                break;
            case End::Logout:
                ended = run(daemon_->logout());
                break;
            case End::ForcedLogin:
                ended = run(daemon_->login_with_identity(std::move(*tarnwick_identity::Identity::generate()).share(),
                                                         daemon::Token{daemon::Token::Device{7, "device-token-ops"}},
                                                         url(), true, os::sock_diag::kRoot));
                break;
        }
        EXPECT_TRUE(ended.has_value()) << ended.error().to_string();
        held->let_go();
        // The set-up's last step has run, before the put-back or after it.
        ASSERT_TRUE(tarnwick_testing::eventually([&] { return host_->forwarding_turned_on > turned_on; }, 10s));
        EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "0");
        EXPECT_FALSE(masquerading());
    }
}

// IPv4 forwarding that a logout could not put back (the switch cannot be
// written) stays on, said at ERROR; a later login that forwards nothing does
// not need it off and stands, and the value found first still goes back once
// it can be written.
TEST_F(CapabilitiesTest, ForwardingThatCouldNotBePutBackDoesNotRefuseTheNextLogin) {
    ASSERT_TRUE(run(daemon_->set_capabilities(true, std::nullopt)).has_value());
    host_->refuse_ip_forward = true;
    // The logout ends the login and says what stayed.
    const auto out = run(daemon_->logout());
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().to_string().starts_with(
        "logged out, but the host was not put back: restore ip_forward failed: "))
        << out.error().to_string();
    EXPECT_FALSE(run(daemon_->healthz()).login);
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "1");
    login();
    EXPECT_TRUE(run(daemon_->healthz()).settings.has_value());
    host_->refuse_ip_forward = false;
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "0");
}

// The settings are the account's whose login made them. Root's forced login
// over another account's login starts from the defaults, with the offer's
// forwarding and masquerading gone, once it stands: a refused one leaves that
// login its settings and host.
TEST_F(CapabilitiesTest, AnotherAccountsSettingsDoNotFollowRootsForcedLogin) {
    constexpr Uid kOther = 65534;
    login_instead(kOther);
    ASSERT_TRUE(run(daemon_->set_capabilities(true, SuperLayerMode::Nat)).has_value());
    ASSERT_TRUE(run(daemon_->set_super_layer_routes({"10.99.0.0/16"})).has_value());
    ASSERT_TRUE(run(daemon_->set_auto_connect(true)).has_value());
    const auto settings = saved_settings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->owner_uid, std::optional<std::uint32_t>(kOther));
    ASSERT_EQ(sysctl_value("net.ipv4.ip_forward"), "1");
    ASSERT_TRUE(masquerading());

    const auto forced = [&](daemon::Token token) {
        auto identity = std::move(*tarnwick_identity::Identity::generate()).share();
        return run(daemon_->login_with_identity(identity, std::move(token), url(), true, 0));
    };
    server_->script("/api.client.auth.AuthApi/Register", Reply::status(16, "unknown key"));
    ASSERT_FALSE(forced(daemon::Token{daemon::Token::ConfigKey{7, "config-key-1"}}).has_value());
    EXPECT_EQ(daemon_->login_owner(), std::optional<Uid>(kOther));
    EXPECT_EQ(saved_settings(), settings);
    EXPECT_EQ(run(daemon_->healthz()).settings, daemon::record(*settings));
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "1");
    EXPECT_TRUE(masquerading());

    const auto roots = forced(daemon::Token{daemon::Token::Device{7, "device-token-ops"}});
    ASSERT_TRUE(roots.has_value()) << roots.error().to_string();
    EXPECT_EQ(daemon_->login_owner(), std::optional<Uid>(0));
    const auto health = run(daemon_->healthz());
    EXPECT_EQ(health.settings, daemon::record(daemon::Settings{}));
    ASSERT_TRUE(health.super_layer.has_value());
    EXPECT_TRUE(health.super_layer->routes.empty());
    EXPECT_FALSE(fs::exists(dirs_.data_dir() / "settings.json"));
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "0");
    EXPECT_FALSE(masquerading());
}

TEST_F(CapabilitiesTest, ARefusalRollsSettingsAndHostBack) {
    ASSERT_TRUE(run(daemon_->set_capabilities(false, SuperLayerMode::Router)).has_value());
    const auto before = saved_settings();
    server_->script(std::string(kUpdateCapabilities), Reply::status(7, "refused"));
    const auto refused = run(daemon_->set_capabilities(true, SuperLayerMode::Nat));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DaemonError::Kind::CoreConfig);
    EXPECT_EQ(saved_settings(), before);
    EXPECT_FALSE(masquerading());  // router mode again
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "1");
    const auto status = run(daemon_->healthz());
    ASSERT_TRUE(status.settings.has_value());
    EXPECT_FALSE(status.settings->exit_node);

    // A refused first offer leaves IPv4 forwarding as it found it.
    ASSERT_TRUE(run(daemon_->set_capabilities(false, SuperLayerMode::Off)).has_value());
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "0");
    server_->script(std::string(kUpdateCapabilities), Reply::status(14, "unavailable"));
    ASSERT_FALSE(run(daemon_->set_capabilities(true, std::nullopt)).has_value());
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "0");
    EXPECT_FALSE(saved_settings()->exit_node);
}

// A change cut while the server has not answered yet (its task ended, as the
// program's stop ends it) is not in effect afterwards, either way: the saved
// settings, the status and the host keep the last values the server confirmed,
// and the next change goes ahead.
TEST_F(CapabilitiesTest, AChangeCutBeforeTheServerAnsweredLeavesTheConfirmedValues) {
    struct Case {
        const char* name;
        std::function<void()> before;  // confirmed values
        std::function<runtime::Task<Result<void>>()> change;
        bool offer;  // the confirmed offer, which settings and host keep
    };
    const Case cases[] = {
        {"offer on", [] {}, [&] { return daemon_->set_capabilities(true, std::nullopt); }, false},
        {"offer off", [&] { ASSERT_TRUE(run(daemon_->set_capabilities(true, std::nullopt)).has_value()); },
         [&] { return daemon_->set_capabilities(false, std::nullopt); }, true},
        {"routes", [] {}, [&] { return daemon_->set_super_layer_routes({"10.9.0.0/16"}); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        const auto confirmed = saved_settings();
        server_->delay(std::string(kUpdateCapabilities), 3000ms);
        const std::size_t asked = sent().size();
        runtime::TaskHandle change = runtime::spawn(rt_->executor(), ignore(c.change()));
        ASSERT_TRUE(tarnwick_testing::eventually([&] { return sent().size() == asked + 1; }));
        change.abort();
        EXPECT_TRUE(run(finished(change)));
        server_->delay(std::string(kUpdateCapabilities), 0ms);

        EXPECT_EQ(saved_settings(), confirmed);
        const auto status = run(daemon_->healthz());
        ASSERT_TRUE(status.settings.has_value());
        EXPECT_EQ(status.settings->exit_node, c.offer);
        EXPECT_TRUE(status.settings->adv_routes.empty());
        EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), c.offer ? "1" : "0");
        EXPECT_EQ(masquerading(), c.offer);
        // Nothing of the cut change holds the next one up.
        ASSERT_TRUE(run(daemon_->set_capabilities(false, SuperLayerMode::Off)).has_value());
    }
}

// Valid routes are stored and sent as the client wrote them (host bits,
// upper case, a bare address and a repeat included).
TEST_F(CapabilitiesTest, RoutesAreCheckedThenStoredAndSentAsGiven) {
    ASSERT_TRUE(run(daemon_->set_capabilities(true, std::nullopt)).has_value());
    const std::vector<std::string> given{"10.1.2.3/16", "192.168.7.1", "FD00:0::1/64", "10.1.2.3/16"};
    ASSERT_TRUE(run(daemon_->set_super_layer_routes(given)).has_value());
    EXPECT_EQ(saved_settings()->adv_routes, given);
    const auto last = sent().back();
    EXPECT_EQ(std::vector<std::string>(last.routes().begin(), last.routes().end()), given);
    EXPECT_TRUE(last.exit_node());

    // One bad route among good ones: nothing is sent or stored.
    const std::size_t calls = sent().size();
    const auto bad = run(daemon_->set_super_layer_routes({"10.3.0.0/16", "10.2.0.0/99"}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), DaemonError::Kind::Other);
    EXPECT_EQ(bad.error().to_string(), "invalid ip address");
    EXPECT_EQ(sent().size(), calls);
    EXPECT_EQ(saved_settings()->adv_routes, given);

    // A refusal keeps the old routes.
    server_->script(std::string(kUpdateCapabilities), Reply::status(7, "refused"));
    EXPECT_EQ(run(daemon_->set_super_layer_routes({})).error().kind(), DaemonError::Kind::CoreConfig);
    EXPECT_EQ(saved_settings()->adv_routes, given);
    // An empty list is accepted.
    ASSERT_TRUE(run(daemon_->set_super_layer_routes({})).has_value());
    EXPECT_TRUE(saved_settings()->adv_routes.empty());
    EXPECT_EQ(sent().back().routes_size(), 0);
}

TEST_F(CapabilitiesTest, OverridePathsAndRoutePermissions) {
    const NetId a = net("0a000001");
    const DeviceID peer = device("00000000d1");
    std::unordered_map<DeviceID, tarnwick_core::path::PathMeta> paths{{peer, tarnwick_core::path::PathMeta::direct()}};
    // Overrides for a network that is not connected: success, nothing kept
    // for a later connect. A route permission for it is refused.
    EXPECT_TRUE(run(daemon_->set_override_paths(a, paths)).has_value());
    EXPECT_EQ(run(daemon_->set_route_permission(a, false)).error().kind(), DaemonError::Kind::NonExistNetId);

    ASSERT_TRUE(connect(a, {"10.8.0.5/24"}).has_value());
    auto listed = run(daemon_->list());
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE((*listed)[0].override_paths.empty());
    ASSERT_TRUE(run(daemon_->set_override_paths(a, paths)).has_value());
    listed = run(daemon_->list());
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].override_paths,
              (std::map<DeviceID, tarnwick_records::PathMeta>{{peer, tarnwick_records::PathMeta::direct()}}));
    ASSERT_TRUE(run(daemon_->set_override_paths(a, {})).has_value());
    EXPECT_TRUE((*run(daemon_->list()))[0].override_paths.empty());

    EXPECT_TRUE(run(daemon_->set_route_permission(a, std::nullopt)).has_value());
    EXPECT_TRUE(run(daemon_->set_route_permission(std::nullopt, false)).has_value());
    EXPECT_TRUE(run(daemon_->set_route_permission(std::nullopt, std::nullopt)).has_value());
}

// Route permissions act on table 95: a withdrawn permission takes the
// network's routes out, a granted one puts them back; a default withdrawn
// while networks are up withdraws theirs for good (until each is granted
// again), and a network connected later follows the default.
TEST_F(OpsTest, RoutePermissionsTakeRoutesInAndOutOfTable95) {
    struct Net {
        NetId id;
        const char* address;
        const char* route;
        const char* next_hop;
    };
    const Net a{net("0a000001"), "10.8.0.5/24", "10.50.0.0/16", "10.8.0.1"};
    const Net b{net("0a000002"), "10.9.0.5/24", "10.60.0.0/16", "10.9.0.1"};
    const Net c{net("0a000003"), "10.10.0.5/24", "10.70.0.0/16", "10.10.0.1"};
    {
        // Routes arrive through the configuration long poll; its next answer
        // carries one route for each network.
        api::client::network::SyncReply reply;
        for (const Net* n : {&a, &b, &c}) {
            auto* change = reply.add_config();
            change->set_network_id(std::string(reinterpret_cast<const char*>(n->id.bytes.data()), n->id.bytes.size()));
            auto* route = change->mutable_routes()->add_v4();
            route->set_id(1);
            route->set_destination(n->route);
            route->set_next_hop(n->next_hop);
        }
        server_->script(std::string(kSync), Reply::of(reply));
    }
    login();
    const auto routed = [&](const Net& n) {
        return shell({"ip", "-4", "route", "show", "table", "95"}).find(n.route) != std::string::npos;
    };
    const auto table = [&] { return shell({"ip", "-4", "route", "show", "table", "95"}); };
    // The network's effective permission, as its route follower reads it.
    const auto permitted = [&](const Net& n) {
        std::shared_ptr<tarnwick_desktop::network::DesktopNetwork> network;
        {
            auto guard = rt_->block_on(daemon_->state().read());
            network = (*guard)->networks.at(n.id).network;
        }
        return run(network->get_route_permission());
    };
    const auto permit = [&](std::optional<NetId> id, std::optional<bool> value) {
        ASSERT_TRUE(run(daemon_->set_route_permission(id, value)).has_value());
    };

    ASSERT_TRUE(connect(a.id, {a.address}).has_value());
    ASSERT_TRUE(connect(b.id, {b.address}).has_value());
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return routed(a) && routed(b); }, 10s)) << table();

    permit(a.id, false);
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return !routed(a); }, 10s)) << table();
    EXPECT_TRUE(routed(b)) << table();
    permit(a.id, std::nullopt);  // null grants
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return routed(a); }, 10s)) << table();

    permit(std::nullopt, false);
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return !routed(a) && !routed(b); }, 10s)) << table();
    ASSERT_TRUE(connect(c.id, {c.address}).has_value());
    EXPECT_FALSE(permitted(c));

    // The default back on: the later network follows it, the two that were up
    // keep their withdrawn entries until each is granted again.
    permit(std::nullopt, true);
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return routed(c); }, 10s)) << table();
    EXPECT_FALSE(permitted(a));
    EXPECT_FALSE(permitted(b));
    permit(b.id, true);
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return routed(b); }, 10s)) << table();
    EXPECT_FALSE(permitted(a));
}

}  // namespace
}  // namespace tarnwick::ops_test
