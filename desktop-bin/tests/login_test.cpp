// Login and logout against the stand-in control server over TLS on loopback
// (IP-literal URL, test CA through TARNWICK_CA_FILE), with the real App and core
// (direct-link probing, UPnP and host candidates off, so nothing leaves
// loopback) and a recording netfilter backend.
#include "daemon_support.hpp"

#include "crash_report/client.hpp"
#include "logger/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "tarnwick/config/connector.hpp"
#include "tarnwick/daemon/status.hpp"
#include "tarnwick_identity/hex.hpp"
#include "tarnwick_records/writers.hpp"
#include "tarnwick_testing/base64url.hpp"
#include "tarnwick_testing/control_server.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/quiet_core.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

// gRPC tears a dropped channel's TLS connection down on its own threads after
// the channel is gone; a process that exits right after a login can end before
// that cleanup has run, and LeakSanitizer then reports OpenSSL's objects of
// that connection. Only those are ignored here.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:CRYPTO_zalloc\n";
}

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using daemon_test::TempDirs;
using tarnwick_testing::ControlServer;
namespace methods = tarnwick_testing::control_methods;
using tarnwick_testing::base64url;

// A session token whose claims name tenant user `user`.
std::string session_token(std::uint64_t user) {
    const std::string claims =
        R"({"session_id":"s1","sub":"someone","tenant_id":3,"tenant_user_id":)" + std::to_string(user) + "}";
    return base64url(R"({"alg":"none"})") + "." + base64url(claims) + ".c2ln";
}

tarnwick_desktop::app::Options quiet_app() {
    tarnwick_desktop::app::Options o;
    o.build_pause = 0s;
    o.core_options = [](const auto&) {
        return tarnwick_testing::quiet_core();
    };
    return o;
}

daemon::Token config_key(std::uint64_t user) {
    return daemon::Token{daemon::Token::ConfigKey{user, "config-key-1"}};
}

std::string hex(const DeviceID& id) {
    return id.to_string();
}

class DaemonLogin : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = ControlServer::start_trusted(t_.root);
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        options_.app = quiet_app();
        options_.clock = &clock_;
        daemon_ = make_daemon();
    }
    void TearDown() override {
        if (daemon_)
            (void)rt_.block_on(daemon_->logout());
        daemon_.reset();
        if (server_)
            server_->stop();
        ::unsetenv("TARNWICK_CA_FILE");
    }

    std::shared_ptr<Daemon> make_daemon() {
        auto nf = std::make_unique<daemon_test::RecordingNetfilter>();
        netfilter_ = nf.get();
        return Daemon::with_netfilter(t_.dirs, std::move(nf), options_);
    }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }

    Result<void> login(daemon::Token token, bool force = false, Uid caller = 0) {
        return rt_.block_on(daemon_->login(std::move(token), url(), force, caller));
    }

    daemon::DaemonStatus health() {
        return rt_.block_on(daemon_->healthz());
    }

    DeviceID logged_in_id() {
        auto h = health();
        EXPECT_TRUE(h.login);
        return h.client ? h.client->id : DeviceID{};
    }

    TempDirs t_;
    runtime::ManualClock clock_;
    DaemonOptions options_;
    runtime::Runtime rt_{2};
    std::unique_ptr<ControlServer> server_;
    daemon_test::RecordingNetfilter* netfilter_ = nullptr;
    std::shared_ptr<Daemon> daemon_;
};

