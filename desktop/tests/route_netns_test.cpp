// Routes against the kernel, in network namespaces of the test's own, each with
// a TAP device named like a network: the policy rules, the routes of table 95,
// the route table state with its follower, the overlay socket's mark, where
// traffic to a subnet that a peer advertises leaves, and where marked traffic
// goes once the uplink route is gone or when a policy table of the host's own
// holds it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <regex>
#include <tuple>

#include "os/bind.hpp"
#include "route_support.hpp"
#include "runtime/watch.hpp"
#include "tarnwick_desktop/network/routes.hpp"
#include "tarnwick_desktop/route_table.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/netns.hpp"
#include "tarnwick_testing/read_bound.hpp"
#include "unitap/builder.hpp"

namespace {

using namespace route_test;
using os::route::linux::Api;
using os::route::linux::ApiOptions;
using tarnwick_core::config::IpNetwork;
using tarnwick_core::config::network::NetworkConfig;
using tarnwick_core::config::network::RouteEntry;
using tarnwick_desktop::network::LockedRouteTable;
using tarnwick_desktop::network::RouteFollower;
using tarnwick_desktop::network::RoutePermissions;
using tarnwick_desktop::route_table::RouteTableState;
using tarnwick_testing::eventually;
using tarnwick_testing::NetNs;
using ConfigValue = std::optional<NetworkConfig>;

constexpr const char* kTap = "0a1b2c3d";
const tarnwick_protocol::NetId kNet{{0x0a, 0x1b, 0x2c, 0x3d}};

// `ip` output with runs of blanks made one space.
std::string squeeze(std::string text) {
    return std::regex_replace(text, std::regex("[ \t]+"), " ");
}

// A datagram from a socket marked like the overlay's, sent in `ns` to
// 198.18.20.1: 0, or the errno.
int marked_send_to_198_18_20_1(const NetNs& ns) {
    return *ns.run([] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        os::interface::bind_default_interface(fd);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(7011);
        to.sin_addr.s_addr = htonl(0xC6121401);
        const char byte = 0;
        const int err = ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1 ? 0 : errno;
        ::close(fd);
        return err;
    });
}

struct Tap {
    unitap::IO io;
    std::unique_ptr<unitap::TapControl> control;
};

class RouteNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tarnwick_testing::is_root())
            GTEST_SKIP() << "needs root for network namespaces";
    }

    std::string sh(const NetNs& ns, std::vector<std::string> argv) {
        auto r = ns.exec(argv);
        EXPECT_EQ(r.status, 0) << r.output;
        return squeeze(r.output);
    }

    // A TAP device (named like the network unless told otherwise), up, with
    // `address` (a.b.c.d) / 24.
    Tap tap(const NetNs& ns, std::array<std::uint8_t, 4> address, std::string name = kTap) {
        auto built = ns.run([&] {
            return unitap::builder::Builder(name, {0x02, 0, 0, 0, address[2], address[3]}).build();
        });
        EXPECT_TRUE(built.has_value() && built->has_value());
        auto& [io, control] = **built;
        EXPECT_TRUE(control.add_ipv4(address, 24).has_value());
        return Tap{io, std::make_unique<unitap::TapControl>(std::move(control))};
    }

    // Route access options whose socket lives in `ns`.
    ApiOptions in(const NetNs& ns) {
        auto socket = ns.run([&] { return os::route::linux::open_socket(rt_.executor()); });
        EXPECT_TRUE(socket.has_value() && socket->has_value());
        ApiOptions options;
        options.socket = std::move(**socket);
        return options;
    }

    Api api(const NetNs& ns, std::string name = kTap) {
        auto made = run_for(rt_, Api::new_(std::move(name), in(ns)));
        EXPECT_TRUE(made.has_value() && made->has_value())
            << (made && !made->has_value() ? made->error().to_string() : "");
        return std::move(**made);
    }

    // Namespace `a`, linked to `b` (198.18.0.1 and .2, no route beyond the
    // link), using an exit node: the TAP device and table 95's default route
    // through it.
    struct ExitNodeUser {
        std::optional<NetNs> a, b;
        std::optional<Tap> device;
        std::optional<Api> routes;
    };
    void exit_node_user(ExitNodeUser& host) {
        auto a = NetNs::create();
        ASSERT_TRUE(a.has_value()) << a.error();
        auto b = NetNs::create();
        ASSERT_TRUE(b.has_value()) << b.error();
        host.a.emplace(std::move(*a));
        host.b.emplace(std::move(*b));
        ASSERT_TRUE(host.a->link(*host.b, "198.18.0.1/24", "198.18.0.2/24").has_value());
        host.device.emplace(tap(*host.a, {198, 19, 0, 1}));
        host.routes.emplace(api(*host.a));
        ASSERT_TRUE(run_for(rt_, host.routes->add(ip("0.0.0.0"), 0, ip("198.19.0.2"), 0))->has_value());
    }

    runtime::Runtime rt_{2};
};

