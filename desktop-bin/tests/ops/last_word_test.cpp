// The user's last word holds: an operation acts only for an account that may
// change the login standing when it acts, a logout that answered success is
// not undone by a login that was under way, and a disconnect (or
// disconnect-all, or logout) that answered success is not undone by a connect
// that was under way.
#include "ops_fixture.hpp"

#include "tarnwick/daemon/refusal.hpp"

#include <atomic>
#include <functional>
#include <thread>

namespace tarnwick::ops_test {
namespace {

constexpr Uid kOwnerAccount = 65534;
constexpr Uid kThirdAccount = 1500;

// What an operation route asks of the Daemon, for `caller`.
struct Change {
    const char* name;
    std::function<runtime::Task<Result<void>>(Daemon&, Uid)> run;
};

std::vector<Change> changes() {
    const NetId a = net("0a000001");
    return {
        {"connect", [a](Daemon& d, Uid c) { return d.do_connect(a, {}, c); }},
        {"disconnect", [a](Daemon& d, Uid c) { return d.disconnect(a, c); }},
        {"disconnect_all", [](Daemon& d, Uid c) { return d.disconnect_all(c); }},
        {"disable_exit_node", [](Daemon& d, Uid c) { return d.disable_exit_node(c); }},
        {"set_capabilities", [](Daemon& d, Uid c) { return d.set_capabilities(true, std::nullopt, c); }},
        {"set_super_layer_routes", [](Daemon& d, Uid c) { return d.set_super_layer_routes({"10.9.0.0/16"}, c); }},
        {"set_auto_connect", [](Daemon& d, Uid c) { return d.set_auto_connect(true, c); }},
        {"set_override_paths", [a](Daemon& d, Uid c) { return d.set_override_paths(a, {}, c); }},
        {"set_route_permission", [](Daemon& d, Uid c) { return d.set_route_permission(std::nullopt, false, c); }},
        {"debug_restart_p2p", [](Daemon& d, Uid c) { return d.debug_restart_p2p(device("0102030405"), c); }},
        {"logout", [](Daemon& d, Uid c) { return d.logout(c); }},
    };
}

std::optional<std::string> refused_with(const Result<void>& r) {
    return r ? std::nullopt : daemon::forbidden_text(r.error());
}

// A netfilter backend whose forwarding modes fail while `failures` lasts
// (one call each); the rest does nothing.
class ForwardingFails final : public router::Netfilter {
    template <class T = void>
    using R = std::expected<T, router::NetfilterError>;

public:
    std::atomic<int> failures{0};

    R<> init() override { return {}; }
    R<> setup(std::string_view) override { return {}; }
    R<> release(std::string_view) override { return {}; }
    R<> enable_forwarding() override { return mode(); }
    R<> enable_routing() override { return mode(); }
    R<> disable_forwarding() override { return mode(); }
    R<> use_exit_node(std::string_view) override { return {}; }
    R<> disable_exit_node() override { return {}; }
    R<> remove_all() override { return {}; }
    R<> enable_port_forwarding() override { return {}; }
    R<> set_port_forwarding(router::Protocol, std::uint16_t, std::span<const router::SocketAddr>) override {
        return {};
    }
    R<std::vector<std::uint16_t>> list_port_forwarding(router::Protocol) override { return {}; }
    R<> remove_port_forwarding(router::Protocol, std::uint16_t) override { return {}; }

private:
    R<> mode() {
        if (failures.fetch_sub(1) <= 0) {
            failures = 0;
            return {};
        }
        return std::unexpected(router::NetfilterError::Nft(
            {router::nft::Error::Kind::Unsuccessful, std::string(router::nft::kApplyingRuleset)}));
    }
};

class LastWord : public OpsTest {
protected:
    Result<void> login_for(Uid owner, bool force) {
        auto identity = std::move(*tarnwick_identity::Identity::generate()).share();
        return run(daemon_->login_with_identity(identity, daemon::Token{daemon::Token::Device{7, "device-token-ops"}},
                                                url(), force, owner));
    }
};

// Every change is judged where it acts, against the login that stands then:
// another account's login replaced by root's leaves that account nothing to
// change, and root's login keeps its defaults. While no login stands, the
// saved login's account and root pass (the operation answers as it does
// without a login), any other account gets the saved login's refusal.
TEST_F(LastWord, EveryChangeJudgesItsCallerAgainstTheLoginStandingWhenItActs) {
    const std::string forwarding = sysctl_value("net.ipv4.ip_forward");
    ASSERT_TRUE(login_for(kOwnerAccount, false).has_value());
    ASSERT_TRUE(login_for(os::sock_diag::kRoot, true).has_value());
    for (const Change& change : changes()) {
        const auto r = run(change.run(*daemon_, kOwnerAccount));
        EXPECT_EQ(refused_with(r), std::string(daemon::kForbiddenText)) << change.name;
    }
    ASSERT_EQ(daemon_->login_owner(), os::sock_diag::kRoot);
    const daemon::DaemonStatus status = run(daemon_->healthz());
    ASSERT_TRUE(status.settings.has_value());
    EXPECT_FALSE(status.settings->exit_node);
    EXPECT_FALSE(status.settings->auto_connect);
    EXPECT_TRUE(status.settings->adv_routes.empty());
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), forwarding);

