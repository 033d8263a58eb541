// The route follower over a fake route access, fed by a hand-fed configuration
// watch: permissions, conversion of configured routes, and when a pass runs.

#include "logger/logger.hpp"
#include "route_support.hpp"
#include "runtime/watch.hpp"
#include "tarnwick_desktop/network/routes.hpp"
#include "tarnwick_testing/eventually.hpp"

namespace {

using namespace route_test;
using tarnwick_core::config::IpNetwork;
using tarnwick_core::config::network::NetworkConfig;
using tarnwick_core::config::network::RouteEntry;
using tarnwick_core::config::network::RouteTable;
using tarnwick_desktop::network::LockedRouteTable;
using tarnwick_desktop::network::RouteFollower;
using tarnwick_desktop::network::RoutePermissions;
using tarnwick_desktop::route_table::RouteTableState;
using tarnwick_protocol::NetId;
using tarnwick_testing::eventually;
using ConfigValue = std::optional<NetworkConfig>;

// The two ids differ only in their last byte, so a look-up that compared less than the whole id
// would mix up their entries.
const NetId kNet{{0x0a, 0x1b, 0x2c, 0x3d}};
const NetId kOther{{0x0a, 0x1b, 0x2c, 0x3e}};

RouteEntry route(const char* destination, int prefix, const char* next_hop) {
    return RouteEntry{1, IpNetwork{ip(destination), static_cast<std::uint8_t>(prefix)}, ip(next_hop)};
}

ConfigValue config_with(std::vector<RouteEntry> ipv4, std::vector<RouteEntry> ipv6 = {}) {
    NetworkConfig c;
    c.id = kNet;
    c.routes.ipv4 = std::move(ipv4);
    c.routes.ipv6 = std::move(ipv6);
    return c;
}

TEST(RouteFollowerConversion, DestinationsBecomeTheirNetworks) {
    RouteTable table;
    table.ipv4 = {route("10.1.2.3", 16, "10.8.0.2"), route("10.9.9.9", 0, "10.8.0.2"),
                  route("10.7.7.7", 32, "10.8.0.2"), route("fd00::1:2:3", 96, "fd00::2"),
                  route("10.5.5.5", 40, "10.8.0.2")};
    table.ipv6 = {route("fd10::", 64, "fd00::2")};
    logger::Capture capture(logger::Level::Warn);
    const auto wanted = tarnwick_desktop::network::wanted_routes(table);
    EXPECT_EQ(wanted, (std::vector<Entry>{entry("10.1.0.0", 16, "10.8.0.2"), entry("0.0.0.0", 0, "10.8.0.2"),
                                          entry("10.7.7.7", 32, "10.8.0.2"), entry("fd00::1:0:0", 96, "fd00::2")}));
    // Metrics are checked on their own because a set of entries folds routes that differ only in
    // metric into one; the comparison above cannot be relied on to notice a wrong one.
    for (const Entry& e : wanted)
        EXPECT_EQ(e.metric, 0u);
    EXPECT_TRUE(capture.contains("WARN tarnwick_desktop::network: invalid route"));
}

class RouteFollowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto state = run_for(rt_, RouteTableState::with_api(std::make_unique<FakeApi>(table_), {}, {ip("10.8.0.5")}));
        ASSERT_TRUE(state.has_value() && state->has_value());
        locked_ = std::make_shared<LockedRouteTable>(std::move(**state));
        // Drops the calls recorded while the state was built, so that a later take_calls() lists
        // just what the follower's passes did.
        table_->take_calls();
    }

    // Each call makes a new follower over the same table and permissions, so a test can act
    // through one while the spawned task runs another.
    RouteFollower follower(NetId id = kNet) const { return RouteFollower(id, locked_, permissions_); }

    // Starts the follower on the watch; the test sends configurations through `config_tx_`.
    void start(ConfigValue initial) {
        auto [tx, rx] = runtime::watch<ConfigValue>(std::move(initial));
        // The local sender dies when start() returns, which leaves `config_tx_` as the test's one
        // sender; clearing it is then enough to end the watch.
        config_tx_ = tx;
        task_ = runtime::spawn(rt_.executor(), RouteFollower::route_task(follower(), rx));
    }

    // Sends a configuration with one more route and waits until it is in the
    // table: every pass that an earlier send or permission change caused is over.
    void probe(std::vector<RouteEntry> ipv4 = {}) {
        // A configuration replaces the one before it, so routes that should stay in the table must
        // be passed in again through `ipv4`.
        ipv4.push_back(route("10.99.0.0", 16, "10.8.0.2"));
        config_tx_.send(config_with(std::move(ipv4)));
        ASSERT_TRUE(eventually([&] { return table_->snapshot().contains(entry("10.99.0.0", 16, "10.8.0.2")); }));
    }

    // Members are destroyed in reverse order: the task goes first, then the sender, the
    // permissions and the table, and last the runtime it was spawned on.
    runtime::Runtime rt_{2};
    std::shared_ptr<FakeTable> table_ = std::make_shared<FakeTable>();
    std::shared_ptr<LockedRouteTable> locked_;
    std::shared_ptr<RoutePermissions> permissions_ = std::make_shared<RoutePermissions>();
    runtime::WatchSender<ConfigValue> config_tx_;
    runtime::ScopedTask task_;
};