TEST_F(DaemonLogin, ConfigKeyRegistersWritesTheRecordAndSaysReady) {
    daemon_test::NotifyListener manager(t_.root);
    logger::Capture logs(logger::Level::Info);
    auto out = login(config_key(42));
    ASSERT_TRUE(out.has_value()) << out.error().to_string();

    const DeviceID id = logged_in_id();
    const auto identity_file = t_.data("42") / "identity.secret";
    ASSERT_TRUE(std::filesystem::exists(identity_file));
    EXPECT_EQ(daemon_test::mode_of(identity_file), 0600);
    EXPECT_EQ(daemon_test::slurp(t_.data("auth.token")),
              R"({"url":")" + url() + R"(","user_id":"42","device_token":"device-token-)" + hex(id) + R"("})");
    EXPECT_EQ(daemon_test::mode_of(t_.data("auth.token")), 0600);

    const auto registers = server_->requests(methods::kRegister);
    ASSERT_EQ(registers.size(), 1u);
    EXPECT_EQ(registers[0].values("x-config-key"), std::vector<std::string>{"config-key-1"});
    EXPECT_EQ(manager.received(), std::vector<std::string>{"STATUS=Ready; " + hex(id) + "\n"});
    for (const char* line : {"client id: ", "init Tarnwick service", "Tarnwick init done", "successful login"})
        EXPECT_TRUE(logs.contains(line)) << line;
    EXPECT_TRUE(rt_.block_on(daemon_->config()).has_value());

    // Logged in with no network: the stored settings (defaults) and an empty network list.
    auto h = health();
    ASSERT_TRUE(h.settings.has_value());
    EXPECT_EQ(tarnwick_records::write::value(h)["networks"].dump(), "[]");
    EXPECT_EQ(tarnwick_records::write::value(h)["super_layer"].dump(), R"({"mode":0,"routes":[]})");
    EXPECT_EQ(tarnwick_records::write::value(h)["exit_node"].dump(), "null");
    EXPECT_EQ(tarnwick_records::write::value(h)["settings"].dump(),
              R"({"exit_node":false,"super_layer":0,"adv_routes":[],"auto_connect":false,"networks":[]})");
    auto listed = rt_.block_on(daemon_->list());
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
    auto peer = rt_.block_on(daemon_->get_peer_status(*DeviceID::parse("0102030405")));
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(daemon::to_json(*peer), R"({"id":"0102030405","orb":null,"p2p":null})");
    EXPECT_TRUE(rt_.block_on(daemon_->debug_restart_p2p(*DeviceID::parse("0102030405"))).has_value());
}

TEST_F(DaemonLogin, AvailableNetworksComeFromTheFirstListOfTheControlServer) {
    ASSERT_TRUE(login(config_key(42)).has_value());
    const std::string get_networks = "/api.client.network.NetworkApi/GetNetworks";
    // An empty answer is an empty list.
    auto none = rt_.block_on(daemon_->get_available_networks());
    ASSERT_TRUE(none.has_value()) << none.error().to_string();
    EXPECT_TRUE(none->empty());
    // A refused call is CoreConfig.
    server_->set_default(get_networks, tarnwick_testing::Reply::status(13, "broken"));
    auto refused = rt_.block_on(daemon_->get_available_networks());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DaemonError::Kind::CoreConfig);
    EXPECT_EQ(refused.error().to_string(), "core config error");
}

TEST_F(DaemonLogin, SecondLoginIsRefusedUnlessForcedAndForcedOneStopsTheOldState) {
    ASSERT_TRUE(login(config_key(42)).has_value());
    const DeviceID first = logged_in_id();
    {
        logger::Capture logs(logger::Level::Info);
        auto again = login(config_key(42));
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().kind(), DaemonError::Kind::AlreadyLogin);
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"INFO tarnwick::daemon: client id: " + hex(first)});
    }
    logger::Capture logs(logger::Level::Debug);
    auto forced = login(config_key(42), true);
    ASSERT_TRUE(forced.has_value()) << forced.error().to_string();
    EXPECT_EQ(logged_in_id(), first);  // the same identity file, reused
    EXPECT_TRUE(logs.contains("desktop layer shutdown"));
    EXPECT_EQ(server_->requests(methods::kRegister).size(), 2u);
}

TEST_F(DaemonLogin, UsersGetIdentitiesOfTheirOwn) {
    ASSERT_TRUE(login(config_key(1)).has_value());
    const DeviceID one = logged_in_id();
    ASSERT_TRUE(login(daemon::Token{daemon::Token::User{session_token(77)}}, true).has_value());
    const DeviceID seventy_seven = logged_in_id();
    EXPECT_NE(one, seventy_seven);
    EXPECT_TRUE(std::filesystem::exists(t_.data("1") / "identity.secret"));
    EXPECT_TRUE(std::filesystem::exists(t_.data("77") / "identity.secret"));
    const auto registers = server_->requests(methods::kRegister);
    ASSERT_EQ(registers.size(), 2u);
    EXPECT_EQ(registers[1].values("x-user-token"), std::vector<std::string>{session_token(77)});
    // The record names the session's tenant user.
    EXPECT_EQ(daemon_test::slurp(t_.data("auth.token")),
              R"({"url":")" + url() + R"(","user_id":"77","device_token":"device-token-)" + hex(seventy_seven) +
                  R"("})");
}

