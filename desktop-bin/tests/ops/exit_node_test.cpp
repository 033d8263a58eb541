// The exit node: the overlay default route, the netfilter exit-node rules and
// the reverse-path values in the namespace, through on, switch, failure and off.
#include "ops_fixture.hpp"

namespace tarnwick::ops_test {
namespace {

const NetId kA = net("0a000001");
const NetId kB = net("0a000002");
const DeviceID kExitA = device("00000000a1");
const DeviceID kExitB = device("00000000b1");

class ExitNodeTest : public OpsTest {
protected:
    void SetUp() override {
        OpsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // An uplink with the namespace's default route.
        for (const std::vector<std::string>& cmd :
             {std::vector<std::string>{"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up1"},
              {"ip", "addr", "add", "198.18.7.1/24", "dev", "up0"},
              {"ip", "link", "set", "up1", "up"},
              {"ip", "link", "set", "up0", "up"},
              {"ip", "route", "add", "default", "via", "198.18.7.2", "dev", "up0"},
              {"sysctl", "-q", "-w", "net.ipv4.conf.up0.rp_filter=1"},
              {"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=1"}})
            ASSERT_EQ(tarnwick_testing::run_command(cmd).status, 0) << cmd[0] << " " << cmd[1] << " " << cmd[2];
        // The same daemon over a backend whose exit-node rules can fail, and
        // a sysctl that cannot write reverse-path filters on demand.
        rp_refused_ = refusing_sysctl("rp_filter=[012]");
        nft_ = use_flaky_nft();
        login();
        ASSERT_TRUE(connect(kA, {"10.8.0.5/24"}).has_value());
        ASSERT_TRUE(connect(kB, {"10.9.0.5/24"}).has_value());
    }

    Result<void> set_exit(NetId network, DeviceID exit, std::vector<std::string> addresses) {
        serve_peers({{device("00000000c1"), {"10.8.0.99"}}, {exit, std::move(addresses)}});
        return run(daemon_->set_exit_node(network, exit));
    }

    std::optional<DeviceID> status_exit_node() {
        return run(daemon_->healthz()).exit_node;
    }

    // A forced login with a saved device token (nothing asked of the server).
    Result<void> forced_login(daemon::Token token) {
        auto identity = std::move(*tarnwick_identity::Identity::generate()).share();
        return run(daemon_->login_with_identity(identity, std::move(token), url(), true));
    }

    // The daemon of a restart: a new one over the same directories that keeps
    // the host values it replaces in `file`, in the boot that `boot_id` names,
    // and reads what an older daemon kept in `earlier`.
    void restart_keeping_values_in(const fs::path& file, const fs::path& boot_id, const fs::path& earlier = {}) {
        DaemonOptions o = options();
        o.host_values = file;
        o.boot_id = boot_id;
        o.earlier_host_values = earlier;
        auto nft = std::make_unique<FlakyNft>();
        ASSERT_TRUE(nft->init().has_value());
        nft_ = nft.get();
        daemon_ = Daemon::with_netfilter(dirs_, std::move(nft), std::move(o));
    }

    // The values the exit node and the forwarding offer change.
    std::vector<std::string> host_values() {
        return {sysctl_value("net.ipv4.ip_forward"), sysctl_value("net.ipv4.conf.all.rp_filter"),
                sysctl_value("net.ipv4.conf.up0.rp_filter")};
    }

    FlakyNft* nft_ = nullptr;
    fs::path rp_refused_;  // while it exists, no reverse-path filter can be written
};

// The reverse-path filter is loose host-wide while an exit node is in use
// (the kernel takes the larger of "all" and an interface's own value); the
// interfaces' own values are left alone.
TEST_F(ExitNodeTest, OnSwitchAndOff) {
    const std::string rp_device = sysctl_value("net.ipv4.conf.0a000001.rp_filter");
    logger::Capture logs;
    ASSERT_TRUE(set_exit(kA, kExitA, {"fd00::a1", "10.8.0.1", "10.8.0.2"}).has_value());
    for (const char* line : {"INFO tarnwick::daemon: fetch exit node config",
                             "INFO tarnwick::daemon: set exit node gateway=\"10.8.0.1\"",
                             "INFO tarnwick::daemon: exit node enabled"})
        EXPECT_TRUE(logs.contains(line)) << line;
    EXPECT_NE(overlay_default().find("default via 10.8.0.1 dev 0a000001"), std::string::npos) << overlay_default();
    EXPECT_NE(nft_chain("mangle-prerouting").find("\"0a000001\""), std::string::npos) << nft_chain("mangle-prerouting");
    EXPECT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "2");
    EXPECT_EQ(sysctl_value("net.ipv4.conf.0a000001.rp_filter"), rp_device);
    EXPECT_EQ(sysctl_value("net.ipv4.conf.up0.rp_filter"), "1");
    EXPECT_EQ(status_exit_node(), kExitA);