TEST_F(RouteNetnsTest, TheRulesAreInstalledOnceAndOnlyOursAreReplaced) {
    auto ns = NetNs::create();
    ASSERT_TRUE(ns.has_value()) << ns.error();
    sh(*ns, {"ip", "rule", "add", "pref", "8000", "fwmark", "0x1234", "lookup", "100"});  // another program's
    sh(*ns, {"ip", "rule", "add", "pref", "8060", "lookup", "100"});                      // another program's
    sh(*ns, {"ip", "rule", "add", "pref", "8010", "fwmark", "38200", "lookup", "main"});  // ours
    sh(*ns, {"ip", "rule", "add", "pref", "8010", "fwmark", "38200/0xffff", "lookup", "main"});  // ours, stale
    sh(*ns, {"ip", "rule", "add", "pref", "8020", "fwmark", "38200", "lookup", "100"});          // another program's
    sh(*ns, {"ip", "rule", "add", "pref", "8030", "fwmark", "38200", "unreachable"});   // ours, an earlier run's
    sh(*ns, {"ip", "rule", "add", "pref", "8030", "fwmark", "0x1234", "unreachable"});  // another program's
    sh(*ns, {"ip", "rule", "add", "pref", "8060", "lookup", "95"});                     // ours, an earlier run's
    sh(*ns, {"ip", "rule", "add", "pref", "8060", "not", "fwmark", "38200", "lookup", "100"});  // another program's

    (void)api(*ns);
    const std::string rules = sh(*ns, {"ip", "-4", "rule", "show"});
    for (const char* line : {"8000: from all fwmark 0xb9223374 lookup main", "8000: from all fwmark 0x1234 lookup 100",
                             "8010: from all fwmark 0x9538 lookup main", "8020: from all fwmark 0x9538 lookup 100",
                             "8030: from all fwmark 0x1234 unreachable", "8059: from all fwmark 0xb9223374 goto 8061",
                             "8060: not from all fwmark 0x9538 lookup 95", "8060: from all lookup 100",
                             "8060: not from all fwmark 0x9538 lookup 100",
                             "8061: from all fwmark 0xb9223374 lookup 95 suppress_prefixlength 0"}) {
        EXPECT_NE(rules.find(line), std::string::npos) << line << " in\n" << rules;
    }
    // Another program's 8020 on our mark does its part its own way: ours is
    // not added beside it.
    for (const char* gone : {"8010: from all fwmark 0x9538/0xffff", "8020: from all fwmark 0x9538 lookup default",
                             "8030: from all fwmark 0x9538", "8060: from all lookup 95"})
        EXPECT_EQ(rules.find(gone), std::string::npos) << gone << " in\n" << rules;

    (void)api(*ns);
    EXPECT_EQ(sh(*ns, {"ip", "-4", "rule", "show"}), rules);

    // What the daemon leaves goes at its exit or next start; the others' rules stay.
    auto removed = run_for(rt_, os::route::linux::remove_rules(in(*ns)));
    ASSERT_TRUE(removed && removed->has_value());
    const std::string left = sh(*ns, {"ip", "-4", "rule", "show"});
    EXPECT_EQ(left.find("lookup 95"), std::string::npos) << left;
    for (const char* gone : {"8010:", "fwmark 0xb9223374", "8030: from all fwmark 0x9538", "8059:", "8061:"})
        EXPECT_EQ(left.find(gone), std::string::npos) << gone << " in\n" << left;
    for (const char* line : {"8000: from all fwmark 0x1234 lookup 100", "8020: from all fwmark 0x9538 lookup 100",
                             "8030: from all fwmark 0x1234 unreachable", "8060: from all lookup 100",
                             "8060: not from all fwmark 0x9538 lookup 100"})
        EXPECT_NE(left.find(line), std::string::npos) << line << " in\n" << left;
}

