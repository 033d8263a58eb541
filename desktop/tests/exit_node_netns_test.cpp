// A host that uses an exit node, as hosts are run: a firewall that tracks
// connections loaded before the daemon's netfilter table, two uplinks (the
// second with a source rule of the host's own), a container namespace on a
// link of its own, and another network's device. Built in namespaces of the
// test's own (root) with the real route access and the real nftables backend:
// only the default route may change while the exit node is in use.
//
//   isp1 (198.18.1.1, beyond: 198.18.101.1) --veth-- host (198.18.1.2)
//   isp2 (198.18.2.1, beyond: 198.18.102.1) --veth-- host (198.18.2.2)
//   ctr  (198.18.60.2)                      --veth-- host (198.18.60.1)
//   host: exit network's device 0a1b2c3d (198.19.0.1/24, exit node 198.19.0.2)
//         another network's device tw1 (198.19.1.1/24), both veth ends whose
//         peers (x0, x1) answer nothing

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "route_support.hpp"
#include "tarnwick_desktop/route_table.hpp"
#include "tarnwick_desktop/router/nft.hpp"
#include "tarnwick_testing/netns.hpp"

namespace {

using namespace route_test;
using os::route::linux::ApiOptions;
using tarnwick_desktop::route_table::RouteTableState;
using tarnwick_testing::NetNs;

constexpr const char* kExitDevice = "0a1b2c3d";
constexpr std::uint16_t kPort = 7022;

std::string squeeze(std::string text) {
    return std::regex_replace(text, std::regex("[ \t]+"), " ");
}

// A listening TCP socket on 0.0.0.0:kPort in `ns` (the kernel answers the
// handshake; nothing accepts). Closed with the fixture.
int listen_in(const NetNs& ns) {
    return *ns.run([] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kPort);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
}

// Whether a TCP connection from `source` in `ns` to `destination`:kPort is
// answered within 5 s: 0, or the connect's errno (ETIMEDOUT when it was not).
int connect_from(const NetNs& ns, const char* source, const char* destination) {
    return *ns.run([source, destination] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        ::inet_pton(AF_INET, destination, &to.sin_addr);
        int err = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            err = errno;
        } else if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
            err = errno;
        } else {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 5000) != 1) {
                err = ETIMEDOUT;
            } else {
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            }
        }
        ::close(fd);
        return err;
    });
}

class ExitNodeNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tarnwick_testing::is_root())
            GTEST_SKIP() << "needs root for network namespaces";
        for (auto* slot : {&host_, &isp1_, &isp2_, &ctr_}) {
            auto created = NetNs::create();
            ASSERT_TRUE(created.has_value()) << created.error();
            slot->emplace(std::move(*created));
        }
        ASSERT_TRUE(host_->link(*isp1_, "198.18.1.2/24", "198.18.1.1/24").has_value());   // veth0
        ASSERT_TRUE(host_->link(*isp2_, "198.18.2.2/24", "198.18.2.1/24").has_value());   // veth1
        ASSERT_TRUE(host_->link(*ctr_, "198.18.60.1/24", "198.18.60.2/24").has_value());  // veth2
        sh(*isp1_, {"ip", "addr", "add", "198.18.101.1/32", "dev", "lo"});
        sh(*isp2_, {"ip", "addr", "add", "198.18.102.1/32", "dev", "lo"});
        sh(*ctr_, {"ip", "route", "add", "default", "via", "198.18.60.1"});
        // Uplink 1 carries main's default route; uplink 2's replies leave by
        // the host's own source rule.
        sh(*host_, {"ip", "route", "add", "default", "via", "198.18.1.1"});
        sh(*host_, {"ip", "route", "add", "default", "via", "198.18.2.1", "table", "100"});
        sh(*host_, {"ip", "rule", "add", "pref", "9000", "from", "198.18.2.2", "lookup", "100"});
        // Stand-ins for the networks' devices: what is routed into one is lost.
        sh(*host_, {"ip", "link", "add", kExitDevice, "type", "veth", "peer", "name", "x0"});
        sh(*host_, {"ip", "link", "add", "tw1", "type", "veth", "peer", "name", "x1"});
        sh(*host_, {"ip", "addr", "add", "198.19.0.1/24", "dev", kExitDevice});
        sh(*host_, {"ip", "addr", "add", "198.19.1.1/24", "dev", "tw1"});
        for (const char* device : {kExitDevice, "tw1", "x0", "x1"})
            sh(*host_, {"ip", "link", "set", device, "up"});
        // The daemon loosens the reverse-path filter while an exit node is in use.
        sh(*host_, {"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=2"});
        listener_ = listen_in(*host_);
        ASSERT_GE(listener_, 0);
    }

    void TearDown() override {
        if (listener_ >= 0)
            ::close(listener_);
    }

    std::string sh(const NetNs& ns, std::vector<std::string> argv) {
        auto r = ns.exec(argv);
        EXPECT_EQ(r.status, 0) << r.output;
        return squeeze(r.output);
    }

    ApiOptions in_host() {
        auto socket = host_->run([&] { return os::route::linux::open_socket(rt_.executor()); });
        EXPECT_TRUE(socket.has_value() && socket->has_value());
        ApiOptions options;
        options.socket = std::move(**socket);
        return options;
    }

    // The exit network's route table state (the policy rules go in).
    RouteTableState state() {
        auto made = run_for(rt_, RouteTableState::new_(kExitDevice, {}, {ip("198.19.0.1")}, in_host()));
        EXPECT_TRUE(made.has_value() && made->has_value())
            << (made && !made->has_value() ? made->error().to_string() : "");
        return std::move(**made);
    }

    // What the daemon does to use the exit node at 198.19.0.2: table 95's
    // default route and the nftables backend's exit-node rules, in a table
    // made anew as at the daemon's start (after the host's firewall).
    void use_exit_node(RouteTableState& routes) {
        auto set = run_for(rt_, routes.set_default(ip("198.19.0.2")));
        ASSERT_TRUE(set.has_value() && set->has_value()) << (set && !set->has_value() ? set->error().to_string() : "");
        auto rules = host_->run([] {
            tarnwick_desktop::router::Nft nft;
            if (auto removed = nft.remove_all(); !removed)
                return removed;
            if (auto init = nft.init(); !init)
                return init;
            return nft.use_exit_node(kExitDevice);
        });
        ASSERT_TRUE(rules.has_value() && rules->has_value())
            << (rules && !rules->has_value() ? rules->error().debug() : "");
    }

    runtime::Runtime rt_{2};
    std::optional<NetNs> host_, isp1_, isp2_, ctr_;
    int listener_ = -1;
};