    // Switching to B's exit node takes A's default route away first.
    ASSERT_TRUE(set_exit(kB, kExitB, {"10.9.0.1"}).has_value());
    EXPECT_EQ(overlay_default().find("dev 0a000001"), std::string::npos) << overlay_default();
    EXPECT_NE(overlay_default().find("default via 10.9.0.1 dev 0a000002"), std::string::npos) << overlay_default();
    EXPECT_EQ(nft_chain("mangle-prerouting").find("\"0a000001\""), std::string::npos);
    EXPECT_NE(nft_chain("mangle-prerouting").find("\"0a000002\""), std::string::npos);
    EXPECT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "2");
    EXPECT_EQ(status_exit_node(), kExitB);

    logs.clear();
    ASSERT_TRUE(run(daemon_->disable_exit_node()).has_value());
    EXPECT_TRUE(logs.contains("INFO tarnwick::daemon: disable exit node"));
    EXPECT_EQ(overlay_default(), "");
    EXPECT_EQ(nft_chain("mangle-prerouting").find("\"0a000002\""), std::string::npos);
    EXPECT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "1");
    EXPECT_EQ(sysctl_value("net.ipv4.conf.up0.rp_filter"), "1");
    EXPECT_EQ(status_exit_node(), std::nullopt);
    // Off again, with nothing held: success.
    EXPECT_TRUE(run(daemon_->disable_exit_node()).has_value());
}

TEST_F(ExitNodeTest, RefusalsChangeNothing) {
    struct Row {
        const char* label;
        NetId network;
        std::vector<std::string> addresses;  // of the exit node; empty: not listed
        DaemonError::Kind error;
    };
    const Row rows[] = {
        {"exit node not listed", kA, {}, DaemonError::Kind::ExitNodeNotFound},
        {"ipv6 only", kA, {"fd00::a1"}, DaemonError::Kind::ExitNodeNoIP},
    };
    for (const Row& row : rows) {
        if (row.addresses.empty())
            serve_peers({{device("00000000c1"), {"10.8.0.99"}}});
        else
            serve_peers({{kExitA, row.addresses}});
        const auto got = run(daemon_->set_exit_node(row.network, kExitA));
        ASSERT_FALSE(got.has_value()) << row.label;
        EXPECT_EQ(got.error().kind(), row.error) << row.label;
        EXPECT_EQ(overlay_default(), "") << row.label;
        EXPECT_EQ(status_exit_node(), std::nullopt) << row.label;
    }
    server_->script(std::string(kGetPeers), Reply::status(14, "unavailable"));
    EXPECT_EQ(run(daemon_->set_exit_node(kA, kExitA)).error().kind(), DaemonError::Kind::CoreConfig);
}

// A network that is not connected is refused with the network named, whatever
// the server lists for it (an exit node it does not list included), nothing
// changed: no exit node alone, nor one in use on another network (its route,
// rules, reverse-path value and status stay).
TEST_F(ExitNodeTest, ANetworkNotConnectedIsRefusedAndChangesNothing) {
    const NetId other = net("0a0000ff");
    // The server is not asked (no reply is scripted for it): what it would
    // answer for a network not joined names anything but the cause.

    // What the host and the daemon show of exit-node use.
    const auto seen = [&] {
        return std::vector<std::string>{overlay_default(), nft_chain("mangle-prerouting"),
                                        sysctl_value("net.ipv4.conf.all.rp_filter"), shell({"ip", "rule", "show"}),
                                        status_exit_node() ? status_exit_node()->to_string() : "none"};
    };
    for (const bool in_use : {false, true}) {
        SCOPED_TRACE(in_use ? "an exit node in use on another network" : "no exit node in use");
        if (in_use) {
            const auto used = set_exit(kB, kExitB, {"10.9.0.1"});
            ASSERT_TRUE(used.has_value()) << used.error().to_string();
        }
        const std::vector<std::string> before = seen();
        const auto refused = run(daemon_->set_exit_node(other, kExitA));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), DaemonError::Kind::NonExistNetId);
        EXPECT_EQ(refused.error().api_message(), "the network id: 0a0000ff is not exist");
        EXPECT_EQ(seen(), before);
    }
}