// A login refused because one stands makes no user directory, whoever asks.
TEST_F(DaemonLogin, RefusedLoginCreatesNothing) {
    ASSERT_TRUE(login(config_key(42)).has_value());
    for (std::uint64_t user : {77u, 78u}) {
        auto again = login(daemon::Token{daemon::Token::User{session_token(user)}});
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().kind(), DaemonError::Kind::AlreadyLogin);
        EXPECT_FALSE(std::filesystem::exists(t_.data(std::to_string(user))));
    }
    // Forced by an account that does not own the standing login: refused as well.
    auto forced = login(config_key(5), true, 1000);
    ASSERT_FALSE(forced.has_value());
    EXPECT_EQ(forced.error().kind(), DaemonError::Kind::AlreadyLogin);
    EXPECT_FALSE(std::filesystem::exists(t_.data("5")));
    EXPECT_FALSE(std::filesystem::exists(t_.data("accounts")));
    EXPECT_EQ(daemon_->login_owner(), std::optional<Uid>(0));
}

// Each local account keeps identities of its own: root's in the data
// directory, another account's apart under accounts/<uid>/. Whatever user a
// token claims, no account signs with an identity another account (root
// included) made or used, and none locks another out of a user id. The login
// and its record name the account that made the login.
TEST_F(DaemonLogin, EachAccountSignsWithIdentitiesOfItsOwn) {
    ASSERT_TRUE(login(config_key(5), false, 1000).has_value());
    EXPECT_EQ(daemon_->login_owner(), std::optional<Uid>(1000));
    const std::string record = daemon_test::slurp(t_.data("auth.token"));
    EXPECT_TRUE(record.ends_with(R"(","owner_uid":1000})")) << record;
    // The owner may replace its own login.
    ASSERT_TRUE(login(config_key(5), true, 1000).has_value());
    ASSERT_TRUE(rt_.block_on(daemon_->logout()).has_value());
    EXPECT_EQ(daemon_->login_owner(), std::nullopt);

    struct Case {
        const char* label;
        Uid caller;
        const char* dir;
    };
    const Case cases[] = {
        {"the first account again", 1000, "accounts/1000/5"},
        {"root, the same user", 0, "5"},
        {"another account, the same user", 2000, "accounts/2000/5"},
        {"the first account after them", 1000, "accounts/1000/5"},
        {"root again", 0, "5"},
    };
    std::map<std::string, DeviceID> ids;  // by identity directory
    for (const Case& c : cases) {
        auto out = login(config_key(5), false, c.caller);
        ASSERT_TRUE(out.has_value()) << c.label << ": " << out.error().to_string();
        const DeviceID id = logged_in_id();
        EXPECT_EQ(daemon_->login_owner(), std::optional<Uid>(c.caller)) << c.label;
        EXPECT_TRUE(std::filesystem::exists(t_.data(c.dir) / "identity.secret")) << c.label;
        EXPECT_EQ(ids.emplace(c.dir, id).first->second, id) << c.label << ": the account's own, reused";
        ASSERT_TRUE(rt_.block_on(daemon_->logout()).has_value());
    }
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_NE(ids["5"], ids["accounts/1000/5"]);
    EXPECT_NE(ids["5"], ids["accounts/2000/5"]);
    EXPECT_NE(ids["accounts/1000/5"], ids["accounts/2000/5"]);
}

// New identity directories are the daemon's alone, whatever the umask.
TEST_F(DaemonLogin, IdentityDirectoriesArePrivateWhateverTheUmask) {
    const mode_t saved = ::umask(0);
    auto root = login(config_key(6));
    if (root)
        (void)rt_.block_on(daemon_->logout());
    auto account = login(config_key(5), false, 1000);
    ::umask(saved);
    ASSERT_TRUE(root.has_value()) << root.error().to_string();
    ASSERT_TRUE(account.has_value()) << account.error().to_string();
    for (const char* dir : {"6", "accounts", "accounts/1000", "accounts/1000/5"})
        EXPECT_EQ(daemon_test::mode_of(t_.data(dir)), 0700) << dir;
}