TEST_F(RouteFollowerTest, TheNetworksEntryWinsOverTheDefault) {
    struct Case {
        bool default_value;
        std::optional<bool> entry;
        std::optional<bool> other_entry;
        bool want;
    };
    const Case cases[] = {
        {true, std::nullopt, std::nullopt, true}, {false, std::nullopt, std::nullopt, false},
        {true, false, std::nullopt, false},       {false, true, std::nullopt, true},
        {false, std::nullopt, true, false},       {true, std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("default {} entry {} other {}", c.default_value, c.entry.has_value(),
                                 c.other_entry.has_value()));
        // Fresh permissions for each case keep one case's entries out of the next. The default is
        // set after the entries and with no networks listed, so the case with default true and
        // entry false also shows that setting a default leaves an existing entry alone.
        permissions_ = std::make_shared<RoutePermissions>();
        if (c.entry) {
            ASSERT_TRUE(run_for(rt_, permissions_->set_network(kNet, *c.entry)));
        }
        if (c.other_entry) {
            ASSERT_TRUE(run_for(rt_, permissions_->set_network(kOther, *c.other_entry)));
        }
        ASSERT_TRUE(run_for(rt_, permissions_->set_default(c.default_value, {})));
        EXPECT_EQ(*run_for(rt_, follower().get_route_permission()), c.want);
    }
    // A default set to false also denies the connected networks by their entries.
    permissions_ = std::make_shared<RoutePermissions>();
    ASSERT_TRUE(run_for(rt_, permissions_->set_default(false, {kNet})));
    // Going back to true does not lift the entry that the false default wrote: kNet stays denied,
    // while kOther, which has no entry, follows the new default.
    ASSERT_TRUE(run_for(rt_, permissions_->set_default(true, {kNet})));
    EXPECT_FALSE(*run_for(rt_, follower().get_route_permission()));
    EXPECT_TRUE(*run_for(rt_, follower(kOther).get_route_permission()));
}

TEST_F(RouteFollowerTest, FollowsTheConfigurationFromItsCurrentValueOn) {
    // Applied at once, without waiting for a change.
    start(config_with({route("10.1.2.3", 16, "10.8.0.2")}));
    ASSERT_TRUE(eventually([&] { return table_->snapshot().contains(entry("10.1.0.0", 16, "10.8.0.2")); }));

    // IPv6 entries, in either list, install nothing.
    probe({route("fd10::", 64, "fd00::2")});
    config_tx_.send(config_with({}, {route("fd20::", 64, "fd00::2"), route("10.50.0.0", 16, "10.8.0.2")}));
    probe();
    EXPECT_EQ(table_->snapshot(), (EntrySet{entry("10.99.0.0", 16, "10.8.0.2")}));

    // The sender gone: the follower ends.
    config_tx_ = {};
    ASSERT_TRUE(eventually([&] { return task_.handle().is_finished(); }));
    EXPECT_FALSE(task_.handle().is_aborted());
}

