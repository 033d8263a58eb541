// Connect, disconnect and disconnect-all of a logged-in daemon: the TAP
// device, the saved network list, the per-device netfilter rule, the host
// settings and the log lines.
#include "ops_fixture.hpp"

#include "../daemon_support.hpp"

#include "crash_report/client.hpp"
#include "crash_report/crash_report.hpp"

#include <functional>
#include <stdexcept>

namespace tarnwick::ops_test {
namespace {

// Every connect pauses 5 s before its device is made unless a test says otherwise.
TEST(ConnectPause, FiveSecondsByDefault) {
    EXPECT_EQ(DaemonOptions{}.app.build_pause, std::chrono::seconds(5));
}

TEST_F(OpsTest, NothingButNotLoginBeforeALogin) {
    const NetId a = net("0a000001");
    EXPECT_EQ(run(daemon_->connect(a)).error().kind(), DaemonError::Kind::NotLogin);
    logger::Capture logs;
    EXPECT_EQ(run(daemon_->disconnect(a)).error().kind(), DaemonError::Kind::NotLogin);
    EXPECT_TRUE(logs.contains("INFO tarnwick::daemon: disconnect network"));
    EXPECT_EQ(run(daemon_->disconnect_all()).error().kind(), DaemonError::Kind::NotLogin);
    EXPECT_EQ(run(daemon_->set_exit_node(a, device("00112233aa"))).error().kind(), DaemonError::Kind::NotLogin);
    EXPECT_EQ(run(daemon_->disable_exit_node()).error().kind(), DaemonError::Kind::NotLogin);
    EXPECT_EQ(run(daemon_->set_capabilities(true, std::nullopt)).error().kind(), DaemonError::Kind::NotLogin);
    EXPECT_EQ(run(daemon_->set_super_layer_routes({"10.0.0.0/8"})).error().kind(), DaemonError::Kind::NotLogin);
    EXPECT_EQ(run(daemon_->set_auto_connect(true)).error().kind(), DaemonError::Kind::NotLogin);
    EXPECT_EQ(run(daemon_->set_override_paths(a, {})).error().kind(), DaemonError::Kind::NotLogin);
    EXPECT_EQ(run(daemon_->set_route_permission(a, false)).error().kind(), DaemonError::Kind::NotLogin);
    // Nothing reached the control server.
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_FALSE(fs::exists(dirs_.data_dir() / "settings.json"));
}

TEST_F(OpsTest, ConnectBringsTheNetworkUpAndSavesIt) {
    login();
    const NetId a = net("0a000001");
    logger::Capture logs(logger::Level::Debug);
    serve_network(a, {"10.8.0.5/24"});
    // As the API runs it, so that the spans follow the operation across its waits.
    ASSERT_TRUE(daemon_test::run_as_request(*rt_, daemon_->connect(a)).has_value());

    for (const char* line : {"INFO tarnwick::daemon: connecting to network",
                             "INFO tarnwick::daemon: fetch network config",
                             "DEBUG tarnwick::daemon: network config: NetworkConfig { id: NetId(\"0a000001\"), address: [10.8.0.5/24]"})
        EXPECT_TRUE(logs.contains(line)) << line;
    // The steps' spans nest; the desktop layer's bring-up runs inside create_network.
    const std::string connect_span = R"(connect{network="0a000001"})";
    const std::pair<const char*, std::string> spans[] = {
        {"connecting to network", connect_span},
        {"fetch network config", connect_span + ":prepare_config"},
        {"network config: ", connect_span + ":prepare_config"},
        {"tap device created", connect_span + R"(:do_connect:create_network{network="0a000001"})"},
    };
    for (const auto& [line, want] : spans)
        EXPECT_EQ(logs.spans_of(line), std::optional<std::string>(want)) << line;
    EXPECT_FALSE(logs.contains("failed initialize rules"));
    const auto fetched = server_->requests(kGetNetwork);
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].as<api::client::network::GetNetworkRequest>()->network_id(), std::string("\x0a\0\0\x01", 4));

    EXPECT_TRUE(link_exists("0a000001"));
    EXPECT_NE(shell({"ip", "-4", "addr", "show", "dev", "0a000001"}).find("10.8.0.5/24"), std::string::npos);
    ASSERT_TRUE(saved_settings().has_value());
    EXPECT_EQ(saved_settings()->networks, std::vector<NetId>{a});
    EXPECT_NE(nft_chain("forward").find("\"0a000001\""), std::string::npos) << nft_chain("forward");
    EXPECT_EQ(host_->qdisc(), std::vector<std::string>{"net.core.default_qdisc=fq"});
    EXPECT_EQ(sysctl_value("net.ipv4.tcp_congestion_control"), "bbr");

    // Again: the configuration is fetched, then Connected; nothing else runs.
    serve_network(a, {"10.8.0.5/24"});
    const auto again = run(daemon_->connect(a));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), DaemonError::Kind::Connected);
    EXPECT_EQ(server_->requests(kGetNetwork).size(), 2u);
    EXPECT_EQ(host_->qdisc().size(), 1u);
}