    // What a restart with auto connect off leaves: the saved login of 65534.
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    ASSERT_TRUE(login_for(kOwnerAccount, false).has_value());
    ASSERT_TRUE(run(daemon_->stop_for_exit()).has_value());
    for (const Change& change : changes()) {
        if (std::string_view(change.name) == "logout")
            continue;  // it would end the saved login for the rows below
        for (const Uid caller : {kOwnerAccount, os::sock_diag::kRoot}) {
            const auto r = run(change.run(*daemon_, caller));
            EXPECT_EQ(refused_with(r), std::nullopt) << change.name << " " << caller;
        }
        const auto other = run(change.run(*daemon_, kThirdAccount));
        EXPECT_EQ(refused_with(other), daemon::saved_login_text(kOwnerAccount)) << change.name;
    }
    EXPECT_TRUE(fs::exists(dirs_.data_dir() / "auth.token"));
}

// A logout that lands while a login waits for the control server ends that
// login: it fails saying so, and afterwards no login stands and no record is
// written, whether it was a login while logged out or a forced one over a
// standing login.
TEST_F(LastWord, ALogoutEndsALoginUnderWay) {
    server_->delay(std::string(tarnwick_testing::control_methods::kRegister), 2000ms);
    for (const bool forced : {false, true}) {
        if (forced) {
            ASSERT_TRUE(login_for(os::sock_diag::kRoot, false).has_value());
            ASSERT_TRUE(fs::exists(dirs_.data_dir() / "auth.token"));
        }
        const std::size_t registered = server_->requests(tarnwick_testing::control_methods::kRegister).size();
        std::optional<Result<void>> login;
        std::thread under_way([&] {
            login = rt_->block_on(
                daemon_->login(daemon::Token{daemon::Token::ConfigKey{7, "config-key-1"}}, url(), forced));
        });
        ASSERT_TRUE(tarnwick_testing::eventually([&] {
            return server_->requests(tarnwick_testing::control_methods::kRegister).size() == registered + 1;
        }));
        EXPECT_TRUE(run(daemon_->logout()).has_value()) << forced;
        under_way.join();
        ASSERT_TRUE(login.has_value());
        ASSERT_FALSE(login->has_value()) << forced;
        EXPECT_EQ(login->error().to_string(), "login ended by a logout");
        EXPECT_EQ(daemon_->login_owner(), std::nullopt) << forced;
        EXPECT_FALSE(run(daemon_->healthz()).login) << forced;
        EXPECT_FALSE(fs::exists(dirs_.data_dir() / "auth.token")) << forced;
        // A later login is the user's new word.
        if (!forced) {
            ASSERT_TRUE(login_for(os::sock_diag::kRoot, false).has_value());
            ASSERT_TRUE(run(daemon_->logout()).has_value());
        }
    }

    // A login asked for before the logout, still waiting for its turn when
    // the logout acts (the API's login line), does not stand either.
    server_->delay(std::string(tarnwick_testing::control_methods::kRegister), 0ms);
    const std::uint64_t asked = daemon_->logouts_so_far();
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    const auto queued =
        run(daemon_->login(daemon::Token{daemon::Token::ConfigKey{7, "config-key-1"}}, url(), false,
                           os::sock_diag::kRoot, asked));
    ASSERT_FALSE(queued.has_value());
    EXPECT_EQ(queued.error().to_string(), "login ended by a logout");
    EXPECT_FALSE(fs::exists(dirs_.data_dir() / "auth.token"));
    EXPECT_TRUE(run(daemon_->login(daemon::Token{daemon::Token::ConfigKey{7, "config-key-1"}}, url(), false,
                                   os::sock_diag::kRoot, daemon_->logouts_so_far()))
                    .has_value());
}