TEST_F(ExitNodeTest, NetfilterFailureRollsTheRouteBack) {
    ASSERT_TRUE(set_exit(kA, kExitA, {"10.8.0.1"}).has_value());
    nft_->fail_exit_node = true;
    logger::Capture logs;

    // A switch to B that fails leaves A's exit node as it was.
    const auto to_b = set_exit(kB, kExitB, {"10.9.0.1"});
    ASSERT_FALSE(to_b.has_value());
    EXPECT_EQ(to_b.error().kind(), DaemonError::Kind::Netfilter);
    EXPECT_TRUE(logs.contains("ERROR tarnwick::daemon: setup exit node rules failed"));
    EXPECT_NE(overlay_default().find("default via 10.8.0.1 dev 0a000001"), std::string::npos) << overlay_default();
    EXPECT_EQ(overlay_default().find("0a000002"), std::string::npos) << overlay_default();
    EXPECT_EQ(status_exit_node(), kExitA);

    // Another gateway on A that fails puts A's old gateway back.
    ASSERT_FALSE(set_exit(kA, kExitB, {"10.8.0.7"}).has_value());
    EXPECT_NE(overlay_default().find("default via 10.8.0.1 dev 0a000001"), std::string::npos) << overlay_default();
    EXPECT_EQ(status_exit_node(), kExitA);
}

// Reverse-path filters that cannot be loosened: replies through the uplink
// would be dropped, so the exit node is not used, the answer says why, and
// what the change did goes back. A filter that cannot be written but is loose
// already needs no write: the exit node is used, and nothing is put back
// that this change did not loosen.
TEST_F(ExitNodeTest, AnUnwritableReversePathFilterLeavesTheExitNodeAsItWas) {
    const auto unwritable = [&](NetId network, DeviceID exit, std::vector<std::string> addresses) {
        std::ofstream(rp_refused_) << "";
        auto set = set_exit(network, exit, std::move(addresses));
        fs::remove(rp_refused_);
        return set;
    };

    const auto refused = unwritable(kA, kExitA, {"10.8.0.1"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "set rp_filter failed: \"sysctl\" did not return successfully");
    EXPECT_EQ(status_exit_node(), std::nullopt);
    EXPECT_EQ(overlay_default(), "");
    EXPECT_EQ(nft_chain("mangle-prerouting").find("\"0a000001\""), std::string::npos) << nft_chain("mangle-prerouting");
    EXPECT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "1");

    // A switch finds the filter that the exit node in use loosened: the value
    // from before that exit node stays remembered and goes back at the end.
    ASSERT_TRUE(set_exit(kA, kExitA, {"10.8.0.1"}).has_value());
    const auto switched = unwritable(kB, kExitB, {"10.9.0.1"});
    ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
    EXPECT_EQ(status_exit_node(), kExitB);
    EXPECT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "2");
    ASSERT_TRUE(run(daemon_->disable_exit_node()).has_value());
    EXPECT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "1");

    // Loose already by another program's hand: the exit node is used, and its
    // end writes nothing, so it answers success too.
    ASSERT_EQ(tarnwick_testing::run_command({"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=2"}).status, 0);
    const auto loose = unwritable(kA, kExitA, {"10.8.0.1"});
    ASSERT_TRUE(loose.has_value()) << loose.error().to_string();
    EXPECT_EQ(status_exit_node(), kExitA);
    std::ofstream(rp_refused_) << "";
    const auto ended = run(daemon_->disable_exit_node());
    fs::remove(rp_refused_);
    EXPECT_TRUE(ended.has_value()) << ended.error().to_string();
    EXPECT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "2");
}

