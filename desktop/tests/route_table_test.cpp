// RouteTableState over a fake route access: reconciliation, the local-address
// rules, the default route and the keep list.

#include "logger/logger.hpp"
#include "route_support.hpp"
#include "tarnwick_desktop/route_table.hpp"

namespace {

using namespace route_test;
using tarnwick_desktop::route_table::RouteTableState;

class RouteTableTest : public ::testing::Test {
protected:
    RouteTableState make(std::vector<Entry> keep = {},
                         std::vector<IpAddr> local = {ip("10.8.0.5"), ip("192.168.1.7")}) {
        auto state = run_for(
            rt_, RouteTableState::with_api(std::make_unique<FakeApi>(table_), std::move(keep), std::move(local)));
        EXPECT_TRUE(state.has_value() && state->has_value());
        return std::move(**state);
    }
    void update(RouteTableState& state, std::vector<Entry> wanted) {
        auto done = run_for(rt_, state.update(wanted));
        ASSERT_TRUE(done.has_value() && done->has_value());
    }
    std::expected<void, Error> set_default(RouteTableState& state, std::optional<IpAddr> exit_node) {
        auto done = run_for(rt_, state.set_default(exit_node));
        EXPECT_TRUE(done.has_value());
        return *done;
    }

    runtime::Runtime rt_{2};
    std::shared_ptr<FakeTable> table_ = std::make_shared<FakeTable>();
};

TEST_F(RouteTableTest, CheckSubnetShiftsBy32MinusPrefixModulo32) {
    auto state = make({}, {ip("10.1.2.3"), ip("fd00::1")});
    struct Case {
        const char* destination;
        int prefix;
        bool want;
    };
    const Case cases[] = {
        {"10.1.0.0", 16, true}, {"10.1.2.0", 24, true},  {"10.2.0.0", 16, false},
        {"10.1.2.3", 32, true}, {"10.1.2.4", 32, false}, {"0.0.0.0", 0, false},
        {"10.1.2.3", 0, true},  {"10.0.0.0", 8, true},   {"fd00::", 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}/{}", c.destination, c.prefix));
        EXPECT_EQ(state.check_subnet(ip(c.destination), static_cast<std::uint8_t>(c.prefix)), c.want);
    }
}

TEST_F(RouteTableTest, UpdateAddsWhatIsWantedExceptLocalOnes) {
    table_->routes = {entry("172.16.0.0", 12, "10.8.0.9")};  // found at creation, not wanted
    auto state = make({entry("10.8.0.0", 16, "0.0.0.0")});
    EXPECT_EQ(state.initial_routes(), (EntrySet{entry("172.16.0.0", 12, "10.8.0.9")}));
    table_->take_calls();

    logger::Capture capture(logger::Level::Debug);
    update(state, {
                      entry("10.20.0.0", 16, "10.8.0.2"),     // added
                      entry("0.0.0.0", 0, "10.8.0.2"),        // a peer's default route: refused
                      entry("192.168.0.0", 16, "10.8.0.2"),   // holds a local address: skipped
                      entry("10.30.0.0", 16, "192.168.1.7"),  // next hop is local: skipped
                      entry("10.8.0.5", 32, "10.8.0.3"),      // destination is local: skipped
                      entry("fd10::", 64, "fd00::2"),         // IPv6: ignored
                  });
    EXPECT_EQ(table_->snapshot(), (EntrySet{entry("10.20.0.0", 16, "10.8.0.2")}));
    auto calls = table_->take_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "load4");
    EXPECT_EQ(calls[1], "delete 172.16.0.0/12 via 10.8.0.9");  // deletions come first
    EXPECT_TRUE(capture.contains("DEBUG tarnwick_desktop::route_table: updating route table"));
    EXPECT_TRUE(capture.contains("DEBUG tarnwick_desktop::route_table: deleting route: 172.16.0.0"));
    EXPECT_TRUE(capture.contains("INFO tarnwick_desktop::route_table: adding route: 10.20.0.0 via 10.8.0.2"));
    EXPECT_FALSE(capture.contains("adding route: 0.0.0.0"));