// A login ended while its server call is under way (root's forced login, or
// its account's logout) answers as soon as it is ended, the call held at the
// server still open, and asks nothing more: no Register after a Prepare, and
// nothing of a login after a Register.
TEST_F(LastWord, ALoginEndedDuringItsServerCallAnswersAndCallsNoMore) {
    namespace methods = tarnwick_testing::control_methods;
    struct Case {
        const char* name;
        std::string_view held;
        bool by_root;  // root's forced login ends it; otherwise its account's logout
        const char* answer;
    };
    const Case cases[] = {
        {"prepare, root's login", methods::kPrepare, true, "login ended by root's login"},
        {"register, root's login", methods::kRegister, true, "login ended by root's login"},
        {"prepare, a logout", methods::kPrepare, false, "login ended by a logout"},
        {"register, a logout", methods::kRegister, false, "login ended by a logout"},
    };
    // Requests of every device but root's login's.
    const auto not_roots = [&] {
        std::size_t n = 0;
        for (const auto& r : server_->requests())
            n += r.values("x-client-token") != std::vector<std::string>{"device-token-ops"} ? 1 : 0;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->script(std::string(c.held), Reply::held());
        const std::size_t held_before = server_->requests(c.held).size();
        const std::size_t registers = server_->requests(methods::kRegister).size();
        std::atomic<bool> answered{false};
        std::optional<Result<void>> login;
        std::thread under_way([&] {
            login = rt_->block_on(daemon_->login(daemon::Token{daemon::Token::ConfigKey{7, "config-key-1"}}, url(),
                                                 false, kOwnerAccount));
            answered = true;
        });
        ASSERT_TRUE(tarnwick_testing::eventually([&] { return server_->requests(c.held).size() == held_before + 1; }));
        if (c.by_root) {
            EXPECT_TRUE(login_for(os::sock_diag::kRoot, true).has_value());
        } else {
            EXPECT_TRUE(run(daemon_->logout(kOwnerAccount)).has_value());
        }
        // Answered while the server still holds the call.
        const bool at_once = tarnwick_testing::eventually([&] { return answered.load(); }, 10s);
        const std::size_t requests_then = not_roots();
        server_->release_held();
        under_way.join();
        EXPECT_TRUE(at_once);
        ASSERT_TRUE(login.has_value());
        ASSERT_FALSE(login->has_value());
        EXPECT_EQ(login->error().to_string(), c.answer);
        // Once the login has answered, none of its calls is left to come.
        EXPECT_EQ(server_->requests(methods::kRegister).size(), registers + (c.held == methods::kRegister ? 1 : 0));
        EXPECT_EQ(not_roots(), requests_then);
        EXPECT_EQ(daemon_->login_owner(), c.by_root ? std::optional<Uid>(os::sock_diag::kRoot) : std::nullopt);
        ASSERT_TRUE(run(daemon_->logout()).has_value());
    }
}