// What another account could have planted or changed signs nothing: an
// identity directory, or one above it, that others may write, or an identity
// file that is theirs or that they may write.
TEST_F(DaemonLogin, IdentitiesAnotherAccountCouldWriteAreRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand files to another account";
    ASSERT_TRUE(login(config_key(99)).has_value());
    ASSERT_TRUE(rt_.block_on(daemon_->logout()).has_value());
    const std::string identity = daemon_test::slurp(t_.data("99") / "identity.secret");
    const std::size_t registered = server_->requests(methods::kRegister).size();

    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* label;
        std::uint64_t user;
        Uid caller;
        const char* dir;  // made beforehand with this mode and owner
        mode_t dir_mode;
        uid_t dir_owner;
        std::optional<uid_t> file_owner;  // an identity file put there, with this mode
        mode_t file_mode;
        const char* refusal;
    };
    const Case cases[] = {
        {"root's directory others may write", 44, 0, "44", 0777, 0, std::nullopt, 0,
         "is writable by others (mode 777)"},
        {"another account's file in root's directory", 45, 0, "45", 0700, 0, kNobody, 0600, "owned by uid 65534"},
        {"a file others may write", 46, 1000, "accounts/1000/46", 0700, 0, 0, 0666, "writable by others (mode 666)"},
        {"a directory of another account", 47, 1000, "accounts/1000/47", 0700, kNobody, std::nullopt, 0,
         "is owned by uid 65534"},
        {"an account's folder others may write", 48, 2000, "accounts/2000", 0777, 0, std::nullopt, 0,
         "is writable by others (mode 777)"},
    };
    for (const Case& c : cases) {
        const auto dir = t_.data(c.dir);
        std::filesystem::create_directories(dir);
        ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0) << c.label;
        ASSERT_EQ(::chown(dir.c_str(), c.dir_owner, c.dir_owner), 0) << c.label;
        if (c.file_owner) {
            const auto file = dir / "identity.secret";
            daemon_test::put(file, identity);
            ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0) << c.label;
            ASSERT_EQ(::chown(file.c_str(), *c.file_owner, *c.file_owner), 0) << c.label;
        }
        auto out = login(config_key(c.user), false, c.caller);
        ASSERT_FALSE(out.has_value()) << c.label;
        EXPECT_EQ(out.error().kind(), DaemonError::Kind::Identity) << c.label;
        EXPECT_NE(out.error().to_string().find(c.refusal), std::string::npos)
            << c.label << ": " << out.error().to_string();
    }
    EXPECT_EQ(server_->requests(methods::kRegister).size(), registered);
}

// The automatic login at start-up stays the account's that made it, with that
// account's identity.
TEST_F(DaemonLogin, RecordedOwnerSurvivesARestart) {
    daemon_test::put(t_.data("auth.token"), R"({"url":")" + url() +
                                                R"(","user_id":"9","device_token":"saved","owner_uid":1000})");
    ASSERT_TRUE(rt_.block_on(daemon_->try_login()).has_value());
    EXPECT_EQ(daemon_->login_owner(), std::optional<Uid>(1000));
    EXPECT_TRUE(std::filesystem::exists(t_.data("accounts/1000/9") / "identity.secret"));
    EXPECT_FALSE(std::filesystem::exists(t_.data("9")));
}

TEST_F(DaemonLogin, SavedDeviceTokenIsUsedWithoutRegistering) {
    auto out = login(daemon::Token{daemon::Token::Device{9, "saved-device-token"}});
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_TRUE(server_->requests(methods::kPrepare).empty());
    EXPECT_TRUE(server_->requests(methods::kRegister).empty());
    EXPECT_EQ(daemon_test::slurp(t_.data("auth.token")),
              R"({"url":")" + url() + R"(","user_id":"9","device_token":"saved-device-token"})");
}