// The end of an exit node whose reverse-path value cannot be put back: the
// exit node is over (route, rules, status), the answer says that the value
// stayed loose instead of success, and the value stays remembered, so that the
// next end puts it back.
TEST_F(ExitNodeTest, AReversePathValueThatCannotGoBackFailsTheEndAndSaysSo) {
    ASSERT_TRUE(set_exit(kA, kExitA, {"10.8.0.1"}).has_value());
    ASSERT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "2");

    logger::Capture logs;
    std::ofstream(rp_refused_) << "";
    const auto ended = run(daemon_->disable_exit_node());
    fs::remove(rp_refused_);
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().kind(), DaemonError::Kind::Other);
    EXPECT_EQ(ended.error().to_string(),
              "exit node ended, but the host was not put back: restore rp_filter failed: \"sysctl\" did not return "
              "successfully");
    EXPECT_TRUE(logs.contains("ERROR tarnwick::daemon: restore rp_filter failed"));
    EXPECT_EQ(status_exit_node(), std::nullopt);
    EXPECT_EQ(overlay_default(), "");
    EXPECT_EQ(nft_chain("mangle-prerouting").find("\"0a000001\""), std::string::npos) << nft_chain("mangle-prerouting");
    EXPECT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "2");

    // With nothing in use, the next end puts the value back.
    ASSERT_TRUE(run(daemon_->disable_exit_node()).has_value());
    EXPECT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "1");
}

// A value that the end of the exit node could not put back goes back with the
// login's end, which holds no exit node any more: the logout and the stop.
TEST_F(ExitNodeTest, AReversePathValueLeftLooseGoesBackWhenTheLoginEnds) {
    const struct {
        const char* end;
        bool stop;
    } cases[] = {{"logout", false}, {"stop", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        if (!run(daemon_->healthz()).login) {
            login();
            ASSERT_TRUE(connect(kA, {"10.8.0.5/24"}).has_value());
        }
        ASSERT_TRUE(set_exit(kA, kExitA, {"10.8.0.1"}).has_value());
        std::ofstream(rp_refused_) << "";
        ASSERT_FALSE(run(daemon_->disable_exit_node()).has_value());
        fs::remove(rp_refused_);
        ASSERT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "2");

        if (c.stop)
            ASSERT_TRUE(run(daemon_->stop_for_exit()).has_value());
        else
            ASSERT_TRUE(run(daemon_->logout()).has_value());
        EXPECT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "1");
    }
}

// The reverse-path value goes back only while it holds the one the exit node
// set: a value another program set meanwhile stays, at the end of the exit
// node and at the end of the login, and ours is forgotten (no later end
// writes it either).
TEST_F(ExitNodeTest, AReversePathValueAnotherProgramSetMeanwhileStays) {
    const struct {
        const char* end;
        bool logout;
    } cases[] = {{"end of the exit node", false}, {"logout", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        if (!run(daemon_->healthz()).login) {
            login();
            ASSERT_TRUE(connect(kA, {"10.8.0.5/24"}).has_value());
        }
        ASSERT_TRUE(set_exit(kA, kExitA, {"10.8.0.1"}).has_value());
        ASSERT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "2");
        ASSERT_EQ(tarnwick_testing::run_command({"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=0"}).status, 0);

        const auto ended = c.logout ? run(daemon_->logout()) : run(daemon_->disable_exit_node());
        ASSERT_TRUE(ended.has_value()) << ended.error().to_string();
        EXPECT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "0");

        ASSERT_EQ(tarnwick_testing::run_command({"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=2"}).status, 0);
        // What ends the login next (or the program) puts back what is remembered.
        ASSERT_TRUE((c.logout ? run(daemon_->stop_for_exit()) : run(daemon_->logout())).has_value());
        EXPECT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "2") << "ours was forgotten";
        ASSERT_EQ(tarnwick_testing::run_command({"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=1"}).status, 0);
    }
}

// An end whose netfilter rules cannot be taken away: the exit node is over
// (route, status), and the answer says so and names what stayed on the host.
TEST_F(ExitNodeTest, AnEndThatCannotTakeItsRulesAwaySaysItEnded) {
    const struct {
        const char* label;
        bool value_stays;  // the reverse-path value cannot go back either
        std::string stayed;
    } cases[] = {
        {"rules", false, "remove exit node rules failed: nft: "},
        {"rules and value", true, "remove exit node rules failed: nft: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(set_exit(kA, kExitA, {"10.8.0.1"}).has_value());
        nft_->fail_removals = true;
        if (c.value_stays)
            std::ofstream(rp_refused_) << "";
        const auto ended = run(daemon_->disable_exit_node());
        nft_->fail_removals = false;
        fs::remove(rp_refused_);
        ASSERT_FALSE(ended.has_value());
        const std::string text = ended.error().to_string();
        EXPECT_TRUE(text.starts_with("exit node ended, but the host was not put back: " + c.stayed)) << text;
        EXPECT_EQ(text.find("restore rp_filter failed") != std::string::npos, c.value_stays) << text;
        EXPECT_EQ(status_exit_node(), std::nullopt);
        EXPECT_EQ(overlay_default(), "");
        ASSERT_TRUE(run(daemon_->disable_exit_node()).has_value());
        EXPECT_EQ(nft_chain("mangle-prerouting").find("\"0a000001\""), std::string::npos)
            << nft_chain("mangle-prerouting");
        EXPECT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "1");
    }
}