// The uplink route gone while table 95 holds an exit node's default route:
// what carries the overlay socket's mark finds no route in any table and fails
// as unreachable instead of entering the TAP device (where the daemon would
// seal it and send it again), and so does a reply of a connection opened
// toward the host, while unmarked traffic still takes table 95. Once the
// uplink route is back, marked traffic takes it.
TEST_F(RouteNetnsTest, MarkedTrafficWithoutAnUplinkRouteIsUnreachableInsteadOfEnteringTheTap) {
    ExitNodeUser host;
    ASSERT_NO_FATAL_FAILURE(exit_node_user(host));
    const NetNs* a = &*host.a;

    const auto route_get = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv{"ip", "route", "get", "198.18.20.1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto r = a->exec(argv);
        return std::pair{r.status, squeeze(r.output)};
    };
    const auto marked_send = [&] { return marked_send_to_198_18_20_1(*a); };

    for (const char* mark : {"38200", "0xb9223374"}) {
        SCOPED_TRACE(mark);
        const auto [status, got] = route_get({"mark", mark});
        EXPECT_NE(status, 0) << got;
        EXPECT_NE(got.find("Network is unreachable"), std::string::npos) << got;
    }
    EXPECT_EQ(marked_send(), ENETUNREACH);
    const auto [status, unmarked] = route_get({"mark", "0"});
    EXPECT_EQ(status, 0) << unmarked;
    EXPECT_NE(unmarked.find("via 198.19.0.2 dev 0a1b2c3d table 95"), std::string::npos) << unmarked;

    sh(*a, {"ip", "route", "add", "default", "via", "198.18.0.2"});
    const auto [back_status, back] = route_get({"mark", "38200"});
    EXPECT_EQ(back_status, 0) << back;
    EXPECT_NE(back.find("dev veth0"), std::string::npos) << back;
    EXPECT_EQ(marked_send(), 0);
}

// A host whose uplink route lives in a policy table of its own (rule 9000,
// table 100; main holds only link routes) while table 95 holds an exit node's
// default route: the overlay socket's traffic reaches table 100 and never table
// 95, and so do the replies of connections opened toward the host (the
// exit-node mark) but for an advertised subnet of table 95, while unmarked
// traffic takes table 95 first.
TEST_F(RouteNetnsTest, MarkedTrafficReachesTheHostsOwnPolicyTableAndNeverTable95) {
    ExitNodeUser host;
    ASSERT_NO_FATAL_FAILURE(exit_node_user(host));
    const NetNs* a = &*host.a;
    sh(*a, {"ip", "route", "add", "default", "via", "198.18.0.2", "table", "100"});
    sh(*a, {"ip", "rule", "add", "pref", "9000", "lookup", "100"});

    // A subnet that another network's peer advertises.
    ASSERT_TRUE(run_for(rt_, host.routes->add(ip("198.20.5.0"), 24, ip("198.19.0.3"), 0))->has_value());

    for (const char* mark : {"38200", "0xb9223374"}) {
        SCOPED_TRACE(mark);
        const std::string got = sh(*a, {"ip", "route", "get", "198.18.20.1", "mark", mark});
        EXPECT_NE(got.find("via 198.18.0.2 dev veth0 table 100"), std::string::npos) << got;
        EXPECT_EQ(got.find("0a1b2c3d"), std::string::npos) << got;
    }
    EXPECT_EQ(marked_send_to_198_18_20_1(*a), 0);
    const std::string unmarked = sh(*a, {"ip", "route", "get", "198.18.20.1", "mark", "0"});
    EXPECT_NE(unmarked.find("via 198.19.0.2 dev 0a1b2c3d table 95"), std::string::npos) << unmarked;
    // The advertised subnet: a reply of a connection opened from there takes
    // table 95 as unmarked traffic does; the daemon's own never does.
    for (const char* mark : {"0", "0xb9223374"}) {
        SCOPED_TRACE(mark);
        const std::string got = sh(*a, {"ip", "route", "get", "198.20.5.7", "mark", mark});
        EXPECT_NE(got.find("via 198.19.0.3 dev 0a1b2c3d table 95"), std::string::npos) << got;
    }
    EXPECT_NE(sh(*a, {"ip", "route", "get", "198.20.5.7", "mark", "38200"}).find("table 100"), std::string::npos);
}