// A disconnect of a network (or of all, or a logout followed by a new login)
// that lands while a connect of it waits for the server ends that connect:
// afterwards the network is neither up nor saved. So does a forced login: the
// configuration fetched is the replaced device's, whose address the new
// device must not take. A disconnect of another network leaves it alone.
TEST_F(LastWord, ADisconnectEndsAConnectUnderWay) {
    const NetId a = net("0a000001");
    struct Case {
        const char* name;
        std::function<void()> act;
        const char* ended;  // the connect's error; none: it comes up
    };
    const Case cases[] = {
        {"disconnect", [&] { EXPECT_TRUE(run(daemon_->disconnect(a)).has_value()); }, "connect ended by a disconnect"},
        {"disconnect_all", [&] { EXPECT_TRUE(run(daemon_->disconnect_all()).has_value()); },
         "connect ended by a disconnect"},
        {"logout, then a login",
         [&] {
             EXPECT_TRUE(run(daemon_->logout()).has_value());
             EXPECT_TRUE(login_for(os::sock_diag::kRoot, false).has_value());
         },
         "connect ended by a disconnect"},
        {"a forced login", [&] { EXPECT_TRUE(login_for(os::sock_diag::kRoot, true).has_value()); },
         "connect ended by a new login"},
        {"disconnect of another network", [&] { EXPECT_TRUE(run(daemon_->disconnect(net("0a000002"))).has_value()); },
         nullptr},
    };
    server_->delay(std::string(kGetNetwork), 2000ms);
    for (const Case& c : cases) {
        ASSERT_TRUE(login_for(os::sock_diag::kRoot, true).has_value()) << c.name;
        serve_network(a, {"10.8.0.5/24"});
        const std::size_t fetched = server_->requests(kGetNetwork).size();
        std::optional<Result<void>> connect;
        std::thread under_way([&] { connect = rt_->block_on(daemon_->connect(a)); });
        ASSERT_TRUE(
            tarnwick_testing::eventually([&] { return server_->requests(kGetNetwork).size() == fetched + 1; }));
        c.act();
        under_way.join();
        ASSERT_TRUE(connect.has_value());
        const auto saved = saved_settings();
        const bool listed = saved && std::find(saved->networks.begin(), saved->networks.end(), a) != saved->networks.end();
        if (c.ended) {
            ASSERT_FALSE(connect->has_value()) << c.name;
            EXPECT_EQ(connect->error().to_string(), c.ended) << c.name;
            EXPECT_FALSE(link_exists("0a000001")) << c.name;
            EXPECT_FALSE(listed) << c.name;
        } else {
            EXPECT_TRUE(connect->has_value()) << c.name << ": " << connect->error().to_string();
            EXPECT_TRUE(link_exists("0a000001")) << c.name;
            EXPECT_TRUE(listed) << c.name;
        }
        EXPECT_EQ(run(daemon_->list()).value_or(std::vector<daemon::NetworkStatus>{}).size(), c.ended ? 0u : 1u)
            << c.name;
        ASSERT_TRUE(run(daemon_->logout()).has_value());
    }
}

// A connect of one account waiting for the server's network call when root's
// forced login replaces that account's login answers as soon as the new login
// stands, with what ended it (not the refusal of an account without a
// login), the call still held at the server; nothing of it comes up: no
// device, no saved entry, no forwarding rule, not even once the server
// answers the abandoned call.
TEST_F(LastWord, AConnectEndedByANewLoginAnswersAtOnceAndBringsNothingUp) {
    const NetId a = net("0a000001");
    ASSERT_TRUE(login_for(kOwnerAccount, false).has_value());
    server_->script(std::string(kGetNetwork), Reply::held());
    const std::size_t fetched = server_->requests(kGetNetwork).size();
    std::atomic<bool> answered{false};
    std::optional<Result<void>> connect;
    std::thread under_way([&] {
        connect = rt_->block_on(daemon_->connect(a, kOwnerAccount));
        answered = true;
    });
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return server_->requests(kGetNetwork).size() == fetched + 1; }));
    EXPECT_TRUE(login_for(os::sock_diag::kRoot, true).has_value());
    const bool at_once = tarnwick_testing::eventually([&] { return answered.load(); }, 10s);
    server_->release_held();
    under_way.join();
    EXPECT_TRUE(at_once);
    ASSERT_TRUE(connect.has_value());
    ASSERT_FALSE(connect->has_value());
    EXPECT_EQ(connect->error().to_string(), "connect ended by a new login");
    EXPECT_EQ(daemon_->login_owner(), std::optional<Uid>(os::sock_diag::kRoot));
    EXPECT_FALSE(link_exists("0a000001"));
    const auto saved = saved_settings();
    EXPECT_FALSE(saved && std::find(saved->networks.begin(), saved->networks.end(), a) != saved->networks.end());
    EXPECT_EQ(shell({"nft", "list", "ruleset"}).find("0a000001"), std::string::npos);
    EXPECT_TRUE(run(daemon_->list()).value_or(std::vector<daemon::NetworkStatus>{}).empty());
}