TEST_F(ExitNodeTest, DisconnectingTheExitNodesNetworkEndsIt) {
    ASSERT_TRUE(set_exit(kA, kExitA, {"10.8.0.1"}).has_value());
    ASSERT_TRUE(run(daemon_->disconnect(kA)).has_value());
    EXPECT_EQ(status_exit_node(), std::nullopt);
    EXPECT_EQ(overlay_default(), "");
    EXPECT_EQ(nft_chain("mangle-prerouting").find("\"0a000001\""), std::string::npos);
    EXPECT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "1");

    // Another network's disconnect leaves the exit node alone.
    ASSERT_TRUE(set_exit(kB, kExitB, {"10.9.0.1"}).has_value());
    ASSERT_TRUE(connect(kA, {"10.8.0.5/24"}).has_value());
    ASSERT_TRUE(run(daemon_->disconnect(kA)).has_value());
    EXPECT_EQ(status_exit_node(), kExitB);
    ASSERT_TRUE(run(daemon_->disconnect_all()).has_value());
    EXPECT_EQ(status_exit_node(), std::nullopt);
}

// The end of the login ends its exit node on the host too: its rules and the
// reverse-path values it loosened.
TEST_F(ExitNodeTest, LogoutEndsTheExitNode) {
    ASSERT_TRUE(set_exit(kA, kExitA, {"10.8.0.1"}).has_value());
    ASSERT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "2");
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    EXPECT_EQ(nft_chain("mangle-prerouting").find("\"0a000001\""), std::string::npos) << nft_chain("mangle-prerouting");
    EXPECT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "1");
}