TEST_F(OpsTest, ConnectFailures) {
    login();
    // A network the server refuses: CoreConfig, nothing changes.
    server_->script(std::string(kGetNetwork), Reply::status(5, "no such network"));
    const auto refused = run(daemon_->connect(net("0a000009")));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DaemonError::Kind::CoreConfig);
    EXPECT_FALSE(link_exists("0a000009"));
    EXPECT_FALSE(fs::exists(dirs_.data_dir() / "settings.json"));

    // A state folder that cannot be written (a full disk, say): the save's
    // error, and nothing of the connect is left: no network up, none listed,
    // and nothing that a later save would write (its device's marking rule
    // stays, as after any disconnect: it matches no device). Nor is an auto
    // connect change that could not be saved.
    const NetId a = net("0a000001");
    fs::rename(dirs_.data_dir(), root_ / "data-away");
    const auto unsaved = connect(a, {"10.8.0.5/24"});
    ASSERT_FALSE(unsaved.has_value());
    EXPECT_EQ(unsaved.error().kind(), DaemonError::Kind::SaveSettings);
    EXPECT_FALSE(link_exists("0a000001"));
    EXPECT_TRUE(run(daemon_->list())->empty());
    const auto auto_connect = run(daemon_->set_auto_connect(true));
    ASSERT_FALSE(auto_connect.has_value());
    EXPECT_EQ(auto_connect.error().kind(), DaemonError::Kind::SaveSettings);
    EXPECT_FALSE(run(daemon_->healthz()).settings->auto_connect);
    fs::rename(root_ / "data-away", dirs_.data_dir());
    ASSERT_TRUE(connect(net("0a000002"), {"10.9.0.5/24"}).has_value());
    EXPECT_EQ(saved_settings()->networks, std::vector<NetId>{net("0a000002")});
    EXPECT_FALSE(saved_settings()->auto_connect);
}

// A connect whose per-device rule cannot be installed answers that failure,
// says why in the log, and leaves nothing behind: without the rule the
// network's forwarded traffic would be neither marked nor masqueraded while
// the host offers an exit node. The auto connect's pending network is tried
// again.
TEST_F(OpsTest, ConnectFailsWhenTheDeviceRuleFails) {
    FlakyNft* nft = use_flaky_nft();
    nft->fail_setup = true;
    login();
    const NetId a = net("0a000001");
    logger::Capture logs;
    const auto answer = connect(a, {"10.8.0.5/24"});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), DaemonError::Kind::Netfilter);
    EXPECT_TRUE(answer.error().to_string().starts_with("the network's forwarding rule could not be installed: "))
        << answer.error().to_string();
    EXPECT_TRUE(logs.contains("ERROR tarnwick::daemon: failed initialize rules error=")) << logs.lines().size();
    EXPECT_FALSE(link_exists("0a000001"));
    EXPECT_TRUE(run(daemon_->list())->empty());
    EXPECT_TRUE(run(daemon_->healthz()).settings->networks.empty());
    EXPECT_FALSE(saved_settings().has_value());

    nft->fail_setup = false;
    ASSERT_TRUE(connect(a, {"10.8.0.5/24"}).has_value());
    EXPECT_TRUE(link_exists("0a000001"));
    EXPECT_NE(nft_chain("forward").find("\"0a000001\""), std::string::npos) << nft_chain("forward");
    EXPECT_EQ(saved_settings()->networks, std::vector<NetId>{a});
}

runtime::Task<void> fails_on_purpose() {
    co_await runtime::yield_now();
    throw std::runtime_error("probe");
}

// Stopping a network's and a login's tasks cancels them wherever they wait
// (in races too): that is their normal end, and no error report goes out for
// it. A failing task sent afterwards is the marker that everything before it
// has been sent.
TEST_F(OpsTest, ALoginConnectDisconnectCycleSendsNoErrorReport) {
    auto reports = std::make_shared<crash_report::MemoryTransport>();
    crash_report::setup::init_with(crash_report::Options{}, reports);
    const NetId a = net("0a000001");
    for (int cycle = 0; cycle < 2; ++cycle) {
        login();
        ASSERT_TRUE(connect(a, {"10.8.0.5/24"}).has_value());
        ASSERT_TRUE(run(daemon_->disconnect(a)).has_value());
        ASSERT_TRUE(run(daemon_->logout()).has_value());
    }
    // Error reports only (the operations' performance spans go out too).
    const auto errors = [&] {
        std::vector<std::string> found;
        for (const auto& doc : reports->documents())
            if (nlohmann::json::parse(doc).value("level", "") == "error")
                found.push_back(doc);
        return found;
    };
    (void)crash_report::spawn_with_hub(rt_->executor(), fails_on_purpose(), "probe");
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return !errors().empty(); }));
    const auto docs = errors();
    EXPECT_EQ(docs.size(), 1u) << docs.front();
    EXPECT_NE(docs.back().find(R"(task=\"probe\")"), std::string::npos) << docs.back();
    crash_report::setup::init_with(crash_report::Options{}, nullptr);
}

