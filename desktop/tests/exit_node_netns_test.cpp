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
//
// Beside containers (ExitNodeBesideContainersTest), also a container runtime's
// bridge and its rules in iptables-nft, with one container publishing a port:
//
//   box  (198.18.70.2:8080)                 --br0--  host (198.18.70.1), published on :8088

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "route_support.hpp"
#include "tarnwick_desktop/route_table.hpp"
#include "tarnwick_desktop/router/netfilter.hpp"
#include "tarnwick_desktop/router/nft.hpp"
#include "tarnwick_testing/netns.hpp"

namespace {

using namespace route_test;
using os::route::linux::ApiOptions;
using tarnwick_desktop::route_table::RouteTableState;
using tarnwick_testing::NetNs;

constexpr const char* kExitDevice = "0a1b2c3d";
constexpr std::uint16_t kPort = 7022;
// The container's port and where the runtime publishes it on the host.
constexpr std::uint16_t kContainerPort = 8080;
constexpr std::uint16_t kPublishedPort = 8088;
// The daemon's own sockets' mark.
constexpr std::uint32_t kOwnSocketMark = 38200;

std::string squeeze(std::string text) {
    return std::regex_replace(text, std::regex("[ \t]+"), " ");
}

// A listening TCP socket on 0.0.0.0:`port` in `ns` (the kernel answers the
// handshake). Closed with the fixture.
int listen_in(const NetNs& ns, std::uint16_t port = kPort) {
    return *ns.run([port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
}

// Whether a TCP connection from `source` in `ns` to `destination`:`port` is
// answered within 5 s: 0, or the connect's errno (ETIMEDOUT when it was not).
// The socket carries `mark` when it is not 0; with `kept`, a connected socket
// is left open there.
int connect_from(const NetNs& ns, const char* source, const char* destination, std::uint16_t port = kPort,
                 std::uint32_t mark = 0, int* kept = nullptr) {
    return *ns.run([source, destination, port, mark, kept] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (mark != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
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
        if (err == 0 && kept)
            *kept = fd;
        else
            ::close(fd);
        return err;
    });
}

// Whether `fd` becomes readable within 5 s and one byte is read.
bool read_one(int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, 5000) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 1;
}

// A TCP connection between a client and the socket a listener accepted.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        for (int fd : {client_, server_}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    // From `source` in `client` to `destination`:`port`, accepted from
    // `listener`; false when either end is missing after 5 s.
    bool open(const NetNs& client, const char* source, const char* destination, std::uint16_t port, int listener) {
        if (connect_from(client, source, destination, port, 0, &client_) != 0)
            return false;
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return false;
        server_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        return server_ >= 0;
    }

    // One end speaks and the other answers, each within 5 s: the client first
    // (as a user's session into the host goes) or the server first (output
    // that a session shows unasked).
    bool exchange(bool server_first = false) const {
        const char byte = 'x';
        const int first = server_first ? server_ : client_;
        const int second = server_first ? client_ : server_;
        return client_ >= 0 && server_ >= 0 && ::send(first, &byte, 1, MSG_NOSIGNAL) == 1 && read_one(second) &&
               ::send(second, &byte, 1, MSG_NOSIGNAL) == 1 && read_one(first);
    }

    // Waits (at most 5 s) until each end has its data acknowledged: the
    // connection is quiet, as a session is between two keystrokes, and no late
    // acknowledgement of the client's is still on its way.
    bool settle() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            if (unacknowledged(client_) == 0 && unacknowledged(server_) == 0)
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    static int unacknowledged(int fd) {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
            return -1;
        return static_cast<int>(info.tcpi_unacked);
    }

    int client_ = -1;
    int server_ = -1;
};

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

    // An operation of a new backend object (`selector` of new_netfilter) in
    // the host's namespace.
    template <class Op>
    void netfilter(std::uint8_t selector, Op op) {
        auto done = host_->run([selector, op] {
            auto backend = tarnwick_desktop::router::new_netfilter(selector);
            if (!backend)
                return std::expected<void, tarnwick_desktop::router::NetfilterError>(std::unexpected(backend.error()));
            return op(**backend);
        });
        ASSERT_TRUE(done.has_value() && done->has_value()) << (done && !done->has_value() ? done->error().debug() : "");
    }