// A forced login ends the standing login's exit node before it contacts the
// server; one the server refuses gives the standing login its exit node back
// (or says that it could not), and nothing of an exit node outlives the next
// logout and the program's stop.
TEST_F(ExitNodeTest, ForcedLoginEndsTheStandingExitNodeFirst) {
    const std::vector<std::string> before = host_values();
    ASSERT_TRUE(set_exit(kA, kExitA, {"10.8.0.1"}).has_value());
    ASSERT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "2");

    server_->script("/api.client.auth.AuthApi/Register", Reply::status(16, "unknown key"));
    const auto refused = forced_login(daemon::Token{daemon::Token::ConfigKey{7, "config-key-1"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DaemonError::Kind::Other);
    EXPECT_TRUE(run(daemon_->healthz()).login) << "the standing login runs on";
    EXPECT_NE(overlay_default().find("default via 10.8.0.1 dev 0a000001"), std::string::npos) << overlay_default();
    EXPECT_NE(nft_chain("mangle-prerouting").find("\"0a000001\""), std::string::npos) << nft_chain("mangle-prerouting");
    EXPECT_EQ(sysctl_value("net.ipv4.conf.all.rp_filter"), "2");
    EXPECT_EQ(status_exit_node(), kExitA);

    // The exit node cannot be set up again: the refusal says it was ended.
    nft_->fail_exit_node = true;
    logger::Capture logs;
    server_->script("/api.client.auth.AuthApi/Register", Reply::status(16, "unknown key"));
    const auto ended = forced_login(daemon::Token{daemon::Token::ConfigKey{7, "config-key-1"}});
    ASSERT_FALSE(ended.has_value());
    EXPECT_NE(ended.error().to_string().find("; the exit node 00000000a1 in use was ended and could not be set up "
                                             "again: nft: "),
              std::string::npos)
        << ended.error().to_string();
    EXPECT_TRUE(logs.contains("ERROR tarnwick::daemon: restore exit node failed"));
    EXPECT_EQ(overlay_default(), "");
    EXPECT_EQ(host_values(), before);
    EXPECT_EQ(status_exit_node(), std::nullopt);
    nft_->fail_exit_node = false;

    ASSERT_TRUE(set_exit(kA, kExitA, {"10.8.0.1"}).has_value());
    const auto again = forced_login(daemon::Token{daemon::Token::Device{7, "device-token-ops"}});
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(host_values(), before);
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    ASSERT_TRUE(run(daemon_->stop_for_exit()).has_value());
    EXPECT_EQ(host_values(), before);
}

// The exit-node-use rules of a killed daemon (the marks of connections toward
// the host from other interfaces, and their restores) go when the next daemon
// is created, as its host values go back; the next login and connect find none.
TEST_F(ExitNodeTest, ExitNodeUseRulesLeftByAKilledDaemonGo) {
    ASSERT_TRUE(set_exit(kA, kExitA, {"10.8.0.1"}).has_value());
    const std::string marking = nft_chain("mangle-prerouting");
    const std::string restoring = nft_chain("mangle-output");
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    // What a kill during that exit node's use leaves behind.
    ASSERT_TRUE(router::Nft().use_exit_node("0a000001").has_value());
    ASSERT_EQ(nft_chain("mangle-prerouting"), marking);
    ASSERT_EQ(nft_chain("mangle-output"), restoring);
    ASSERT_NE(restoring.find("0xb9223374"), std::string::npos) << restoring;

    const fs::path boot_id = root_ / "boot_id";
    std::ofstream(boot_id) << "5a3c1d7e-0b1f-4e6a-9c2d-3f4e5a6b7c8d\n";
    const fs::path file = root_ / "lib" / "host-values.json";
    fs::create_directories(file.parent_path());
    restart_keeping_values_in(file, boot_id);
    login();
    ASSERT_TRUE(connect(kA, {"10.8.0.5/24"}).has_value());
    for (const char* chain : {"mangle-prerouting", "mangle-output"}) {
        const std::string rules = nft_chain(chain);
        EXPECT_EQ(rules.find("0xb9223374"), std::string::npos) << chain << "\n" << rules;
    }
}

// What a killed daemon left in either backend (its offer's forwarding rules:
// the device's mark, the acceptance and masquerade of that mark; and an exit
// node's use: the connection mark and its restore) goes as the next daemon
// starts, before any login, whichever backend it picks.
TEST_F(ExitNodeTest, TheStartAfterAKillRemovesOurRulesFromBothBackends) {
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    // An nft that cannot list tables: the automatic choice falls to iptables.
    const fs::path no_listing = root_ / "nft";
    std::ofstream(no_listing) << "#!/bin/sh\nif [ \"$1\" = list ] && [ \"$2\" = tables ]; then exit 1; fi\n"
                                 "exec /usr/sbin/nft \"$@\"\n";
    fs::permissions(no_listing, fs::perms::owner_all);
    // What of those rules either backend holds, in both families.
    const auto ours_left = [] {
        std::string text = shell({"nft", "list", "ruleset"}) + shell({"iptables-save"});
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string found;
        for (const char* what : {"0a000001", "masquerade", "0xb9223374", "related,established", "default accept"})
            if (text.find(what) != std::string::npos)
                found += std::string(what) + " ";
        return found;
    };
    for (const std::string& nft : {std::string("/usr/sbin/nft"), no_listing.string()}) {
        SCOPED_TRACE(nft);
        router::Nft nftables;
        router::Iptables iptables;
        for (router::Netfilter* backend : std::array<router::Netfilter*, 2>{&nftables, &iptables}) {
            ASSERT_TRUE(backend->init().has_value());
            ASSERT_TRUE(backend->setup("0a000001").has_value());
            ASSERT_TRUE(backend->enable_forwarding().has_value());
            ASSERT_TRUE(backend->use_exit_node("0a000001").has_value());
        }
        ASSERT_EQ(ours_left(), "0a000001 masquerade 0xb9223374 related,established default accept ");
        DaemonOptions o = options();
        o.programs.nft = nft;
        ASSERT_NO_FATAL_FAILURE(remake(std::move(o)));
        EXPECT_EQ(ours_left(), "");
    }
}

// What a killed daemon leaves: the changed values, and the file with the
// values they replaced and the boot. The next daemon puts those back as it is
// created when they are of its boot, or in the runtime directory where an
// older daemon kept them (an exit network's device that is gone has nothing
// to put back); an earlier boot's record, or one that names none, is dropped
// unread. It keeps the ones it replaces itself there until they are back,
// and ignores a file that is not such a record.
TEST_F(ExitNodeTest, ValuesLeftByAKilledDaemonGoBack) {
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    const std::string kBoot = "5a3c1d7e-0b1f-4e6a-9c2d-3f4e5a6b7c8d";
    const fs::path boot_id = root_ / "boot_id";
    std::ofstream(boot_id) << kBoot << "\n";
    const fs::path file = root_ / "lib" / "host-values.json";
    const fs::path older = root_ / "run" / "host-values.json";
    fs::create_directories(file.parent_path());
    fs::create_directories(older.parent_path());
    ASSERT_EQ(tarnwick_testing::run_command({"sysctl", "-q", "-w", "net.ipv4.ip_forward=0"}).status, 0);
    const std::vector<std::string> before = host_values();
    ASSERT_EQ(before, (std::vector<std::string>{"0", before[1], "1"}));

    const auto kill_leftovers = [&](const std::string& kept, const std::string& kept_before = "") {
        for (const char* setting : {"net.ipv4.ip_forward=1", "net.ipv4.conf.up0.rp_filter=2"})
            ASSERT_EQ(tarnwick_testing::run_command({"sysctl", "-q", "-w", setting}).status, 0) << setting;
        if (!kept.empty())
            std::ofstream(file) << kept;
        if (!kept_before.empty())
            std::ofstream(older) << kept_before;
    };
    const std::vector<std::string> changed = {"1", before[1], "2"};
    struct Row {
        const char* label;
        std::string kept;         // in the state directory
        std::string kept_before;  // an older daemon's, in the runtime directory
        bool restored;
    };
    const Row rows[] = {
        {"this boot's", R"({"boot_id":")" + kBoot + R"(","ip_forward":"0","rp_filter":{"up0":"1","0a0000aa":"0"}})", "",
         true},
        {"an earlier boot's", R"({"boot_id":"0b1f-4e6a","ip_forward":"0","rp_filter":{"up0":"1"}})", "", false},
        {"naming no boot", R"({"ip_forward":"0","rp_filter":{"up0":"1"}})", "", false},
        {"an older daemon's", "", R"({"ip_forward":"0","rp_filter":{"up0":"1"}})", true},
        // The newer record's value wins where both hold one.
        {"both", R"({"boot_id":")" + kBoot + R"(","rp_filter":{"up0":"1"}})",
         R"({"ip_forward":"0","rp_filter":{"up0":"0"}})", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        logger::Capture logs;
        kill_leftovers(row.kept, row.kept_before);
        restart_keeping_values_in(file, boot_id, older);
        EXPECT_EQ(host_values(), row.restored ? before : changed);
        EXPECT_EQ(logs.contains("INFO tarnwick::daemon: restore host values left by an earlier run"), row.restored);
        EXPECT_EQ(logs.contains("INFO tarnwick::daemon: ignoring host values of an earlier boot"), !row.restored);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(older));
    }
    ASSERT_EQ(tarnwick_testing::run_command({"sysctl", "-q", "-w", "net.ipv4.ip_forward=0"}).status, 0);
    ASSERT_EQ(tarnwick_testing::run_command({"sysctl", "-q", "-w", "net.ipv4.conf.up0.rp_filter=1"}).status, 0);

    // The restarted daemon's own changes are kept there until they are back.
    login();
    ASSERT_TRUE(connect(kA, {"10.8.0.5/24"}).has_value());
    ASSERT_TRUE(run(daemon_->set_capabilities(true, std::nullopt)).has_value());
    ASSERT_TRUE(set_exit(kA, kExitA, {"10.8.0.1"}).has_value());
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "1");
    const auto kept = daemon::parse_host_values(slurp(file));
    ASSERT_TRUE(kept.has_value()) << slurp(file);
    EXPECT_EQ(kept->boot_id, std::optional<std::string>(kBoot));
    EXPECT_EQ(kept->ip_forward, std::optional<std::string>("0"));
    EXPECT_EQ(kept->rp_filter, (std::map<std::string, std::string>{{"all", "1"}}));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(run(daemon_->stop_for_exit()).has_value());
    EXPECT_EQ(host_values(), before);
    EXPECT_FALSE(fs::exists(file));

    // A malformed file is ignored (and removed), with a WARN.
    logger::Capture logs;
    kill_leftovers(R"({"boot_id":")" + kBoot + R"(","ip_forward":"7"})");
    restart_keeping_values_in(file, boot_id);
    EXPECT_TRUE(logs.contains("WARN tarnwick::daemon: ignoring malformed host values file"));
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "1");
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace tarnwick::ops_test