TEST_F(OpsTest, DisconnectAndDisconnectAllFollowTheSavedList) {
    const NetId a = net("0a000001"), b = net("0a000002"), listed = net("0a0000ff");
    {
        // Saved before the login, which loads it: an id listed twice and one
        // that will never connect.
        daemon::Settings s;
        s.auto_connect = true;
        s.networks = {a, listed, a};
        ASSERT_TRUE(s.save(dirs_).has_value());
    }
    login();
    ASSERT_TRUE(connect(a, {"10.8.0.5/24"}).has_value());
    EXPECT_EQ(saved_settings()->networks, (std::vector<NetId>{a, listed, a}));
    ASSERT_TRUE(connect(b, {"10.9.0.5/24"}).has_value());
    EXPECT_EQ(saved_settings()->networks, (std::vector<NetId>{a, listed, a, b}));

    logger::Capture logs(logger::Level::Debug);
    ASSERT_TRUE(run(daemon_->disconnect(a)).has_value());
    for (const char* line : {"INFO tarnwick::daemon: disconnect network",
                             "DEBUG tarnwick::daemon: stop network", "DEBUG tarnwick::daemon: stop tasks"})
        EXPECT_TRUE(logs.contains(line)) << line;
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return !link_exists("0a000001"); }, 5s));
    EXPECT_TRUE(link_exists("0a000002"));
    EXPECT_EQ(saved_settings()->networks, (std::vector<NetId>{listed, b}));
    // A network that is not connected: success, the list as it was.
    ASSERT_TRUE(run(daemon_->disconnect(a)).has_value());
    EXPECT_EQ(saved_settings()->networks, (std::vector<NetId>{listed, b}));

    logs.clear();
    ASSERT_TRUE(run(daemon_->disconnect_all()).has_value());
    EXPECT_TRUE(logs.contains("INFO tarnwick::daemon: disconnect all networks"));
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return !link_exists("0a000002"); }, 5s));
    const auto after = saved_settings();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->networks, std::vector<NetId>{});
    EXPECT_TRUE(after->auto_connect);
    // With nothing connected it still succeeds and saves.
    fs::remove(dirs_.data_dir() / "settings.json");
    ASSERT_TRUE(run(daemon_->disconnect_all()).has_value());
    EXPECT_TRUE(saved_settings().has_value());

    // The policy rules wait for the next network; the program's stop removes
    // them although no network is up any more.
    const auto rules = [] { return tarnwick_testing::run_command({"ip", "rule", "show"}).output; };
    EXPECT_NE(rules().find("not from all fwmark 0x9538 lookup 95"), std::string::npos) << rules();
    ASSERT_TRUE(run(daemon_->stop_for_exit()).has_value());
    EXPECT_EQ(rules().find("lookup 95"), std::string::npos) << rules();
    EXPECT_EQ(rules().find("fwmark 0x9538"), std::string::npos) << rules();
}

// A network with a peer holds per-peer state beyond its own entry (the
// login's agent for the device, its keys, its paths) and sends to it; none of
// that may keep the TAP device. Disconnect and logout take it before they
// return, not at some later point.
TEST_F(OpsTest, DisconnectAndLogoutWithAPeerTakeTheDeviceBeforeTheyReturn) {
    const NetId a = net("0a000001");
    const auto peer = tarnwick_identity::Identity::generate()->public_identity();
    ASSERT_TRUE(peer.has_value());
    {
        // Peers arrive only through the configuration long poll: its first
        // answer carries the network with the peer.
        server_->script(std::string(kSync), Reply::of(sync_with_peer(a, *peer, "10.8.0.99")));
    }
    login();
    const auto has_peer = [&] {
        auto agents = run(daemon_->get_p2p_status());
        return agents && agents->contains(peer->id());
    };
    // Frames for the peer: the host's requests for its address are flooded to
    // it (one second of them; nothing answers).
    const auto send_to_peer = [] { (void)tarnwick_testing::run_command({"ping", "-c", "1", "-W", "1", "10.8.0.99"}); };

    struct Step {
        const char* label;
        std::function<Result<void>()> stop;
    };
    const Step steps[] = {
        {"disconnect", [&] { return run(daemon_->disconnect(a)); }},
        {"disconnect all", [&] { return run(daemon_->disconnect_all()); }},
        {"logout", [&] { return run(daemon_->logout()); }},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(connect(a, {"10.8.0.5/24"}).has_value()) << step.label;
        ASSERT_TRUE(link_exists("0a000001")) << step.label;
        ASSERT_TRUE(tarnwick_testing::eventually(has_peer, 10s)) << step.label;
        send_to_peer();
        ASSERT_TRUE(step.stop().has_value()) << step.label;
        EXPECT_FALSE(link_exists("0a000001")) << step.label;
    }
}

}  // namespace
}  // namespace tarnwick::ops_test