TEST_F(RouteNetnsTest, RoutesOfTable95ThroughTheInterface) {
    auto ns = NetNs::create();
    ASSERT_TRUE(ns.has_value()) << ns.error();
    Tap device = tap(*ns, {198, 19, 0, 1});
    Tap other = tap(*ns, {198, 18, 50, 1}, "tw1");
    Api routes = api(*ns);

    ASSERT_TRUE(run_for(rt_, routes.add(ip("198.18.100.0"), 24, ip("198.19.0.2"), 0))->has_value());
    EXPECT_EQ(run_for(rt_, routes.add(ip("198.18.100.0"), 24, ip("198.19.0.2"), 0))->error().to_string(),
              "rtnetlink error: File exists (os error 17)");
    ASSERT_TRUE(run_for(rt_, routes.add(ip("198.18.101.0"), 24, std::nullopt, 0))->has_value());
    ASSERT_TRUE(run_for(rt_, routes.add(ip("0.0.0.0"), 0, ip("198.19.0.2"), 1))->has_value());
    // Routes that load4 leaves out: another interface, another table; and two that
    // differ only in metric.
    sh(*ns, {"ip", "route", "add", "198.18.60.0/24", "via", "198.18.50.2", "dev", "tw1", "table", "95"});
    sh(*ns, {"ip", "route", "add", "198.18.70.0/24", "via", "198.19.0.2", "dev", kTap, "table", "100"});
    for (const char* metric : {"5", "6"})
        sh(*ns,
           {"ip", "route", "add", "198.18.80.0/24", "via", "198.19.0.2", "dev", kTap, "table", "95", "metric", metric});

    const std::string table = sh(*ns, {"ip", "route", "show", "table", "95"});
    EXPECT_NE(table.find("198.18.100.0/24 via 198.19.0.2 dev 0a1b2c3d proto static"), std::string::npos) << table;
    EXPECT_NE(table.find("198.18.101.0/24 dev 0a1b2c3d proto static"), std::string::npos) << table;
    EXPECT_NE(table.find("default via 198.19.0.2 dev 0a1b2c3d proto static metric 1"), std::string::npos) << table;

    auto listed = run_for(rt_, routes.load4());
    ASSERT_TRUE(listed.has_value() && listed->has_value());
    EXPECT_EQ(**listed, (EntrySet{entry("198.18.100.0", 24, "198.19.0.2"), entry("0.0.0.0", 0, "198.19.0.2"),
                                  entry("198.18.80.0", 24, "198.19.0.2")}));

    ASSERT_TRUE(run_for(rt_, routes.delete_(ip("198.18.100.0"), 24, std::nullopt))->has_value());
    EXPECT_EQ(run_for(rt_, routes.delete_(ip("198.18.100.0"), 24, std::nullopt))->error().to_string(),
              "rtnetlink error: No such process (os error 3)");
    EXPECT_FALSE((*run_for(rt_, routes.load4()))->contains(entry("198.18.100.0", 24, "198.19.0.2")));

    // A device that does not exist: the look-up's error.
    Api missing = api(*ns, "nosuch0");
    EXPECT_EQ(run_for(rt_, missing.add(ip("198.18.100.0"), 24, ip("198.19.0.2"), 0))->error().to_string(),
              "rtnetlink error: No such device (os error 19)");
    EXPECT_EQ(run_for(rt_, missing.load4())->error().to_string(), "rtnetlink error: No such device (os error 19)");
}

RouteEntry route(const char* destination, int prefix, const char* next_hop) {
    return RouteEntry{1, IpNetwork{ip(destination), static_cast<std::uint8_t>(prefix)}, ip(next_hop)};
}

ConfigValue config_with(std::vector<RouteEntry> ipv4) {
    NetworkConfig c;
    c.id = kNet;
    c.routes.ipv4 = std::move(ipv4);
    return c;
}

// One host's routing for the network: the state, the follower task and its watch.
struct Routing {
    std::shared_ptr<LockedRouteTable> table;
    std::shared_ptr<RoutePermissions> permissions = std::make_shared<RoutePermissions>();
    runtime::WatchSender<ConfigValue> config;
    runtime::ScopedTask task;

    RouteFollower follower() const { return RouteFollower(kNet, table, permissions); }
};

