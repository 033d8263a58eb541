// Capabilities and advertised routes: what the control server is told, the
// settings file, the netfilter forwarding mode and IPv4 forwarding; refusals
// roll everything back. Override paths and route permissions.
#include "ops_fixture.hpp"

#include "api/client/client.pb.h"

namespace tarnwick::ops_test {
namespace {

using daemon::SuperLayerMode;

class CapabilitiesTest : public OpsTest {
protected:
    void SetUp() override {
        OpsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(tarnwick_testing::run_command({"sysctl", "-q", "-w", "net.ipv4.ip_forward=0"}).status, 0);
        login();
    }

    std::vector<api::client::client::ClientCapabilities> sent() const {
        std::vector<api::client::client::ClientCapabilities> out;
        for (const auto& r : server_->requests(kUpdateCapabilities))
            out.push_back(*r.as<api::client::client::ClientCapabilities>());
        return out;
    }

    bool masquerading() const { return nft_chain("postrouting").find("masquerade") != std::string::npos; }
};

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

TEST_F(CapabilitiesTest, RoutesAreCheckedStoredAndSentInCanonicalForm) {
    ASSERT_TRUE(run(daemon_->set_capabilities(true, std::nullopt)).has_value());
    ASSERT_TRUE(run(daemon_->set_super_layer_routes({"10.1.2.3/16", "192.168.7.1", "FD00:0::1/64", "10.1.0.0/16"}))
                    .has_value());
    const std::vector<std::string> canonical{"10.1.0.0/16", "192.168.7.1/32", "fd00::/64", "10.1.0.0/16"};
    EXPECT_EQ(saved_settings()->adv_routes, canonical);
    const auto last = sent().back();
    EXPECT_EQ(std::vector<std::string>(last.routes().begin(), last.routes().end()), canonical);
    EXPECT_TRUE(last.exit_node());

    // One bad route among good ones: nothing is sent or stored.
    const std::size_t calls = sent().size();
    const auto bad = run(daemon_->set_super_layer_routes({"10.3.0.0/16", "10.2.0.0/99"}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), DaemonError::Kind::Other);
    EXPECT_EQ(bad.error().to_string(), "invalid ip address");
    EXPECT_EQ(sent().size(), calls);
    EXPECT_EQ(saved_settings()->adv_routes, canonical);

    // A refusal keeps the old routes.
    server_->script(std::string(kUpdateCapabilities), Reply::status(7, "refused"));
    EXPECT_EQ(run(daemon_->set_super_layer_routes({})).error().kind(), DaemonError::Kind::CoreConfig);
    EXPECT_EQ(saved_settings()->adv_routes, canonical);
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
    EXPECT_EQ((*listed)[0].override_paths, paths);
    ASSERT_TRUE(run(daemon_->set_override_paths(a, {})).has_value());
    EXPECT_TRUE((*run(daemon_->list()))[0].override_paths.empty());

    EXPECT_TRUE(run(daemon_->set_route_permission(a, std::nullopt)).has_value());
    EXPECT_TRUE(run(daemon_->set_route_permission(std::nullopt, false)).has_value());
    EXPECT_TRUE(run(daemon_->set_route_permission(std::nullopt, std::nullopt)).has_value());
}

}  // namespace
}  // namespace tarnwick::ops_test