    // The same list again changes nothing; an empty list removes all that is not kept.
    update(state, {entry("10.20.0.0", 16, "10.8.0.2", 7), entry("0.0.0.0", 0, "10.8.0.2")});
    EXPECT_EQ(table_->take_calls(), (std::vector<std::string>{"load4"}));
    table_->routes.insert(entry("10.8.0.0", 16, "0.0.0.0"));  // kept
    update(state, {});
    EXPECT_EQ(table_->snapshot(), (EntrySet{entry("10.8.0.0", 16, "0.0.0.0")}));
}

TEST_F(RouteTableTest, ARouteFoundAtCreationIsDeletedOnce) {
    table_->routes = {entry("172.16.0.0", 12, "10.8.0.9"), entry("172.17.0.0", 16, "10.8.0.9")};
    auto state = make();
    table_->fail_delete = Error::netlink(EBUSY);
    logger::Capture capture(logger::Level::Warn);
    update(state, {});
    EXPECT_EQ(capture.lines().size(), 2u);
    EXPECT_TRUE(
        capture.contains("WARN tarnwick_desktop::route_table: Failed to delete route: rtnetlink error: Device or "
                         "resource busy (os error 16)"));
    // Still listed by the kernel: tried again; once gone, neither tried nor warned about.
    table_->fail_delete.reset();
    capture.clear();
    update(state, {});
    EXPECT_TRUE(table_->snapshot().empty());
    table_->take_calls();
    update(state, {});
    EXPECT_EQ(table_->take_calls(), (std::vector<std::string>{"load4"}));
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(state.initial_routes().empty());
}

TEST_F(RouteTableTest, AWantedRouteFoundAtCreationComesBackAfterItWasRemoved) {
    table_->routes = {entry("172.16.0.0", 12, "10.8.0.9")};
    auto state = make();
    table_->routes.clear();  // removed behind the state's back
    update(state, {entry("172.16.0.0", 12, "10.8.0.9")});
    EXPECT_EQ(table_->snapshot(), (EntrySet{entry("172.16.0.0", 12, "10.8.0.9")}));
}

TEST_F(RouteTableTest, FailuresOfSingleChangesAreWarningsAndAListingFailureIsTheResult) {
    auto state = make();
    table_->fail_add = Error::netlink(ENETUNREACH);
    logger::Capture capture(logger::Level::Warn);
    update(state, {entry("10.20.0.0", 16, "10.8.0.2"), entry("10.21.0.0", 16, "10.8.0.2")});
    EXPECT_EQ(capture.lines().size(), 2u);
    EXPECT_TRUE(
        capture.contains("WARN tarnwick_desktop::route_table: Failed to add route: rtnetlink error: Network is "
                         "unreachable (os error 101)"));

    table_->fail_load = Error::of(ErrorKind::Timeout);
    table_->take_calls();
    auto failed = run_for(rt_, state.update(std::vector<Entry>{entry("10.22.0.0", 16, "10.8.0.2")}));
    EXPECT_EQ(failed->error(), Error::of(ErrorKind::Timeout));
    EXPECT_EQ(set_default(state, ip("10.8.0.2")).error(), Error::of(ErrorKind::Timeout));
    EXPECT_EQ(table_->take_calls(), (std::vector<std::string>{"load4", "load4"}));  // nothing changed

    auto created = run_for(rt_, RouteTableState::with_api(std::make_unique<FakeApi>(table_), {}, {}));
    EXPECT_EQ(created->error(), Error::of(ErrorKind::Timeout));
}

