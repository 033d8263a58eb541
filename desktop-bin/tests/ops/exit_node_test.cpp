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
              {"sysctl", "-q", "-w", "net.ipv4.conf.up0.rp_filter=1"}})
            ASSERT_EQ(tarnwick_testing::run_command(cmd).status, 0) << cmd[0] << " " << cmd[1] << " " << cmd[2];
        // The same daemon over a backend whose exit-node rules can fail.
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

    FlakyNft* nft_ = nullptr;
};

TEST_F(ExitNodeTest, OnSwitchAndOff) {
    const std::string rp_before = sysctl_value("net.ipv4.conf.0a000001.rp_filter");
    logger::Capture logs;
    ASSERT_TRUE(set_exit(kA, kExitA, {"fd00::a1", "10.8.0.1", "10.8.0.2"}).has_value());
    for (const char* line : {"INFO tarnwick::daemon: fetch exit node config",
                             "INFO tarnwick::daemon: set exit node gateway=\"10.8.0.1\"",
                             "INFO tarnwick::daemon: exit node enabled"})
        EXPECT_TRUE(logs.contains(line)) << line;
    EXPECT_NE(overlay_default().find("default via 10.8.0.1 dev 0a000001"), std::string::npos) << overlay_default();
    EXPECT_NE(nft_chain("mangle-input").find("\"0a000001\""), std::string::npos) << nft_chain("mangle-input");
    EXPECT_EQ(sysctl_value("net.ipv4.conf.0a000001.rp_filter"), "2");
    EXPECT_EQ(sysctl_value("net.ipv4.conf.up0.rp_filter"), "2");
    EXPECT_EQ(status_exit_node(), kExitA);

    // Switching to B's exit node takes A's default route away first.
    ASSERT_TRUE(set_exit(kB, kExitB, {"10.9.0.1"}).has_value());
    EXPECT_EQ(overlay_default().find("dev 0a000001"), std::string::npos) << overlay_default();
    EXPECT_NE(overlay_default().find("default via 10.9.0.1 dev 0a000002"), std::string::npos) << overlay_default();
    EXPECT_EQ(nft_chain("mangle-input").find("\"0a000001\""), std::string::npos);
    EXPECT_NE(nft_chain("mangle-input").find("\"0a000002\""), std::string::npos);
    EXPECT_EQ(sysctl_value("net.ipv4.conf.0a000001.rp_filter"), rp_before);
    EXPECT_EQ(sysctl_value("net.ipv4.conf.0a000002.rp_filter"), "2");
    EXPECT_EQ(status_exit_node(), kExitB);

    logs.clear();
    ASSERT_TRUE(run(daemon_->disable_exit_node()).has_value());
    EXPECT_TRUE(logs.contains("INFO tarnwick::daemon: disable exit node"));
    EXPECT_EQ(overlay_default(), "");
    EXPECT_EQ(nft_chain("mangle-input").find("\"0a000002\""), std::string::npos);
    EXPECT_EQ(sysctl_value("net.ipv4.conf.up0.rp_filter"), "1");
    EXPECT_EQ(sysctl_value("net.ipv4.conf.0a000002.rp_filter"), rp_before);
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

// A network that is not connected: the exit node is still looked up (one not
// listed is refused), and one that is listed is success with nothing done,
// an exit node in use elsewhere staying as it is.
TEST_F(ExitNodeTest, ANetworkNotConnectedChangesNothing) {
    const NetId other = net("0a0000ff");
    serve_peers({{device("00000000c1"), {"10.8.0.99"}}});
    EXPECT_EQ(run(daemon_->set_exit_node(other, kExitA)).error().kind(), DaemonError::Kind::ExitNodeNotFound);

    const auto alone = set_exit(other, kExitA, {"10.8.0.1"});
    ASSERT_TRUE(alone.has_value()) << alone.error().to_string();
    EXPECT_EQ(overlay_default(), "");
    EXPECT_EQ(status_exit_node(), std::nullopt);

    ASSERT_TRUE(set_exit(kB, kExitB, {"10.9.0.1"}).has_value());
    ASSERT_TRUE(set_exit(other, kExitA, {"10.8.0.1"}).has_value());
    EXPECT_NE(overlay_default().find("default via 10.9.0.1 dev 0a000002"), std::string::npos) << overlay_default();
    EXPECT_EQ(status_exit_node(), kExitB);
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

TEST_F(ExitNodeTest, DisconnectingTheExitNodesNetworkEndsIt) {
    ASSERT_TRUE(set_exit(kA, kExitA, {"10.8.0.1"}).has_value());
    ASSERT_TRUE(run(daemon_->disconnect(kA)).has_value());
    EXPECT_EQ(status_exit_node(), std::nullopt);
    EXPECT_EQ(overlay_default(), "");
    EXPECT_EQ(nft_chain("mangle-input").find("\"0a000001\""), std::string::npos);
    EXPECT_EQ(sysctl_value("net.ipv4.conf.up0.rp_filter"), "1");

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
    ASSERT_EQ(sysctl_value("net.ipv4.conf.up0.rp_filter"), "2");
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    EXPECT_EQ(nft_chain("mangle-input").find("\"0a000001\""), std::string::npos) << nft_chain("mangle-input");
    EXPECT_EQ(sysctl_value("net.ipv4.conf.up0.rp_filter"), "1");
}

}  // namespace
}  // namespace tarnwick::ops_test