    // What the daemon does to use the exit node at 198.19.0.2: table 95's
    // default route and the backend's exit-node rules, in a table (or chains)
    // made anew as at the daemon's start (after the host's firewall).
    void use_exit_node(RouteTableState& routes, std::uint8_t selector = tarnwick_desktop::router::kSelectNftables) {
        auto set = run_for(rt_, routes.set_default(ip("198.19.0.2")));
        ASSERT_TRUE(set.has_value() && set->has_value()) << (set && !set->has_value() ? set->error().to_string() : "");
        netfilter(selector, [](tarnwick_desktop::router::Netfilter& nf) {
            if (auto removed = nf.remove_all(); !removed)
                return removed;
            if (auto init = nf.init(); !init)
                return init;
            return nf.use_exit_node(kExitDevice);
        });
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

// The host of ExitNodeNetnsTest with a container runtime beside it: a bridge
// br0 with one container (box, 198.18.70.2) whose port 8080 the runtime
// publishes on the host's port 8088 (destination NAT of the host's own
// addresses, masquerade of the bridge, FORWARD policy DROP with the runtime's
// accepts), all in iptables-nft, and a host firewall that tracks connections;
// both loaded before the backend. Parameter: the backend.
class ExitNodeBesideContainersTest : public ExitNodeNetnsTest, public ::testing::WithParamInterface<std::uint8_t> {
protected:
    void SetUp() override {
        ExitNodeNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        auto created = NetNs::create();
        ASSERT_TRUE(created.has_value()) << created.error();
        box_.emplace(std::move(*created));
        sh(*host_, {"ip", "link", "add", "br0", "type", "bridge"});
        sh(*host_, {"ip", "addr", "add", "198.18.70.1/24", "dev", "br0"});
        sh(*host_, {"ip", "link", "add", "vbox", "type", "veth", "peer", "name", "eth0", "netns", box_->name()});
        sh(*host_, {"ip", "link", "set", "vbox", "master", "br0", "up"});
        sh(*host_, {"ip", "link", "set", "br0", "up"});
        sh(*box_, {"ip", "addr", "add", "198.18.70.2/24", "dev", "eth0"});
        sh(*box_, {"ip", "link", "set", "eth0", "up"});
        sh(*box_, {"ip", "route", "add", "default", "via", "198.18.70.1"});
        sh(*host_, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
        const std::string published = std::to_string(kPublishedPort);
        const std::string target = "198.18.70.2:" + std::to_string(kContainerPort);
        for (const std::vector<std::string>& rule : std::vector<std::vector<std::string>>{
                 {"-t", "nat", "-A", "PREROUTING", "-m", "addrtype", "--dst-type", "LOCAL", "-p", "tcp", "--dport",
                  published, "-j", "DNAT", "--to-destination", target},
                 {"-t", "nat", "-A", "POSTROUTING", "-s", "198.18.70.0/24", "!", "-o", "br0", "-j", "MASQUERADE"},
                 {"-P", "FORWARD", "DROP"},
                 {"-A", "FORWARD", "-o", "br0", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", "ACCEPT"},
                 {"-A", "FORWARD", "-d", "198.18.70.2", "!", "-i", "br0", "-o", "br0", "-p", "tcp", "--dport",
                  std::to_string(kContainerPort), "-j", "ACCEPT"},
                 {"-A", "FORWARD", "-i", "br0", "-j", "ACCEPT"},
             }) {
            std::vector<std::string> argv{"iptables-nft", "-w"};
            argv.insert(argv.end(), rule.begin(), rule.end());
            sh(*host_, argv);
        }
        sh(*host_, {"nft",
                    "add table inet fw; add chain inet fw c { type filter hook input priority 0; }; add rule "
                    "inet fw c ct state established,related accept"});
        box_listener_ = listen_in(*box_, kContainerPort);
        ASSERT_GE(box_listener_, 0);
    }

    void TearDown() override {
        if (box_listener_ >= 0)
            ::close(box_listener_);
        ExitNodeNetnsTest::TearDown();
    }

    void end_exit_node(RouteTableState& routes) {
        auto cleared = run_for(rt_, routes.set_default(std::nullopt));
        ASSERT_TRUE(cleared.has_value() && cleared->has_value());
        netfilter(GetParam(), [](tarnwick_desktop::router::Netfilter& nf) { return nf.disable_exit_node(); });
    }

    // Packets of the container's own connections that left through the exit
    // network's device, counted by a table of the test's.
    std::uint64_t containers_packets_into_the_exit_node() {
        const std::string listed = sh(*host_, {"nft", "list", "chain", "ip", "probe", "out"});
        std::smatch m;
        if (!std::regex_search(listed, m, std::regex("packets ([0-9]+)")))
            return 0;
        return std::stoull(m[1].str());
    }

    std::optional<NetNs> box_;
    int box_listener_ = -1;
};

// While the host uses an exit node, connections opened toward it from beyond
// its uplink are answered the way they came: to its own port and to the
// container's published port (forwarded, so neither input nor output sees
// it), also those opened before the exit node. The container's own
// connections still follow the exit node.
TEST_P(ExitNodeBesideContainersTest, ConnectionsTowardTheHostAndItsContainerAreAnsweredTheWayTheyCame) {
    auto routes = state();
    Connection host_before, published_before, host_before_speaks, container_before_speaks;
    for (Connection* c : {&host_before, &host_before_speaks})
        ASSERT_TRUE(c->open(*isp1_, "198.18.101.1", "198.18.1.2", kPort, listener_));
    for (Connection* c : {&published_before, &container_before_speaks})
        ASSERT_TRUE(c->open(*isp1_, "198.18.101.1", "198.18.1.2", kPublishedPort, box_listener_));
    for (Connection* c : {&host_before, &published_before, &host_before_speaks, &container_before_speaks})
        ASSERT_TRUE(c->exchange());
    // Quiet before the switch: the client's acknowledgement of the last
    // answer must not be the packet that marks the connection.
    for (Connection* c : {&host_before, &published_before, &host_before_speaks, &container_before_speaks})
        ASSERT_TRUE(c->settle());

    ASSERT_NO_FATAL_FAILURE(use_exit_node(routes, GetParam()));
    // The exit node takes what it is sent without a word, as a real one does
    // with answers it has no connection for: no error from the host's own
    // unresolved neighbour comes back and marks the connection.
    sh(*host_, {"ip", "neigh", "replace", "198.19.0.2", "lladdr", "02:00:00:00:00:02", "dev", kExitDevice, "nud",
                "permanent"});
    Connection host_during, published_during;
    struct Case {
        const char* label;
        Connection* connection;
        std::uint16_t port;  // 0: opened before the exit node
        int listener;
        bool server_first;
    };
    const Case cases[] = {
        {"the host's port, opened during the use", &host_during, kPort, listener_, false},
        {"the published port, opened during the use", &published_during, kPublishedPort, box_listener_, false},
        {"the host's port, opened before the use", &host_before, 0, -1, false},
        {"the published port, opened before the use", &published_before, 0, -1, false},
        {"the host's port, opened before the use, the host speaks first", &host_before_speaks, 0, -1, true},
        {"the published port, opened before the use, the container speaks first", &container_before_speaks, 0, -1,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.port != 0) {
            EXPECT_TRUE(c.connection->open(*isp1_, "198.18.101.1", "198.18.1.2", c.port, c.listener));
        }
        EXPECT_TRUE(c.connection->exchange(c.server_first));
    }

    sh(*host_, {"nft",
                "add table ip probe; add chain ip probe out { type filter hook postrouting priority 300; }; "
                "add rule ip probe out oifname \"0a1b2c3d\" tcp dport 7022 counter"});
    const int opened = *box_->run([] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        ::inet_pton(AF_INET, "198.18.101.1", &to.sin_addr);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return fd;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (containers_packets_into_the_exit_node() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(containers_packets_into_the_exit_node(), 0u) << "the container's own connection left by the uplink";
    ::close(opened);
}

// The host's own reverse-path check in the usual nftables form (the source
// looked up with the packet's mark, at priority mangle + 10), loaded before the
// backend: after the exit node is switched on, off and on again, connections
// from beyond either uplink to the host and to the published port get through,
// and so do the answers to the daemon's own connection beyond the uplink.
//
// Beside it, a check at raw priority that only counts: the use names it in a
// WARN (table and chain), and not the usual one.
TEST_P(ExitNodeBesideContainersTest, TheHostsReversePathCheckLetsTheUplinkThroughDuringTheUse) {
    sh(*host_, {"nft",
                "add chain inet fw pre { type filter hook prerouting priority mangle + 10; }; add rule inet fw "
                "pre fib saddr . mark . iif oif missing drop"});
    sh(*host_, {"nft",
                "add chain inet fw early { type filter hook prerouting priority raw; }; add rule inet fw "
                "early fib saddr . mark . iif oif missing counter"});
    const int beyond = listen_in(*isp1_);
    ASSERT_GE(beyond, 0);
    auto routes = state();
    ASSERT_NO_FATAL_FAILURE(use_exit_node(routes, GetParam()));
    ASSERT_NO_FATAL_FAILURE(end_exit_node(routes));
    auto set = run_for(rt_, routes.set_default(ip("198.19.0.2")));
    ASSERT_TRUE(set.has_value() && set->has_value());
    const logger::Capture capture(logger::Level::Warn);
    netfilter(GetParam(), [](tarnwick_desktop::router::Netfilter& nf) { return nf.use_exit_node(kExitDevice); });
    const auto warned = capture.lines();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("reverse-path check"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("table=\"inet fw\" chain=\"early\""), std::string::npos) << warned[0];

    struct Case {
        const char* label;
        const NetNs* client;
        const char* source;
        const char* destination;
        std::uint16_t port;
        std::uint32_t mark;
    };
    const Case cases[] = {
        {"the host's port by uplink 1", &*isp1_, "198.18.101.1", "198.18.1.2", kPort, 0},
        {"the host's port by uplink 2", &*isp2_, "198.18.102.1", "198.18.2.2", kPort, 0},
        {"the published port", &*isp1_, "198.18.101.1", "198.18.1.2", kPublishedPort, 0},
        {"the daemon's own connection beyond the uplink", &*host_, "0.0.0.0", "198.18.101.1", kPort, kOwnSocketMark},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(connect_from(*c.client, c.source, c.destination, c.port, c.mark), 0);
    }
    ::close(beyond);
}

INSTANTIATE_TEST_SUITE_P(Backends, ExitNodeBesideContainersTest,
                         ::testing::Values(tarnwick_desktop::router::kSelectNftables,
                                           tarnwick_desktop::router::kSelectIptables),
                         [](const auto& info) {
                             return info.param == tarnwick_desktop::router::kSelectNftables ? std::string("Nft")
                                                                                            : std::string("Iptables");
                         });

}  // namespace