TEST_F(RouteNetnsTest, TheFollowerKeepsTable95InStepWithTheConfiguration) {
    auto ns = NetNs::create();
    ASSERT_TRUE(ns.has_value()) << ns.error();
    Tap device = tap(*ns, {198, 19, 0, 1});
    // Left from before the state: deleted by the first update.
    sh(*ns, {"ip", "route", "add", "198.18.90.0/24", "via", "198.19.0.2", "dev", kTap, "table", "95"});

    const std::vector<IpNetwork> addresses{{ip("198.19.0.1"), 24}};
    auto state = run_for(rt_, RouteTableState::new_(kTap, tarnwick_desktop::route_table::keep_list(addresses),
                                                    {ip("198.19.0.1"), ip("10.1.2.3")}, in(*ns)));
    ASSERT_TRUE(state.has_value() && state->has_value());
    EXPECT_EQ((*state)->initial_routes(), (EntrySet{entry("198.18.90.0", 24, "198.19.0.2")}));
    Routing routing;
    routing.table = std::make_shared<LockedRouteTable>(std::move(**state));
    auto [tx, rx] = runtime::watch<ConfigValue>(config_with({
        route("198.18.200.0", 24, "198.19.0.2"), route("10.1.2.3", 16, "198.19.0.2"),  // holds a local address
        route("198.18.210.7", 24, "198.19.0.2"),                                       // wanted as 198.18.210.0/24
    }));
    routing.config = tx;
    routing.task = runtime::spawn(rt_.executor(), RouteFollower::route_task(routing.follower(), rx));

    auto table = [&] {
        return sh(*ns, {"ip", "route", "show", "table", "95"});
    };
    auto has = [&](const std::string& text) {
        return table().find(text) != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] {
        return has("198.18.200.0/24 via 198.19.0.2 dev 0a1b2c3d") && has("198.18.210.0/24 via 198.19.0.2");
    })) << table();
    EXPECT_FALSE(has("198.18.90.0/24")) << table();
    EXPECT_FALSE(has("10.1.0.0/16")) << table();

    ASSERT_TRUE(run_for(rt_, routing.follower().set_default(ip("198.19.0.2")))->has_value());
    EXPECT_TRUE(has("default via 198.19.0.2 dev 0a1b2c3d proto static metric 1")) << table();

    // An empty list: the configured routes go, the exit node's default route stays.
    routing.config.send(config_with({}));
    ASSERT_TRUE(eventually([&] { return !has("198.18.200.0/24") && !has("198.18.210.0/24"); })) << table();
    EXPECT_TRUE(has("default via 198.19.0.2")) << table();

    // Withdrawing the permission withdraws what it let in.
    routing.config.send(config_with({route("198.18.200.0", 24, "198.19.0.2")}));
    ASSERT_TRUE(eventually([&] { return has("198.18.200.0/24"); })) << table();
    ASSERT_TRUE(run_for(rt_, routing.permissions->set_network(kNet, false)));
    ASSERT_TRUE(eventually([&] { return !has("198.18.200.0/24"); })) << table();
    EXPECT_TRUE(has("default via 198.19.0.2")) << table();

    ASSERT_TRUE(run_for(rt_, routing.follower().set_default(std::nullopt))->has_value());
    EXPECT_EQ(table(), "");
}

