// Forwarded traffic through a router namespace whose rules a backend made:
// client 198.18.1.2 -- [0a1b2c3d] router [veth1] -- server 198.18.2.2. The
// router's client-side interface carries a network id's name, as a TAP device
// would. Also the reverse-path values with the real `sysctl`.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "netns_support.hpp"
#include "tarnwick_desktop/router/netfilter.hpp"
#include "tarnwick_desktop/router/nft.hpp"
#include "tarnwick_desktop/router/rp_filter.hpp"

namespace router = tarnwick_desktop::router;
using namespace router_test;

namespace {

const std::string kDev = "0a1b2c3d";

// A few echo requests, one second each at most; true on the first reply.
bool ping(const NetNs& from, const std::string& to, int attempts = 3) {
    for (int i = 0; i < attempts; ++i) {
        if (from.exec({"ping", "-n", "-c", "1", "-W", "1", to}).status == 0)
            return true;
    }
    return false;
}

struct Topology {
    NetNs client, router, server;
};

std::optional<Topology> build() {
    auto c = NetNs::create(), r = NetNs::create(), s = NetNs::create();
    if (!c || !r || !s) {
        ADD_FAILURE() << "namespaces";
        return std::nullopt;
    }
    Topology t{std::move(*c), std::move(*r), std::move(*s)};
    auto first = t.client.link(t.router, "198.18.1.2/24", "198.18.1.1/24");
    auto second = t.router.link(t.server, "198.18.2.1/24", "198.18.2.2/24");
    if (!first || !second) {
        ADD_FAILURE() << (first ? second.error() : first.error());
        return std::nullopt;
    }
    exec_ok(t.router, {"ip", "link", "set", first->second, "down"});
    exec_ok(t.router, {"ip", "link", "set", first->second, "name", kDev});
    exec_ok(t.router, {"ip", "link", "set", kDev, "up"});
    exec_ok(t.router, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
    exec_ok(t.client, {"ip", "route", "add", "default", "via", "198.18.1.1"});
    return t;
}

// Runs a backend operation inside the router namespace.
template <class F>
void on_router(const Topology& t, std::uint8_t selector, F f) {
    auto r = inside(t.router, [selector, f] {
        auto nf = router::new_netfilter(selector);
        if (!nf)
            return std::expected<void, router::NetfilterError>(std::unexpected(nf.error()));
        return f(**nf);
    });
    ASSERT_TRUE(r) << r.error().to_string();
}

class Forwarding : public ::testing::TestWithParam<int> {};

TEST_P(Forwarding, TrafficFromTheDeviceIsAcceptedAndMasqueradedOnlyWhileForwardingIsOn) {
    ROUTER_NEED_ROOT();
    const auto selector = static_cast<std::uint8_t>(GetParam());
    const bool iptables = selector == router::kSelectIptables;
    auto t = build();
    ASSERT_TRUE(t);
    on_router(*t, selector, [](router::Netfilter& nf) {
        if (auto r = nf.init(); !r)
            return r;
        return nf.setup(kDev);
    });
    if (iptables)
        exec_ok(t->router, {"iptables", "-w", "-P", "FORWARD", "DROP"});

    // On: the server has no route back to the client's network, so replies
    // arrive only because the request left masqueraded.
    on_router(*t, selector, [](router::Netfilter& nf) { return nf.enable_forwarding(); });
    EXPECT_TRUE(ping(t->client, "198.18.2.2"));

    exec_ok(t->server, {"ip", "route", "add", "198.18.1.0/24", "via", "198.18.2.1"});
    if (iptables) {
        // Forwarding on accepts the device's traffic and its return traffic,
        // not new connections from any other interface.
        EXPECT_FALSE(ping(t->server, "198.18.1.2", 1));
        EXPECT_TRUE(ping(t->client, "198.18.2.2"));
    }

    on_router(*t, selector, [](router::Netfilter& nf) { return nf.disable_forwarding(); });
    if (iptables) {
        // Off under a DROP policy: the replies are dropped although routable...
        EXPECT_FALSE(ping(t->client, "198.18.2.2", 1));
        const std::string policy = exec_ok(t->router, {"iptables", "-w", "-L", "FORWARD", "-n", "-v", "-x"});
        EXPECT_EQ(policy.find("policy DROP 0 packets"), std::string::npos) << policy;
        // ...and the filter alone was the reason.
        exec_ok(t->router, {"iptables", "-w", "-P", "FORWARD", "ACCEPT"});
        EXPECT_TRUE(ping(t->client, "198.18.2.2"));
        exec_ok(t->router, {"iptables", "-w", "-P", "FORWARD", "DROP"});
    } else {
        // Off: no masquerade any more; without the route back nothing returns.
        exec_ok(t->server, {"ip", "route", "del", "198.18.1.0/24"});
        EXPECT_FALSE(ping(t->client, "198.18.2.2", 1));
        exec_ok(t->server, {"ip", "route", "add", "198.18.1.0/24", "via", "198.18.2.1"});
        EXPECT_TRUE(ping(t->client, "198.18.2.2"));
        exec_ok(t->server, {"ip", "route", "del", "198.18.1.0/24"});
    }

    // On again without a new setup: the device's marking rule survived.
    on_router(*t, selector, [](router::Netfilter& nf) { return nf.enable_forwarding(); });
    if (iptables)
        exec_ok(t->server, {"ip", "route", "del", "198.18.1.0/24"});
    EXPECT_TRUE(ping(t->client, "198.18.2.2"));
}

// A datagram from the server to a UDP socket of the router's that carries
// `mark`, then the socket's answer: 0 when the router could send it, else the
// errno (the connection was opened toward the router, so the exit-node rules
// mark it).
int answer_on_a_connection_from_outside(const Topology& t, std::uint32_t mark) {
    const auto bound = [](const char* address, std::uint32_t socket_mark) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket_mark != 0)
            (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &socket_mark, sizeof socket_mark);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(7022);
        ::inet_pton(AF_INET, address, &at.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << errno;
        return std::pair{fd, at};
    };
    const auto [own, own_at] = inside(t.router, [&] { return bound("198.18.2.1", mark); });
    const auto [peer, peer_at] = inside(t.server, [&] { return bound("198.18.2.2", 0); });
    const char byte = 0;
    EXPECT_EQ(::sendto(peer, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&own_at), sizeof own_at), 1) << errno;
    char got = 1;
    EXPECT_EQ(::recv(own, &got, 1, 0), 1) << errno;
    const int answer =
        ::sendto(own, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&peer_at), sizeof peer_at) == 1 ? 0 : errno;
    ::close(own);
    ::close(peer);
    return answer;
}

