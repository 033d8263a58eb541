// The overlay's fixed port (TARNWICK_PORT) held by another local account's
// socket: the saved login waits for it instead of giving up, and a forced login
// that loses it brings the login it replaced back, with nothing of the ended
// login left on the host meanwhile and the holder named.
#include "ops_fixture.hpp"

#include "runtime/clock.hpp"
#include "tarnwick/daemon/refusal.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>
#include <future>
#include <thread>

namespace tarnwick::ops_test {
namespace {

constexpr uid_t kDesktop = 1500;

// A UDP socket of local account `uid` on 0.0.0.0:`port`, bound by a child
// process when take() asks and let go with the child by release(). The child
// is forked while the runtime's threads run, so it makes system calls only.
class PortHolder {
public:
    PortHolder(uid_t uid, std::uint16_t port) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe_) != 0)
            return;
        pid_ = ::fork();
        if (pid_ != 0) {
            ::close(pipe_[1]);
            return;
        }
        ::close(pipe_[0]);
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        char command = 0;
        if (::read(pipe_[1], &command, 1) != 1)
            ::_exit(0);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        const char answer = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 'k' : 'f';
        (void)::write(pipe_[1], &answer, 1);
        // Holds the port until the test closes its end.
        (void)::read(pipe_[1], &command, 1);
        ::_exit(0);
    }
    ~PortHolder() { release(); }

    bool take() {
        char answer = 0;
        pollfd p{pipe_[0], POLLIN, 0};
        return ::write(pipe_[0], "b", 1) == 1 && ::poll(&p, 1, 10000) == 1 && ::read(pipe_[0], &answer, 1) == 1 &&
               answer == 'k';
    }
    void release() {
        if (pid_ <= 0)
            return;
        ::close(pipe_[0]);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    int pipe_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// A UDP port that is free in this namespace now.
std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The daemons' clock: outlives them and their tasks.
runtime::ManualClock& fixed_port_clock() {
    static runtime::ManualClock clock;
    return clock;
}

class FixedPortTest : public OpsTest {
protected:
    void SetUp() override {
        OpsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        port_ = free_udp_port();
        holder_ = std::make_unique<PortHolder>(kDesktop, port_);
        ASSERT_EQ(tarnwick_testing::run_command({"sysctl", "-q", "-w", "net.ipv4.ip_forward=0"}).status, 0);
    }
    void TearDown() override {
        holder_.reset();
        OpsTest::TearDown();
    }

    // A daemon on the fixed port and the manual clock.
    void on_fixed_port(std::function<void(std::uint16_t)> port_released = {}) {
        DaemonOptions opts = options();
        opts.clock = &clock_;
        opts.app.port = port_;
        opts.port_released = std::move(port_released);
        remake(std::move(opts));
    }

    std::string held_text() const {
        return "cannot bind the overlay port " + std::to_string(port_) + ": it is held by local account 1500";
    }
    bool masquerading() const { return nft_chain("postrouting").find("masquerade") != std::string::npos; }
    // Another account's login, refused while root's saved login is kept.
    Result<void> login_of_another_account() {
        auto identity = std::move(*tarnwick_identity::Identity::generate()).share();
        return run(daemon_->login_with_identity(identity, daemon::Token{daemon::Token::Device{9, "theirs"}}, url(),
                                                false, kDesktop));
    }

    // Where the retry warning's pause lies: ">=500 <=1000" for the first.
    static std::string retry_in_ms(const logger::Capture& logs) {
        for (const std::string& line : logs.lines()) {
            const auto at = line.find(" retry_in_ms=");
            if (line.find("auto login failed, retrying") == std::string::npos || at == std::string::npos)
                continue;
            const long ms = std::stol(line.substr(at + 13));
            return std::string(ms >= 500 ? ">=500" : "<500") + (ms <= 1000 ? " <=1000" : " >1000");
        }
        return "no retry warning";
    }

    runtime::ManualClock& clock_ = fixed_port_clock();
    std::uint16_t port_ = 0;
    std::unique_ptr<PortHolder> holder_;
};

// Root's saved login with auto connect: its port held at start, the login is
// tried again (one warning naming the port and its holder) and comes back with
// its settings and networks once the port is free; no other account takes the
// device meanwhile.
TEST_F(FixedPortTest, TheSavedLoginWaitsForItsHeldPort) {
    const NetId a = net("0a000001");
    std::ofstream(dirs_.data_dir() / "auth.token")
        << R"({"url":")" << url() << R"(","user_id":"7","device_token":"device-token-ops"})";
    daemon::Settings settings;
    settings.exit_node = true;
    settings.super_layer = daemon::SuperLayerMode::Nat;
    settings.auto_connect = true;
    settings.networks = {a};
    ASSERT_TRUE(settings.save(dirs_).has_value());
    on_fixed_port();
    ASSERT_TRUE(holder_->take());

    logger::Capture logs;
    daemon_->begin_auto_start(rt_->executor(), AutoStart{});
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return clock_.waiters() > 0; }));
    // Said as a retry, with the holder and the first pause (0.5 to 1 s).
    EXPECT_EQ(logs.count("WARN tarnwick::daemon: auto login failed, retrying error=\"TarnwickDesktop("), 1u);
    EXPECT_EQ(retry_in_ms(logs), ">=500 <=1000");
    EXPECT_TRUE(logs.contains(held_text())) << ::testing::PrintToString(logs.lines());
    EXPECT_FALSE(logs.contains("fallback to default state"));
    EXPECT_EQ(daemon_->login_owner(), std::nullopt);
    EXPECT_EQ(daemon_->device_owner(), std::optional<Uid>(0));
    const auto theirs = login_of_another_account();
    ASSERT_FALSE(theirs.has_value());
    EXPECT_EQ(theirs.error().kind(), DaemonError::Kind::AlreadyLogin);
    // Still held at the next try: tried again, no second warning.
    clock_.advance(1s);
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return clock_.waiters() > 0 && logs.count(held_text()) >= 2; }));
    EXPECT_EQ(logs.count("auto login failed, retrying"), 1u);
    EXPECT_TRUE(logs.contains("DEBUG tarnwick::daemon: auto login retry failed"));

    holder_->release();
    serve_network(a, {"10.8.0.5/24"});
    clock_.advance(2s);
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return link_exists("0a000001"); }));
    EXPECT_EQ(daemon_->login_owner(), std::optional<Uid>(0));
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "1");
    EXPECT_TRUE(masquerading());
    EXPECT_EQ(saved_settings()->networks, std::vector<NetId>{a});
}