// A member that advertises 0.0.0.0/0: with its route in table 95, rule 8060
// would send everything main routes (the host's own gateway, its LAN) into the
// overlay. It is refused, one an earlier version took goes at the first
// update, a withdrawal leaves none, and the exit node's own default route (the
// host's choice, with its rules) stays through every update, also when the exit
// node is the advertising member.
TEST_F(RouteNetnsTest, AnAdvertisedDefaultRouteLeavesTheHostsGatewayAlone) {
    auto a = NetNs::create();
    ASSERT_TRUE(a.has_value()) << a.error();
    auto b = NetNs::create();
    ASSERT_TRUE(b.has_value()) << b.error();
    ASSERT_TRUE(a->link(*b, "198.18.0.1/24", "198.18.0.2/24").has_value());
    sh(*a, {"ip", "route", "add", "default", "via", "198.18.0.2"});
    Tap device = tap(*a, {198, 19, 0, 1});
    // Taken by an earlier version from the same advertisement.
    sh(*a, {"ip", "route", "add", "default", "via", "198.19.0.2", "dev", kTap, "table", "95", "proto", "static"});

    const std::vector<IpNetwork> addresses{{ip("198.19.0.1"), 24}};
    auto state = run_for(rt_, RouteTableState::new_(kTap, tarnwick_desktop::route_table::keep_list(addresses),
                                                    {ip("198.19.0.1"), ip("198.18.0.1")}, in(*a)));
    ASSERT_TRUE(state.has_value() && state->has_value());
    Routing routing;
    routing.table = std::make_shared<LockedRouteTable>(std::move(**state));
    auto [tx, rx] = runtime::watch<ConfigValue>(
        config_with({route("0.0.0.0", 0, "198.19.0.2"), route("198.18.200.0", 24, "198.19.0.2")}));
    routing.config = tx;
    routing.task = runtime::spawn(rt_.executor(), RouteFollower::route_task(routing.follower(), rx));

    const auto table = [&] {
        return sh(*a, {"ip", "route", "show", "table", "95"});
    };
    const auto has = [&](const std::string& text) {
        return table().find(text) != std::string::npos;
    };
    const auto exit_rules = [&] {
        return sh(*a, {"ip", "-4", "rule", "show"}).find("8040:") != std::string::npos;
    };
    // The host's own traffic keeps main's gateway.
    const auto uses_own_gateway = [&] {
        const std::string got = sh(*a, {"ip", "route", "get", "198.18.20.1"});
        EXPECT_NE(got.find("via 198.18.0.2 dev veth0"), std::string::npos) << got;
        EXPECT_EQ(got.find(kTap), std::string::npos) << got;
    };

    ASSERT_TRUE(eventually([&] { return has("198.18.200.0/24") && !has("default"); })) << table();
    uses_own_gateway();
    const std::string advertised = sh(*a, {"ip", "route", "get", "198.18.200.7"});
    EXPECT_NE(advertised.find("via 198.19.0.2 dev 0a1b2c3d table 95"), std::string::npos) << advertised;
    EXPECT_FALSE(exit_rules());

    // Withdrawn (the new specific route shows the pass has run): still none.
    routing.config.send(config_with({route("198.18.201.0", 24, "198.19.0.2")}));
    ASSERT_TRUE(eventually([&] { return has("198.18.201.0/24") && !has("198.18.200.0/24"); })) << table();
    EXPECT_FALSE(has("default")) << table();

    // Another member as exit node, beside a default route an earlier version
    // took from the advertisement: that one goes, the exit node's stays.
    ASSERT_TRUE(run_for(rt_, routing.follower().set_default(ip("198.19.0.3")))->has_value());
    sh(*a, {"ip", "route", "add", "default", "via", "198.19.0.2", "dev", kTap, "table", "95", "proto", "static"});
    routing.config.send(config_with({route("0.0.0.0", 0, "198.19.0.2"), route("198.18.202.0", 24, "198.19.0.2")}));
    ASSERT_TRUE(eventually([&] { return has("198.18.202.0/24") && !has("default via 198.19.0.2"); })) << table();
    EXPECT_TRUE(has("default via 198.19.0.3 dev 0a1b2c3d proto static metric 1")) << table();
    EXPECT_TRUE(exit_rules());

    // The advertising member as exit node: its default route is the host's
    // choice now and stays through the updates.
    ASSERT_TRUE(run_for(rt_, routing.follower().set_default(ip("198.19.0.2")))->has_value());
    routing.config.send(config_with({route("0.0.0.0", 0, "198.19.0.2"), route("198.18.203.0", 24, "198.19.0.2")}));
    ASSERT_TRUE(eventually([&] { return has("198.18.203.0/24"); })) << table();
    EXPECT_TRUE(has("default via 198.19.0.2 dev 0a1b2c3d proto static metric 1")) << table();
    EXPECT_TRUE(exit_rules());

    ASSERT_TRUE(run_for(rt_, routing.follower().set_default(std::nullopt))->has_value());
    EXPECT_FALSE(has("default")) << table();
    EXPECT_FALSE(exit_rules());
    uses_own_gateway();
}