// With an exit node in use the host's own answers on connections opened toward
// it take policy rule 8000 (here: unreachable, to see where they go), but the
// daemon's own socket keeps its mark, so that its datagrams never leave by the
// rules of the host's other answers (past main, they would reach table 95 and
// the exit node's TAP device).
TEST_P(Forwarding, TheDaemonsOwnSocketKeepsItsMarkOnAConnectionOpenedTowardTheHost) {
    ROUTER_NEED_ROOT();
    const auto selector = static_cast<std::uint8_t>(GetParam());
    auto t = build();
    ASSERT_TRUE(t);
    on_router(*t, selector, [](router::Netfilter& nf) {
        if (auto r = nf.init(); !r)
            return r;
        return nf.use_exit_node(kDev);
    });
    exec_ok(t->router, {"ip", "rule", "add", "pref", "8000", "fwmark", "0xb9223374", "unreachable"});
    const struct {
        std::uint32_t mark;
        int answer;
    } cases[] = {{38200, 0}, {0, ENETUNREACH}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mark);
        EXPECT_EQ(answer_on_a_connection_from_outside(*t, c.mark), c.answer);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, Forwarding,
                         ::testing::Values(int{router::kSelectNftables}, int{router::kSelectIptables}),
                         [](const auto& info) {
                             return info.param == router::kSelectNftables ? std::string("Nft")
                                                                          : std::string("Iptables");
                         });

// On this host both programs work, and nftables is usable in a namespace.
TEST(BackendChoiceNetns, AutomaticChoosesNftablesWhereItWorks) {
    ROUTER_NEED_ROOT();
    auto ns = NetNs::create();
    ASSERT_TRUE(ns) << ns.error();
    const bool nft = inside(*ns, [] {
        auto chosen = router::new_netfilter(router::kSelectAutomatic);
        return chosen && dynamic_cast<router::Nft*>(chosen->get()) != nullptr;
    });
    EXPECT_TRUE(nft);
}

TEST(RpFilterNetns, LoosensTheGivenInterfacesOnlyAndRestoresThem) {
    ROUTER_NEED_ROOT();
    auto t = build();
    ASSERT_TRUE(t);
    auto value = [&](const std::string& iface) {
        std::string v = exec_ok(t->router, {"sysctl", "-n", "net.ipv4.conf." + iface + ".rp_filter"});
        return v.substr(0, v.find('\n'));
    };
    exec_ok(t->router, {"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=1"});
    exec_ok(t->router, {"sysctl", "-q", "-w", "net.ipv4.conf." + kDev + ".rp_filter=1"});
    exec_ok(t->router, {"sysctl", "-q", "-w", "net.ipv4.conf.veth1.rp_filter=0"});
    router::RpFilter rp;
    auto loosened = inside(t->router, [&rp] {
        const std::vector<std::string> ifaces{kDev, "veth1"};
        return rp.loosen(ifaces);
    });
    ASSERT_TRUE(loosened) << loosened.error().to_string();
    EXPECT_EQ(value(kDev), "2");
    EXPECT_EQ(value("veth1"), "2");
    EXPECT_EQ(value("all"), "1");
    EXPECT_EQ(value("lo"), value("default"));
    auto restored = inside(t->router, [&rp] { return rp.restore(); });
    ASSERT_TRUE(restored) << restored.error().to_string();
    EXPECT_EQ(value(kDev), "1");
    EXPECT_EQ(value("veth1"), "0");
    EXPECT_EQ(value("all"), "1");
}

}  // namespace