// Auto connect turned off (or on) by root while the saved login waits for its
// held port: the answer is success and the value is in the saved settings,
// the other keys kept and the owner written. Off ends the waiting: no login
// once the port is free, and the settings that the next start reads say off
// (a login of root's later takes them, networks included). On lets the
// waiting go on, and the login that then stands has it.
TEST_F(FixedPortTest, AutoConnectSetWhileTheSavedLoginWaitsIsSaved) {
    const NetId a = net("0a000001");
    for (const bool value : {true, false}) {
        SCOPED_TRACE(value ? "on" : "off");
        std::ofstream(dirs_.data_dir() / "auth.token")
            << R"({"url":")" << url() << R"(","user_id":"7","device_token":"device-token-ops"})";
        daemon::Settings settings;
        settings.exit_node = true;
        settings.auto_connect = !value;
        settings.networks = {a};
        ASSERT_TRUE(settings.save(dirs_).has_value());
        on_fixed_port();
        holder_.reset();  // first: a child forked now would keep its end open
        holder_ = std::make_unique<PortHolder>(kDesktop, port_);
        ASSERT_TRUE(holder_->take());
        logger::Capture logs;
        daemon_->begin_auto_start(rt_->executor(), AutoStart{});
        ASSERT_TRUE(tarnwick_testing::eventually([&] { return clock_.waiters() > 0; }));
        ASSERT_TRUE(logs.contains(held_text()));

        const auto set = run(daemon_->set_auto_connect(value));
        ASSERT_TRUE(set.has_value()) << set.error().to_string();
        daemon::Settings expected = settings;
        expected.auto_connect = value;
        expected.owner_uid = 0;
        EXPECT_EQ(saved_settings(), std::optional(expected));
        EXPECT_EQ(daemon_->login_owner(), std::nullopt);

        holder_->release();
        serve_network(a, {"10.8.0.5/24"});
        if (value) {
            clock_.advance(2s);
            // Done: the login state is free for healthz, whose pauses are on the clock.
            ASSERT_TRUE(tarnwick_testing::eventually([&] { return logs.contains("auto connect done"); }));
            EXPECT_TRUE(link_exists("0a000001"));
            const auto health = run(daemon_->healthz());
            ASSERT_TRUE(health.settings.has_value());
            EXPECT_TRUE(health.settings->auto_connect);
            ASSERT_TRUE(run(daemon_->logout()).has_value());
            continue;
        }
        EXPECT_TRUE(tarnwick_testing::eventually([&] { return clock_.waiters() == 0; }));
        clock_.advance(60s);
        EXPECT_EQ(daemon_->login_owner(), std::nullopt);
        EXPECT_FALSE(run(daemon_->healthz()).login);

        on_fixed_port();  // the next start
        EXPECT_FALSE(daemon::Settings::load(dirs_).auto_connect);
        EXPECT_FALSE(run(daemon_->healthz()).login);
        login();
        if (HasFatalFailure())
            return;
        const auto health = run(daemon_->healthz());
        ASSERT_TRUE(health.settings.has_value());
        EXPECT_FALSE(health.settings->auto_connect);
        EXPECT_TRUE(health.settings->exit_node);
        EXPECT_EQ(health.settings->networks, std::vector<NetId>{a});
    }
}