TEST_F(RouteFollowerTest, AConfigurationAbsentAtStartIsAppliedWhenItArrives) {
    // A pass over the absent value would show up as a second "load4" in the exact call list below.
    start(std::nullopt);
    probe();
    // One pass: the probe's.
    EXPECT_EQ(table_->take_calls(), (std::vector<std::string>{"load4", "add 10.99.0.0/16 via 10.8.0.2 metric 0"}));
}

TEST_F(RouteFollowerTest, WithdrawingThePermissionWithdrawsTheRoutesAndAGrantBringsThemBack) {
    start(config_with({route("10.1.0.0", 16, "10.8.0.2")}));
    ASSERT_TRUE(eventually([&] { return table_->snapshot().size() == 1; }));
    // This route comes from a call and not from the configuration, so withdrawing the configured
    // routes must not take it along.
    ASSERT_TRUE(run_for(rt_, follower().set_default(ip("10.8.0.7"))).has_value());

    // The permission change alone runs a pass: the routes go, the exit node's default route stays.
    ASSERT_TRUE(run_for(rt_, permissions_->set_network(kNet, false)));
    ASSERT_TRUE(eventually([&] { return table_->snapshot() == EntrySet{entry("0.0.0.0", 0, "10.8.0.7")}; }));
    // Denied: a new configuration installs nothing.
    config_tx_.send(config_with({route("10.2.0.0", 16, "10.8.0.2")}));
    ASSERT_TRUE(run_for(rt_, permissions_->set_default(true, {})));  // a pass that the entry still denies
    ASSERT_TRUE(run_for(rt_, permissions_->set_network(kOther, true)));
    // Probe: granting again brings the current configuration's routes.
    ASSERT_TRUE(run_for(rt_, permissions_->set_network(kNet, true)));
    ASSERT_TRUE(eventually([&] { return table_->snapshot().contains(entry("10.2.0.0", 16, "10.8.0.2")); }));
    EXPECT_EQ(table_->snapshot(), (EntrySet{entry("0.0.0.0", 0, "10.8.0.7"), entry("10.2.0.0", 16, "10.8.0.2")}));
}

TEST_F(RouteFollowerTest, AFailedPassIsLoggedAndTheNextChangeRetries) {
    table_->fail_load = Error::of(ErrorKind::Timeout);
    logger::Capture capture(logger::Level::Error);
    start(config_with({route("10.1.0.0", 16, "10.8.0.2")}));
    ASSERT_TRUE(eventually([&] {
        return capture.contains(
            "ERROR tarnwick_desktop::network: update routes failed error=\"rtnetlink request timed out\"");
    }));
    {
        // The task is running now and may be reading the field, hence the lock. Clearing it wakes
        // nobody; the probe's send is what causes the next pass.
        std::lock_guard lock(table_->mutex);
        table_->fail_load.reset();
    }
    probe({route("10.1.0.0", 16, "10.8.0.2")});
    // A pass adds its routes one at a time, the probe's route possibly first.
    EXPECT_TRUE(eventually([&] { return table_->snapshot().contains(entry("10.1.0.0", 16, "10.8.0.2")); }));
}

TEST(RouteFollowerWithoutTable, PassesAndDefaultRouteChangeNothing) {
    runtime::Runtime rt{1};
    // With a null table both calls still report success, so callers need no special case for a run
    // without route access.
    RouteFollower follower(kNet, nullptr, std::make_shared<RoutePermissions>());
    EXPECT_TRUE(run_for(rt, follower.set_default(ip("10.8.0.2")))->has_value());
    EXPECT_TRUE(run_for(rt, follower.update_routes({entry("10.1.0.0", 16, "10.8.0.2")}))->has_value());
}

}  // namespace