TEST_F(RouteTableTest, DefaultRouteFollowsTheExitNodeAndSurvivesUpdates) {
    auto state = make();
    logger::Capture capture(logger::Level::Info);
    ASSERT_TRUE(set_default(state, ip("10.8.0.2")).has_value());
    EXPECT_TRUE(capture.contains("INFO tarnwick_desktop::route_table: add default route via=\"10.8.0.2\""));
    auto calls = table_->take_calls();
    EXPECT_EQ(calls.back(), "add 0.0.0.0/0 via 10.8.0.2 metric 1");
    update(state, {});
    EXPECT_EQ(table_->snapshot(), (EntrySet{entry("0.0.0.0", 0, "10.8.0.2")}));

    // The same exit node: no change. Another: the old route goes before the new one comes.
    table_->take_calls();
    ASSERT_TRUE(set_default(state, ip("10.8.0.2")).has_value());
    EXPECT_EQ(table_->take_calls(), (std::vector<std::string>{"load4"}));
    capture.clear();
    ASSERT_TRUE(set_default(state, ip("10.8.0.3")).has_value());
    EXPECT_EQ(table_->take_calls(),
              (std::vector<std::string>{"load4", "delete 0.0.0.0/0", "add 0.0.0.0/0 via 10.8.0.3 metric 1"}));
    EXPECT_FALSE(capture.contains("add default route"));
    update(state, {});
    EXPECT_EQ(table_->snapshot(), (EntrySet{entry("0.0.0.0", 0, "10.8.0.3")}));

    // Cleared: deleted, and a later update no longer keeps a default route.
    ASSERT_TRUE(set_default(state, std::nullopt).has_value());
    EXPECT_TRUE(table_->snapshot().empty());
    ASSERT_TRUE(set_default(state, std::nullopt).has_value());  // nothing to delete: still success
    table_->routes.insert(entry("0.0.0.0", 0, "10.8.0.3"));
    update(state, {});
    EXPECT_TRUE(table_->snapshot().empty());

    // An IPv6 exit node cannot be an IPv4 default route (the route access refuses it).
    table_->fail_add = Error::of(ErrorKind::InvalidRoute);
    EXPECT_EQ(set_default(state, ip("fd00::2")).error(), Error::of(ErrorKind::InvalidRoute));
}

TEST_F(RouteTableTest, AnExitNodeWhoseDefaultRouteCameFromTheConfigurationKeepsIt) {
    table_->routes = {entry("0.0.0.0", 0, "10.8.0.2")};  // an earlier version took the peer's default route
    auto state = make();
    ASSERT_TRUE(set_default(state, ip("10.8.0.2")).has_value());
    update(state, {});  // the configuration drops it; the exit node is still in use
    EXPECT_EQ(table_->snapshot(), (EntrySet{entry("0.0.0.0", 0, "10.8.0.2")}));
}

// A member's advertised default route would take everything main routes
// specifically (the host's gateway, LAN, containers, the replies to its
// uplink) at rule 8060: it is refused like a route that holds a local address,
// with one WARN each time it appears in the configuration.
TEST_F(RouteTableTest, AnAdvertisedDefaultRouteIsRefusedWithOneWarningPerChange) {
    auto state = make();
    const std::vector<Entry> advertised{entry("10.20.0.0", 16, "10.8.0.2"), entry("0.0.0.0", 0, "10.8.0.2"),
                                        entry("10.0.0.0", 0, "10.8.0.3")};  // any destination of prefix 0
    const auto warnings = [](const logger::Capture& capture) {
        return std::pair{capture.count("WARN tarnwick_desktop::route_table: refusing route 0.0.0.0/0 via 10.8.0.2: "
                                       "a default route comes only with an exit node of the host's choice"),
                         capture.count("WARN tarnwick_desktop::route_table: refusing route 10.0.0.0/0 via 10.8.0.3")};
    };
    logger::Capture capture(logger::Level::Warn);
    update(state, advertised);
    EXPECT_EQ(table_->snapshot(), (EntrySet{entry("10.20.0.0", 16, "10.8.0.2")}));
    EXPECT_EQ(warnings(capture), std::pair(std::size_t{1}, std::size_t{1}));
    EXPECT_EQ(capture.lines().size(), 2u);

    // The same configuration again: nothing changes and nothing is said again.
    capture.clear();
    table_->take_calls();
    update(state, advertised);
    EXPECT_EQ(table_->take_calls(), (std::vector<std::string>{"load4"}));
    EXPECT_TRUE(capture.lines().empty());

    // Withdrawn, then advertised again: one WARN for the new appearance.
    update(state, {advertised[0], advertised[2]});
    update(state, advertised);
    EXPECT_EQ(warnings(capture), std::pair(std::size_t{1}, std::size_t{0}));
    EXPECT_EQ(table_->snapshot(), (EntrySet{entry("10.20.0.0", 16, "10.8.0.2")}));
}