// A host firewall's connection tracking, registered before the daemon's table:
// connections from beyond either uplink to its address are answered through
// that uplink while the host uses an exit node.
TEST_F(ExitNodeNetnsTest, ConnectionsTowardTheHostAreAnsweredThroughTheirUplink) {
    // `table inet fw { chain c { type filter hook <hook> priority 0; ct state
    // established,related accept; } }`, loaded before the daemon's table.
    for (const char* hook : {"input", "output"}) {
        SCOPED_TRACE(std::string("tracking on ") + hook);
        sh(*host_, {"nft",
                    "add table inet fw; delete table inet fw; add table inet fw; add chain inet fw c { type "
                    "filter hook " +
                        std::string(hook) + " priority 0; }; add rule inet fw c ct state established,related accept"});
        auto routes = state();
        ASSERT_NO_FATAL_FAILURE(use_exit_node(routes));

        struct Case {
            const char* label;
            const NetNs* client;
            const char* source;
            const char* destination;
        };
        const Case cases[] = {
            {"uplink 1, main's default route", &*isp1_, "198.18.101.1", "198.18.1.2"},
            {"uplink 2, the host's source rule", &*isp2_, "198.18.102.1", "198.18.2.2"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            EXPECT_EQ(connect_from(*c.client, c.source, c.destination), 0);
        }
        auto cleared = run_for(rt_, routes.set_default(std::nullopt));
        ASSERT_TRUE(cleared.has_value() && cleared->has_value());
    }
}

// While the exit node is in use only the default route changes: the uplink's
// gateway, a container's link, the exit network's own members and another
// network's members are reached as without it.
TEST_F(ExitNodeNetnsTest, OnlyTheDefaultRouteGoesThroughTheExitNode) {
    auto routes = state();
    ASSERT_NO_FATAL_FAILURE(use_exit_node(routes));
    struct Case {
        const char* label;
        const char* destination;
        const char* leaves;  // "dev X" of the answer
    };
    const Case cases[] = {
        {"the uplink's gateway", "198.18.1.1", "dev veth0"},
        {"a container on the host's own link", "198.18.60.2", "dev veth2"},
        {"a member of the exit network", "198.19.0.4", "dev 0a1b2c3d"},
        {"a member of another network", "198.19.1.4", "dev tw1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string got = sh(*host_, {"ip", "route", "get", c.destination});
        EXPECT_NE(got.find(c.leaves), std::string::npos) << got;
        EXPECT_EQ(got.find("via 198.19.0.2"), std::string::npos) << got;
        EXPECT_EQ(got.find("table 95"), std::string::npos) << got;
    }
    // Beyond every specific route: the exit node.
    const std::string beyond = sh(*host_, {"ip", "route", "get", "198.18.200.1"});
    EXPECT_NE(beyond.find("via 198.19.0.2 dev 0a1b2c3d table 95"), std::string::npos) << beyond;
    // The container reaches the host and what is beyond it.
    const int container = listen_in(*ctr_);
    ASSERT_GE(container, 0);
    EXPECT_EQ(connect_from(*host_, "198.18.60.1", "198.18.60.2"), 0);
    ::close(container);
}

// A host whose own rule sends every packet to table 100 first: its route to an
// on-link destination is what it was before the daemon, with the daemon's rules
// in place, and again once an exit node has come and gone.
TEST_F(ExitNodeNetnsTest, APolicyRoutedHostsRoutesStayAsTheyWereWithoutAnExitNode) {
    sh(*host_, {"ip", "route", "add", "198.18.1.0/24", "via", "198.18.2.1", "table", "100"});
    sh(*host_, {"ip", "rule", "add", "pref", "9001", "lookup", "100"});
    const auto route_to_lan_host = [&] {
        return sh(*host_, {"ip", "route", "get", "198.18.1.7"});
    };
    const std::string before = route_to_lan_host();
    ASSERT_NE(before.find("via 198.18.2.1 dev veth1 table 100"), std::string::npos) << before;

    auto routes = state();
    EXPECT_EQ(route_to_lan_host(), before);
    auto set = run_for(rt_, routes.set_default(ip("198.19.0.2")));
    ASSERT_TRUE(set.has_value() && set->has_value());
    auto cleared = run_for(rt_, routes.set_default(std::nullopt));
    ASSERT_TRUE(cleared.has_value() && cleared->has_value());
    EXPECT_EQ(route_to_lan_host(), before);
}


// The rules that put the host's specific routes ahead of the exit node's
// default route, against the kernel: they come with a network's default route,
// a new route access leaves them, they stay while another network's default
// route (one an earlier version took from its configuration) remains in table
// 95, go with the last one (that one at the next update), and the removal at
// the daemon's start, logout and stop takes them with the others.
TEST_F(ExitNodeNetnsTest, ExitRulesStandWhileATable95DefaultRouteDoes) {
    const auto rules = [&] {
        const std::string all = sh(*host_, {"ip", "-4", "rule", "show"});
        const bool first =
            all.find("8040: not from all fwmark 0x9538 lookup 95 suppress_prefixlength 0") != std::string::npos;
        const bool second =
            all.find("8050: not from all fwmark 0x9538 lookup main suppress_prefixlength 0") != std::string::npos;
        EXPECT_EQ(first, second) << all;
        return first && second;
    };
    auto exit_network = state();
    auto made = run_for(rt_, RouteTableState::new_("tw1", {}, {ip("198.19.1.1")}, in_host()));
    ASSERT_TRUE(made.has_value() && made->has_value());
    auto other_network = std::move(**made);
    EXPECT_FALSE(rules());

    const auto set = [&](RouteTableState& routes, std::optional<IpAddr> exit_node) {
        auto done = run_for(rt_, routes.set_default(exit_node));
        ASSERT_TRUE(done.has_value() && done->has_value()) << (done ? done->error().to_string() : "");
    };
    ASSERT_NO_FATAL_FAILURE(set(exit_network, ip("198.19.0.2")));
    EXPECT_TRUE(rules());
    (void)state();  // a network brought up meanwhile
    EXPECT_TRUE(rules());
    // Table 95 holds one default route of each metric: beside the exit
    // node's, another network's that an earlier version took from its
    // configuration.
    sh(*host_, {"ip", "route", "add", "default", "via", "198.19.1.2", "dev", "tw1", "table", "95", "proto", "static"});
    const auto update = [&](RouteTableState& routes, std::vector<Entry> wanted) {
        auto done = run_for(rt_, routes.update(wanted));
        ASSERT_TRUE(done.has_value() && done->has_value());
    };
    ASSERT_NO_FATAL_FAILURE(set(exit_network, std::nullopt));
    EXPECT_TRUE(rules()) << "the other network's default route remains";
    ASSERT_NO_FATAL_FAILURE(update(other_network, {entry("0.0.0.0", 0, "198.19.1.2")}));  // refused: it goes
    EXPECT_FALSE(rules());

    ASSERT_NO_FATAL_FAILURE(set(exit_network, ip("198.19.0.2")));
    EXPECT_TRUE(rules());
    auto removed = run_for(rt_, os::route::linux::remove_rules(in_host()));
    ASSERT_TRUE(removed && removed->has_value());
    EXPECT_FALSE(rules());
}

}  // namespace