// Reads frames from the TAP device until one is an ARP request for `target`
// (at most 64 frames; the read bound stops a read that waits too long).
bool arp_request_leaves(const unitap::IO& io, std::array<std::uint8_t, 4> target) {
    tarnwick_testing::ReadBound<unitap::IO> bound(io, std::chrono::seconds(10));
    std::vector<std::uint8_t> frame(2048);
    for (int i = 0; i < 64; ++i) {
        auto n = io.read(frame);
        if (!n)
            return false;
        constexpr std::size_t eth = 10;  // after the virtio-net header
        if (*n >= eth + 42 && frame[eth + 12] == 0x08 && frame[eth + 13] == 0x06 && frame[eth + 21] == 1 &&
            std::equal(target.begin(), target.end(), frame.begin() + eth + 38))
            return true;
    }
    return false;
}

TEST_F(RouteNetnsTest, TrafficToAnAdvertisedSubnetLeavesThroughTheTapAndMarkedTrafficDoesNot) {
    auto a = NetNs::create();
    ASSERT_TRUE(a.has_value()) << a.error();
    auto b = NetNs::create();
    ASSERT_TRUE(b.has_value()) << b.error();
    ASSERT_TRUE(a->link(*b, "198.18.0.1/24", "198.18.0.2/24").has_value());
    sh(*a, {"ip", "route", "add", "default", "via", "198.18.0.2"});
    sh(*b, {"ip", "route", "add", "default", "via", "198.18.0.1"});

    // Each advertises a subnet behind it; each follows the other's.
    struct Host {
        const NetNs* ns;
        std::array<std::uint8_t, 4> overlay;
        const char* peer;
        const char* subnet;
        std::optional<Tap> device;
        Routing routing;
    };
    Host hosts[] = {{&*a, {198, 19, 0, 1}, "198.19.0.2", "198.18.202.0", {}, {}},
                    {&*b, {198, 19, 0, 2}, "198.19.0.1", "198.18.201.0", {}, {}}};
    for (Host& h : hosts) {
        h.device = tap(*h.ns, h.overlay);
        const std::vector<IpNetwork> own{{IpAddr(boost::asio::ip::address_v4(h.overlay)), 24}};
        auto state = run_for(rt_, RouteTableState::new_(kTap, tarnwick_desktop::route_table::keep_list(own),
                                                        {own[0].address}, in(*h.ns)));
        ASSERT_TRUE(state.has_value() && state->has_value());
        h.routing.table = std::make_shared<LockedRouteTable>(std::move(**state));
        auto [tx, rx] = runtime::watch<ConfigValue>(config_with({route(h.subnet, 24, h.peer)}));
        h.routing.config = tx;
        h.routing.task = runtime::spawn(rt_.executor(), RouteFollower::route_task(h.routing.follower(), rx));
    }

    for (const auto& [ns, destination, via] :
         {std::tuple{&*a, "198.18.202.9", "via 198.19.0.2 dev 0a1b2c3d table 95"},
          std::tuple{&*b, "198.18.201.9", "via 198.19.0.1 dev 0a1b2c3d table 95"}}) {
        SCOPED_TRACE(destination);
        std::string got;
        ASSERT_TRUE(eventually([&] {
            got = squeeze(ns->exec({"ip", "route", "get", destination}).output);
            return got.find(via) != std::string::npos;
        })) << got;
        // The overlay socket's mark takes the main table.
        const std::string marked = sh(*ns, {"ip", "route", "get", destination, "mark", "38200"});
        EXPECT_EQ(marked.find("0a1b2c3d"), std::string::npos) << marked;
        EXPECT_NE(marked.find("dev veth0"), std::string::npos) << marked;
    }

    // A socket marked like the overlay's carries 38200; an ordinary datagram to the
    // subnet leaves through the TAP device (the kernel first asks for the peer's MAC).
    const auto sent = *a->run([] {
        const int marked = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        os::interface::bind_default_interface(marked);
        unsigned int mark = 0;
        socklen_t len = sizeof mark;
        ::getsockopt(marked, SOL_SOCKET, SO_MARK, &mark, &len);
        ::close(marked);

        const int plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        to.sin_addr.s_addr = htonl(0xC612CA09);  // 198.18.202.9
        const char byte = 0;
        const auto n = ::sendto(plain, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(plain);
        return std::pair{mark, n};
    });
    EXPECT_EQ(sent.first, 38200u);
    EXPECT_EQ(sent.second, 1);
    EXPECT_TRUE(arp_request_leaves(hosts[0].device->io, {198, 19, 0, 2}));
}

}  // namespace