// With no automatic login of the saved record under way (a start with auto
// connect off), a value of auto connect has no login to go to: "not login",
// and the saved settings stay as they are.
TEST_F(FixedPortTest, AutoConnectWithNoLoginUnderWayIsNotLogin) {
    std::ofstream(dirs_.data_dir() / "auth.token")
        << R"({"url":")" << url() << R"(","user_id":"7","device_token":"device-token-ops"})";
    daemon::Settings settings;
    settings.networks = {net("0a000001")};
    ASSERT_TRUE(settings.save(dirs_).has_value());
    const std::string before = slurp(dirs_.data_dir() / "settings.json");
    on_fixed_port();
    for (const bool value : {true, false}) {
        const auto set = run(daemon_->set_auto_connect(value));
        ASSERT_FALSE(set.has_value()) << value;
        EXPECT_EQ(set.error().kind(), DaemonError::Kind::NotLogin) << value;
        EXPECT_EQ(slurp(dirs_.data_dir() / "settings.json"), before) << value;
    }
}

runtime::Task<void> deliver(runtime::Task<Result<void>> task, std::promise<Result<void>>* out) {
    auto result = co_await std::move(task);
    out->set_value(std::move(result));
}

// While root's forced login has stopped the login of another account to free
// the fixed port and does not stand yet, that account is refused as any
// other, although its record is still on disk: its logout neither deletes
// the record nor ends root's login.
TEST_F(FixedPortTest, TheReplacedAccountIsRefusedWhileRootsForcedLoginReplacesIt) {
    constexpr Uid kReplaced = 65534;
    std::optional<Uid> holder_meanwhile;
    std::promise<Result<void>> their_logout;
    std::shared_future<Result<void>> answered = their_logout.get_future().share();
    on_fixed_port([&](std::uint16_t) {
        holder_meanwhile = daemon_->device_owner();
        (void)runtime::spawn(rt_->executor(), deliver(daemon_->logout(kReplaced), &their_logout));
        // The gap lasts until that logout has answered.
        (void)answered.wait_for(20s);
    });
    auto theirs = std::move(*tarnwick_identity::Identity::generate()).share();
    ASSERT_TRUE(run(daemon_->login_with_identity(theirs, daemon::Token{daemon::Token::Device{8, "device-token-8"}},
                                                 url(), false, kReplaced))
                    .has_value());
    ASSERT_NE(slurp(dirs_.data_dir() / "auth.token").find(R"("owner_uid":65534)"), std::string::npos);

    auto roots = std::move(*tarnwick_identity::Identity::generate()).share();
    const auto forced = run(daemon_->login_with_identity(
        roots, daemon::Token{daemon::Token::Device{7, "device-token-ops"}}, url(), true, os::sock_diag::kRoot));
    ASSERT_TRUE(forced.has_value()) << forced.error().to_string();
    EXPECT_EQ(holder_meanwhile, std::optional<Uid>(os::sock_diag::kRoot));
    ASSERT_EQ(answered.wait_for(0s), std::future_status::ready);
    const Result<void> refused = answered.get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(daemon::forbidden_text(refused.error()), std::string(daemon::kForbiddenText));
    EXPECT_EQ(daemon_->login_owner(), std::optional<Uid>(os::sock_diag::kRoot));
    EXPECT_NE(slurp(dirs_.data_dir() / "auth.token").find(R"("user_id":"7")"), std::string::npos);
}

// A forced login over a connected login with the exit-node offer: another
// account takes the port in the moment between the old socket's end and the
// new one's bind. The login fails naming the holder, nothing of the ended
// login stays on the host while none stands, no other account can log in, and
// the ended login comes back from its record with its network and offer once
// the port is free.
TEST_F(FixedPortTest, AForcedLoginThatLosesThePortBringsTheStandingLoginBack) {
    const NetId a = net("0a000001");
    std::atomic<bool> take_port{false};
    on_fixed_port([this, &take_port](std::uint16_t) {
        if (take_port.exchange(false)) {
            EXPECT_TRUE(holder_->take());
        }
    });
    login();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(connect(a, {"10.8.0.5/24"}).has_value());
    ASSERT_TRUE(run(daemon_->set_capabilities(true, daemon::SuperLayerMode::Nat)).has_value());
    ASSERT_EQ(sysctl_value("net.ipv4.ip_forward"), "1");
    ASSERT_TRUE(masquerading());

    take_port = true;
    auto identity = std::move(*tarnwick_identity::Identity::generate()).share();
    const auto forced =
        run(daemon_->login_with_identity(identity, daemon::Token{daemon::Token::Device{8, "device-token-8"}}, url(), true));
    ASSERT_FALSE(forced.has_value());
    EXPECT_EQ(forced.error().to_string(), "tarnwick desktop: " + held_text());
    EXPECT_EQ(daemon_->login_owner(), std::nullopt);
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "0");
    EXPECT_FALSE(masquerading());
    EXPECT_FALSE(link_exists("0a000001"));
    EXPECT_EQ(login_of_another_account().error().kind(), DaemonError::Kind::AlreadyLogin);

    holder_->release();
    serve_network(a, {"10.8.0.5/24"});
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return clock_.waiters() > 0 || link_exists("0a000001"); }));
    clock_.advance(2s);
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return link_exists("0a000001"); }));
    EXPECT_EQ(daemon_->login_owner(), std::optional<Uid>(0));
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "1");
    EXPECT_TRUE(masquerading());
    EXPECT_NE(slurp(dirs_.data_dir() / "auth.token").find(R"("user_id":"7")"), std::string::npos);
}