// A disconnect of the network, of all, or a logout that lands while the
// connect waits for a server that holds its network call answers it as soon
// as it acts, with what ended it, and nothing of the connect comes up once
// the server answers the abandoned call.
TEST_F(LastWord, AConnectEndedByADisconnectOrALogoutAnswersAtOnce) {
    const NetId a = net("0a000001");
    struct Case {
        const char* name;
        std::function<Result<void>()> act;
    };
    const Case cases[] = {
        {"its disconnect", [&] { return run(daemon_->disconnect(a, kOwnerAccount)); }},
        {"root's disconnect of all", [&] { return run(daemon_->disconnect_all(os::sock_diag::kRoot)); }},
        {"its account's logout", [&] { return run(daemon_->logout(kOwnerAccount)); }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(login_for(kOwnerAccount, false).has_value()) << c.name;
        server_->script(std::string(kGetNetwork), Reply::held());
        const std::size_t fetched = server_->requests(kGetNetwork).size();
        std::atomic<bool> answered{false};
        std::optional<Result<void>> connect;
        std::thread under_way([&] {
            connect = rt_->block_on(daemon_->connect(a, kOwnerAccount));
            answered = true;
        });
        ASSERT_TRUE(tarnwick_testing::eventually([&] { return server_->requests(kGetNetwork).size() == fetched + 1; }))
            << c.name;
        EXPECT_TRUE(c.act().has_value()) << c.name;
        const bool at_once = tarnwick_testing::eventually([&] { return answered.load(); }, 10s);
        server_->release_held();
        under_way.join();
        EXPECT_TRUE(at_once) << c.name;
        ASSERT_TRUE(connect.has_value()) << c.name;
        ASSERT_FALSE(connect->has_value()) << c.name;
        EXPECT_EQ(connect->error().to_string(), "connect ended by a disconnect") << c.name;
        EXPECT_FALSE(link_exists("0a000001")) << c.name;
        const auto saved = saved_settings();
        EXPECT_FALSE(saved && std::find(saved->networks.begin(), saved->networks.end(), a) != saved->networks.end())
            << c.name;
        EXPECT_TRUE(run(daemon_->list()).value_or(std::vector<daemon::NetworkStatus>{}).empty()) << c.name;
        ASSERT_TRUE(run(daemon_->logout()).has_value()) << c.name;
    }
}

// A forced login whose host set-up fails does not stand, and the login it
// would have replaced stays as it was: its record, its client and its
// identity, with the host set up for it again.
TEST_F(LastWord, AForcedLoginWhoseHostSetUpFailsLeavesTheStandingLogin) {
    auto nft = std::make_unique<ForwardingFails>();
    ForwardingFails* fails = nft.get();
    daemon_ = Daemon::with_netfilter(dirs_, std::move(nft), options());
    const auto login_with = [&](std::uint64_t user, bool force) {
        auto identity = std::move(*tarnwick_identity::Identity::generate()).share();
        return run(daemon_->login_with_identity(
            identity, daemon::Token{daemon::Token::Device{user, "device-token-" + std::to_string(user)}}, url(),
            force));
    };
    ASSERT_TRUE(login_with(7, false).has_value());
    const daemon::DaemonStatus before = run(daemon_->healthz());
    const std::string record = slurp(dirs_.data_dir() / "auth.token");
    fails->failures = 1;  // the new login's set-up; putting the standing one's back succeeds
    const auto failed = login_with(8, true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), DaemonError::Kind::Netfilter) << failed.error().to_string();
    EXPECT_EQ(slurp(dirs_.data_dir() / "auth.token"), record);
    const daemon::DaemonStatus after = run(daemon_->healthz());
    EXPECT_TRUE(after.login);
    EXPECT_EQ(after.client, before.client);
    EXPECT_EQ(run(daemon_->device_id()), std::optional(before.client->id));
    EXPECT_EQ(daemon_->login_owner(), std::optional<Uid>(os::sock_diag::kRoot));
}

}  // namespace
}  // namespace tarnwick::ops_test
