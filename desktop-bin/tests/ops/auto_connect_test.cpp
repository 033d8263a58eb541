// The start-up's auto connect on a Daemon against the stand-in control server:
// the login from the saved record, or from the start configuration's key when
// the record fails; then the start configuration's networks and the saved ones,
// in that order, one at a time.
#include "ops_fixture.hpp"

#include "tarnwick_daemon/run.hpp"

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

// A network listed twice counts as connected the second time; one the server
// refuses is logged and skipped, and the list goes on after it.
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

    logger::Capture logs;
    const auto done = run(daemon::try_auto_connect(daemon_, start, settings));
    ASSERT_TRUE(done.has_value()) << done.error().to_string();

    EXPECT_EQ(fetched_networks(*server_), (std::vector<NetId>{b, a, a, refused, d}));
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
    config::StartConfig start = config::StartConfig::default_config();
    start.server.url = url();
    start.server.user_id = 7;
    start.server.token = "config-key-1";
    start.server.networks = {a};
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

}  // namespace
}  // namespace tarnwick::ops_test