runtime::Task<std::shared_ptr<const void>> socket_of_the_login(const Daemon& daemon) {
    auto guard = co_await daemon.state().read();
    if (!guard->has_value())
        co_return nullptr;
    co_return (*guard)->app->core().topology().socket();
}

// Every login on the fixed port waits for the daemon's own earlier socket to
// be let go: right after a logout whose App's socket is still open (held here
// a moment longer, as a task still unwinding holds it), the next login binds
// the port once it is free, instead of failing with the daemon's own account
// named as the holder.
TEST_F(FixedPortTest, ALoginRightAfterALogoutWaitsForTheDaemonsOwnSocket) {
    on_fixed_port();
    login();
    if (HasFatalFailure())
        return;
    std::shared_ptr<const void> closing = run(socket_of_the_login(*daemon_));
    ASSERT_NE(closing, nullptr);
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    std::thread unwinding([&closing] {
        std::this_thread::sleep_for(300ms);
        closing.reset();
    });
    auto identity = std::move(*tarnwick_identity::Identity::generate()).share();
    const auto next = run(
        daemon_->login_with_identity(identity, daemon::Token{daemon::Token::Device{7, "device-token-ops"}}, url(), false));
    unwinding.join();
    EXPECT_TRUE(next.has_value()) << next.error().to_string();
    EXPECT_EQ(daemon_->login_owner(), std::optional<Uid>(os::sock_diag::kRoot));
}

// Root's forced login and another account's login reach the fixed port at
// once: that login, held at its bind, is ended by root's meanwhile. It binds
// nothing and says why; root's login, which waits for the port's turn instead
// of meeting a socket of the daemon's own not yet known as such, stands.
TEST_F(FixedPortTest, RootsForcedLoginStandsWhileTheLoginItEndedIsAtTheBind) {
    constexpr Uid kOther = 65534;
    std::atomic<bool> root_asks_for_the_port{false};
    std::promise<Result<void>> roots;
    std::shared_future<Result<void>> root_answered = roots.get_future().share();
    DaemonOptions opts = options();
    opts.clock = &clock_;
    opts.app.port = port_;
    opts.at_port = [&](Uid owner, bool bind) {
        if (owner == os::sock_diag::kRoot) {
            root_asks_for_the_port = root_asks_for_the_port || !bind;
            return;
        }
        if (!bind)
            return;
        auto identity = std::move(*tarnwick_identity::Identity::generate()).share();
        (void)runtime::spawn(rt_->executor(),
                             deliver(daemon_->login_with_identity(
                                         identity, daemon::Token{daemon::Token::Device{7, "device-token-ops"}}, url(),
                                         true, os::sock_diag::kRoot),
                                     &roots));
        // Held until root's login waits for the port (or has answered).
        EXPECT_TRUE(tarnwick_testing::eventually(
            [&] { return root_asks_for_the_port.load() || root_answered.wait_for(0s) == std::future_status::ready; },
            10s));
    };
    remake(std::move(opts));

    auto theirs = std::move(*tarnwick_identity::Identity::generate()).share();
    const auto ended = run(daemon_->login_with_identity(
        theirs, daemon::Token{daemon::Token::Device{8, "device-token-8"}}, url(), false, kOther));
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().to_string(), "login ended by root's login");
    ASSERT_EQ(root_answered.wait_for(20s), std::future_status::ready);
    const Result<void>& root = root_answered.get();
    EXPECT_TRUE(root.has_value()) << root.error().to_string();
    EXPECT_EQ(daemon_->login_owner(), std::optional<Uid>(os::sock_diag::kRoot));
    EXPECT_NE(slurp(dirs_.data_dir() / "auth.token").find(R"("user_id":"7")"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::ops_test