// A default route that an earlier version took from the configuration goes at
// the next update, advertised still or withdrawn, with the exit rules when it
// was the last; the exit node's own default route is never touched, also
// beside such a route and when the exit node is the advertising member.
TEST_F(RouteTableTest, ADefaultRouteTakenEarlierGoesAndTheExitNodesStays) {
    const Entry specific = entry("10.20.0.0", 16, "10.8.0.2");
    const Entry advertised = entry("0.0.0.0", 0, "10.8.0.2");
    const Entry other_exit = entry("0.0.0.0", 0, "10.8.0.3");
    struct Case {
        const char* label;
        std::optional<const char*> exit_node;
        std::vector<Entry> wanted;
        EntrySet after;
        bool rules_standing;
        // The deletion names its next hop: the kernel would otherwise take
        // the first default route of the interface, perhaps the exit node's.
        std::vector<std::string> deletions;
    };
    const std::vector<std::string> taken_earlier{"delete 0.0.0.0/0 via 10.8.0.2"};
    const Case cases[] = {
        {"still advertised", std::nullopt, {specific, advertised}, {specific}, false, taken_earlier},
        {"withdrawn", std::nullopt, {specific}, {specific}, false, taken_earlier},
        {"beside another exit node's", "10.8.0.3", {specific, advertised}, {specific, other_exit}, true, taken_earlier},
        {"the exit node is the advertiser", "10.8.0.2", {specific, advertised}, {specific, advertised}, true, {}},
        {"the exit node is the advertiser, withdrawn", "10.8.0.2", {specific}, {specific, advertised}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        table_ = std::make_shared<FakeTable>();
        auto rules = std::make_shared<FakeExitRules>();
        rules->tables = {table_};
        auto made = run_for(rt_, RouteTableState::with_api(std::make_unique<FakeApi>(table_, rules), {}, {}));
        ASSERT_TRUE(made.has_value() && made->has_value());
        RouteTableState state = std::move(**made);
        if (c.exit_node) {
            ASSERT_TRUE(set_default(state, ip(*c.exit_node)).has_value());
        }
        // Left by an earlier version's update (with its rules, when it was that
        // version's exit node too).
        table_->routes.insert(advertised);
        {
            std::lock_guard lock(rules->mutex);
            rules->present = true;
        }
        table_->take_calls();
        update(state, c.wanted);
        std::vector<std::string> deletions;
        for (const std::string& call : table_->take_calls()) {
            if (call.starts_with("delete"))
                deletions.push_back(call);
        }
        EXPECT_EQ(deletions, c.deletions);
        EXPECT_EQ(table_->snapshot(), c.after);
        EXPECT_EQ(rules->standing(), c.rules_standing);
    }
}

// The rules that keep the host's specific routes ahead of an exit node's
// default route stand exactly while a default route is in table 95: they come
// with the exit node, stay while another network's default route remains (the
// networks share them) and go with the last one, cleared or no longer
// configured.
TEST_F(RouteTableTest, ExitRulesStandWhileAnyNetworksDefaultRouteRemains) {
    auto rules = std::make_shared<FakeExitRules>();
    auto other_table = std::make_shared<FakeTable>();
    rules->tables = {table_, other_table};
    // A default route that an earlier version took from the second network's
    // configuration.
    other_table->routes = {entry("0.0.0.0", 0, "10.9.0.2")};
    const auto make_with = [&](std::shared_ptr<FakeTable> table) {
        auto state = run_for(rt_, RouteTableState::with_api(std::make_unique<FakeApi>(table, rules), {}, {}));
        EXPECT_TRUE(state.has_value() && state->has_value());
        return std::move(**state);
    };
    auto first = make_with(table_);
    auto second = make_with(other_table);
    // An update alone, even with a configured default route, adds none.
    update(first, {entry("10.20.0.0", 16, "10.8.0.2"), entry("0.0.0.0", 0, "10.8.0.2")});
    EXPECT_FALSE(rules->standing());

    struct Step {
        const char* label;
        RouteTableState* state;
        std::optional<const char*> exit_node;      // none: cleared
        std::optional<std::vector<Entry>> update;  // an update instead
        bool standing;
    };
    const std::vector<Entry> configured_default{entry("0.0.0.0", 0, "10.9.0.2")};
    const Step steps[] = {
        {"no exit node to clear", &first, std::nullopt, {}, false},
        {"the first network's exit node", &first, "10.8.0.2", {}, true},
        {"the same exit node again", &first, "10.8.0.2", {}, true},
        {"another exit node on the first network", &first, "10.8.0.3", {}, true},
        {"the first cleared, the second's remains", &first, std::nullopt, {}, true},
        {"an update of the second, still configured: refused, it goes", &second, std::nullopt, configured_default,
         false},
        {"cleared again", &first, std::nullopt, {}, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        if (step.update) {
            update(*step.state, *step.update);
        } else {
            std::optional<IpAddr> exit_node;
            if (step.exit_node)
                exit_node = ip(*step.exit_node);
            ASSERT_TRUE(set_default(*step.state, exit_node).has_value());
        }
        EXPECT_EQ(rules->standing(), step.standing);
    }

    // A default route that an earlier version took from the configuration
    // before the exit node was chosen gets the rules too.
    table_->routes.insert(entry("0.0.0.0", 0, "10.8.0.2"));
    EXPECT_FALSE(rules->standing());
    ASSERT_TRUE(set_default(first, ip("10.8.0.2")).has_value());
    EXPECT_TRUE(rules->standing());
}

TEST_F(RouteTableTest, ExitRulesThatCannotBeChangedFailTheChange) {
    auto state = make();
    table_->fail_exit_rules = Error::netlink(EPERM);
    // The route is there; the caller puts the routes back on the failure.
    EXPECT_EQ(set_default(state, ip("10.8.0.2")).error(), Error::netlink(EPERM));
    EXPECT_EQ(table_->snapshot(), (EntrySet{entry("0.0.0.0", 0, "10.8.0.2")}));
    EXPECT_EQ(set_default(state, std::nullopt).error(), Error::netlink(EPERM));
    EXPECT_TRUE(table_->snapshot().empty());
}

TEST_F(RouteTableTest, ClearingAfterTheDeviceIsGoneStillTakesTheExitRules) {
    // A disconnect clears the exit node's default route once the network's
    // device is gone: nothing of the interface can be listed any more, yet
    // the route went with the device and the rules must go with it.
    auto rules = std::make_shared<FakeExitRules>();
    rules->tables = {table_};
    auto made = run_for(rt_, RouteTableState::with_api(std::make_unique<FakeApi>(table_, rules), {}, {}));
    ASSERT_TRUE(made.has_value() && made->has_value());
    RouteTableState state = std::move(**made);
    ASSERT_TRUE(set_default(state, ip("10.8.0.2")).has_value());
    ASSERT_TRUE(rules->standing());
    {
        std::lock_guard lock(table_->mutex);
        table_->routes.clear();
        table_->fail_load = Error::netlink(ENODEV);
    }
    EXPECT_TRUE(set_default(state, std::nullopt).has_value());
    EXPECT_FALSE(rules->standing());
}

TEST(RouteTableKeepList, EntriesForEveryIpv4AddressThenMulticastAndBroadcast) {
    const std::vector<tarnwick_core::config::IpNetwork> addresses{
        {ip("10.8.0.5"), 16}, {ip("fd00::5"), 64}, {ip("198.19.3.9"), 24}};
    EXPECT_EQ(tarnwick_desktop::route_table::keep_list(addresses),
              (std::vector<Entry>{entry("10.8.0.0", 16, "0.0.0.0"), entry("10.8.255.255", 32, "0.0.0.0"),
                                  entry("10.8.0.5", 32, "0.0.0.0"), entry("198.19.3.0", 24, "0.0.0.0"),
                                  entry("198.19.3.255", 32, "0.0.0.0"), entry("198.19.3.9", 32, "0.0.0.0"),
                                  entry("224.0.0.0", 4, "0.0.0.0"), entry("255.255.255.255", 32, "0.0.0.0")}));
}

}  // namespace