TEST_F(DaemonLogin, RefusedRegistrationKeepsTheDaemonLoggedOutWithoutAClient) {
    server_->script(std::string(methods::kRegister), tarnwick_testing::Reply::status(16, "no"));
    auto out = login(config_key(42));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), DaemonError::Kind::Other);
    EXPECT_FALSE(health().login);
    EXPECT_FALSE(rt_.block_on(daemon_->config()).has_value());
    EXPECT_FALSE(std::filesystem::exists(t_.data("auth.token")));
}

// The record cannot be written (a directory holds its name): the login fails,
// the App it built is stopped, and the daemon keeps no client of it.
TEST_F(DaemonLogin, FailureAfterTheAppWasBuiltStopsThatApp) {
    std::filesystem::create_directories(t_.data("auth.token") / "occupied");
    logger::Capture logs(logger::Level::Debug);
    auto out = login(config_key(42));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), DaemonError::Kind::SaveSettings);
    EXPECT_TRUE(logs.contains("desktop layer shutdown"));
    EXPECT_FALSE(logs.contains("successful login"));
    EXPECT_FALSE(health().login);
    EXPECT_FALSE(rt_.block_on(daemon_->config()).has_value());
}

// The host cannot be set up for the saved forwarding mode: the login fails
// with the netfilter error and does not stand (no State, no record), is not
// reported ready and keeps the identity it had.
TEST_F(DaemonLogin, NatSetUpFailureFailsTheLogin) {
    netfilter_->fail("disable_forwarding");
    daemon_test::NotifyListener manager(t_.root);
    logger::Capture logs(logger::Level::Info);
    auto out = login(config_key(42));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), DaemonError::Kind::Netfilter);
    EXPECT_EQ(out.error().to_string(), "nft: \"nft\" did not return successfully while applying ruleset");
    EXPECT_FALSE(logs.contains("successful login"));
    EXPECT_TRUE(manager.received().empty());
    EXPECT_EQ(rt_.block_on(daemon_->device_id()), std::nullopt);
    EXPECT_FALSE(health().login);
    EXPECT_FALSE(std::filesystem::exists(t_.data("auth.token")));
}

TEST_F(DaemonLogin, LogoutStopsTheLoginDeletesTheFilesAndKeepsTheIdentity) {
    ASSERT_TRUE(login(config_key(42)).has_value());
    daemon_test::put(t_.data("settings.json"), R"({"exit_node":false,"super_layer":0,"adv_routes":[],"auto_connect":false,"networks":[]})");
    daemon_test::NotifyListener manager(t_.root);
    logger::Capture logs(logger::Level::Debug);
    auto out = rt_.block_on(daemon_->logout());
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_TRUE(logs.contains("desktop layer shutdown"));
    EXPECT_FALSE(std::filesystem::exists(t_.data("auth.token")));
    EXPECT_FALSE(std::filesystem::exists(t_.data("settings.json")));
    EXPECT_TRUE(std::filesystem::exists(t_.data("42") / "identity.secret"));
    EXPECT_EQ(manager.received(), std::vector<std::string>{"STATUS=NotLogin;\n"});
    EXPECT_FALSE(health().login);
    // The logged-out device's client is gone with the login.
    auto config = rt_.block_on(daemon_->config());
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind(), DaemonError::Kind::NotLogin);
}

// The login span holds across the whole login, the control-plane client's
// creation ("config::init", with the registration inside it) included, and
// the logout span across the whole logout, the stop of the login's networks
// and App included.
TEST_F(DaemonLogin, LoginLogoutAndClientCreationRunInsideTheirSpans) {
    auto memory = std::make_shared<crash_report::MemoryTransport>();
    crash_report::Options options;
    options.traces_sample_rate = 1.0;
    crash_report::setup::init_with(options, memory);
    logger::Capture logs(logger::Level::Debug);
    ASSERT_TRUE(daemon_test::run_as_request(rt_, daemon_->login(config_key(42), url(), false)).has_value());
    ASSERT_TRUE(daemon_test::run_as_request(rt_, daemon_->logout()).has_value());
    const auto docs = memory->documents();
    crash_report::setup::init_with({}, nullptr);

    EXPECT_EQ(logs.spans_of("connecting to config server"), std::optional<std::string>("login:config::init"));
    EXPECT_EQ(logs.spans_of("device token acquired"), std::optional<std::string>("login:config::init"));
    for (const char* line :
         {"try load identity from", "client id: ", "init Tarnwick service", "Tarnwick init done", "successful login"})
        EXPECT_EQ(logs.spans_of(line), std::optional<std::string>("login")) << line;
    for (const char* line : {"start logout", "desktop layer shutdown", "INFO tarnwick::daemon: logout"})
        EXPECT_EQ(logs.spans_of(line), std::optional<std::string>("logout")) << line;
    const bool registered_inside = std::any_of(docs.begin(), docs.end(), [](const std::string& d) {
        return d.find(R"("transaction":"login","op":"tarnwick::daemon")") != std::string::npos &&
               d.find(R"("op":"tarnwick_config","description":"config::init")") != std::string::npos &&
               d.find(R"("op":"tarnwick_config","description":"register")") != std::string::npos;
    });
    EXPECT_TRUE(registered_inside);
}

// No settings were ever saved: the missing file is no failure.
TEST_F(DaemonLogin, LogoutWithoutASettingsFileSucceeds) {
    ASSERT_TRUE(login(config_key(42)).has_value());
    ASSERT_FALSE(std::filesystem::exists(t_.data("settings.json")));
    daemon_test::NotifyListener manager(t_.root);
    auto out = rt_.block_on(daemon_->logout());
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(t_.data("auth.token")));
    EXPECT_EQ(manager.received(), std::vector<std::string>{"STATUS=NotLogin;\n"});
    // Logged out already: a second logout touches nothing and still says so.
    ASSERT_TRUE(rt_.block_on(daemon_->logout()).has_value());
}

// A writer holding the login state (a connect holds it for seconds) does not
// make a logged-in daemon look logged out.
TEST_F(DaemonLogin, HealthzWhileAWriterHoldsTheStateStillSaysLoggedIn) {
    ASSERT_TRUE(login(config_key(42)).has_value());
    const DeviceID id = logged_in_id();
    auto writer = rt_.block_on(daemon_->state().write());
    std::optional<daemon::DaemonStatus> answer;
    std::thread asker([&] { answer.emplace(rt_.block_on(daemon_->healthz())); });
    for (int pause = 0; pause < 3; ++pause) {
        ASSERT_TRUE(tarnwick_testing::eventually([&] { return clock_.waiters() == 1; }));
        clock_.advance(500ms);
    }
    asker.join();
    writer.unlock();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->login);
    ASSERT_TRUE(answer->client.has_value());
    EXPECT_EQ(answer->client->id, id);
}

std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// With a fixed overlay port the old login must let go of the port first.
TEST_F(DaemonLogin, ForcedReloginOnAFixedPortStopsTheOldStateBeforeBinding) {
    daemon_.reset();
    options_.app.port = free_udp_port();
    daemon_ = make_daemon();
    ASSERT_TRUE(login(config_key(42)).has_value());
    auto forced = login(config_key(42), true);
    ASSERT_TRUE(forced.has_value()) << forced.error().to_string();
    EXPECT_TRUE(health().login);
}

// The daemon's connector is handed every socket of the control channel.
class CountingConnector final : public tarnwick_config::Connector {
public:
    runtime::Task<config::LookupResult> resolve(std::string) override {
        co_return std::unexpected(std::string("no names here"));
    }
    bool configure_socket(int fd) const override {
        ++configured;
        return inner_->configure_socket(fd);
    }
    mutable std::atomic<int> configured{0};

private:
    std::shared_ptr<tarnwick_config::Connector> inner_ = config::connector();
};

TEST_F(DaemonLogin, ControlChannelSocketsGetTheConnectorsOptions) {
    auto connector = std::make_shared<CountingConnector>();
    auto identity = tarnwick_identity::Identity::generate();
    ASSERT_TRUE(identity.has_value());
    auto client = rt_.block_on(tarnwick_config::Config::init_with_connector(
        url(), tarnwick_config::Credential::ConfigKey("k"), std::move(*identity).share(),
        tarnwick_config::ClientMetadata::collect(), connector));
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    EXPECT_GE(connector->configured.load(), 1);
}

}  // namespace
}  // namespace tarnwick
