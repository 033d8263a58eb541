// Forwarding beside the host's own firewall, with the real programs:
//
//   client 198.18.1.2 -- [0a1b2c3d] host [veth1] -- internet 198.18.2.2
//                                        [br-ctr] -- container 198.18.3.2
//
// The host's client-side interface carries a network id's name, as a TAP
// device would; the internet and the container have routes back to the
// client's network, so that only the filters decide whether a connection
// passes. Before the backend starts, the host gets the firewall of another
// program: a container runtime's FORWARD policy DROP with accepts for its own
// bridge (iptables-nft or iptables-legacy), which answers whatever reaches the
// container, or an nftables table whose forward chain drops (by its policy, or
// by a last rule that rejects everything, as a host firewall daemon's does).

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "netns_support.hpp"
#include "tarnwick_desktop/router/iptables.hpp"
#include "tarnwick_desktop/router/netfilter.hpp"
#include "tarnwick_desktop/router/nft.hpp"

namespace router = tarnwick_desktop::router;
using namespace router_test;

namespace {

const std::string kDev = "0a1b2c3d";
const std::string kInternet = "198.18.2.2";
const std::string kContainer = "198.18.3.2";
constexpr std::string_view kOtherTableDrops = "forwarded traffic may be dropped by another table";

// A few echo requests, one second each at most; true on the first reply.
bool ping(const NetNs& from, const std::string& to, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        if (from.exec({"ping", "-n", "-c", "1", "-W", "1", to}).status == 0)
            return true;
    }
    return false;
}

enum class Firewall { IptablesNft, IptablesLegacy, NftTable, NftTableRejectsLast };

// The other program's rules, loaded before ours.
void load_firewall(const NetNs& host, Firewall f) {
    if (f == Firewall::NftTable) {
        exec_ok(host, {"nft", "add table inet fw"});
        exec_ok(host, {"nft", "add chain inet fw forward { type filter hook forward priority 0; policy drop; }"});
        exec_ok(host, {"nft", "add rule inet fw forward ct state established,related accept"});
        return;
    }
    if (f == Firewall::NftTableRejectsLast) {
        exec_ok(host, {"nft", "add table inet fw"});
        exec_ok(host, {"nft", "add chain inet fw forward { type filter hook forward priority 10; policy accept; }"});
        exec_ok(host, {"nft", "add rule inet fw forward ct state established,related accept"});
        exec_ok(host, {"nft", "add rule inet fw forward counter reject with icmpx type admin-prohibited"});
        return;
    }
    const std::string program = f == Firewall::IptablesNft ? "iptables-nft" : "iptables-legacy";
    exec_ok(host, {program, "-w", "-P", "FORWARD", "DROP"});
    exec_ok(host, {program, "-w", "-A", "FORWARD", "-i", "br-ctr", "-j", "ACCEPT"});
    exec_ok(host, {program, "-w", "-A", "FORWARD", "-o", "br-ctr", "-m", "conntrack", "--ctstate",
                   "RELATED,ESTABLISHED", "-j", "ACCEPT"});
}

struct Case {
    const char* name;
    std::uint8_t selector;
    std::string iptables;  // the iptables backend's program
    Firewall firewall;
    bool offer_carries;  // false: the other table drops, and a WARN names it
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class HostFirewall : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ROUTER_NEED_ROOT();
        auto c = NetNs::create(), h = NetNs::create(), i = NetNs::create(), k = NetNs::create();
        ASSERT_TRUE(c && h && i && k);
        client_.emplace(std::move(*c));
        host_.emplace(std::move(*h));
        internet_.emplace(std::move(*i));
        container_.emplace(std::move(*k));
        auto first = client_->link(*host_, "198.18.1.2/24", "198.18.1.1/24");
        auto second = host_->link(*internet_, "198.18.2.1/24", "198.18.2.2/24");
        auto third = host_->link(*container_, "198.18.3.1/24", "198.18.3.2/24");
        ASSERT_TRUE(first && second && third);
        for (const auto& [end, name] :
             {std::pair{first->second, kDev}, std::pair{third->first, std::string("br-ctr")}}) {
            exec_ok(*host_, {"ip", "link", "set", end, "down"});
            exec_ok(*host_, {"ip", "link", "set", end, "name", name});
            exec_ok(*host_, {"ip", "link", "set", name, "up"});
        }
        exec_ok(*host_, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
        exec_ok(*client_, {"ip", "route", "add", "default", "via", "198.18.1.1"});
        exec_ok(*internet_, {"ip", "route", "add", "198.18.1.0/24", "via", "198.18.2.1"});
        exec_ok(*container_, {"ip", "route", "add", "198.18.1.0/24", "via", "198.18.3.1"});
        load_firewall(*host_, GetParam().firewall);
    }

    router::Programs programs() const { return {.iptables = GetParam().iptables}; }

    // Backend operations inside the host, in order, on one backend object
    // each time (as a daemon's start makes a new one).
    template <class F>
    void on_host(F f) {
        const router::Programs p = programs();
        const std::uint8_t selector = GetParam().selector;
        auto r = inside(*host_, [p, selector, f] {
            auto nf = router::new_netfilter(selector, p);
            if (!nf)
                return std::expected<void, router::NetfilterError>(std::unexpected(nf.error()));
            return f(**nf);
        });
        ASSERT_TRUE(r) << r.error().to_string();
    }

    // What a daemon's start does: everything of ours of both backends goes,
    // then the chosen backend's init.
    void start() {
        const router::Programs p = programs();
        on_host([p](router::Netfilter& nf) {
            router::Nft nft(p.nft);
            router::Iptables iptables(p.iptables);
            if (auto r = nft.remove_all(); !r)
                return r;
            if (auto r = iptables.remove_all(); !r)
                return r;
            return nf.init();
        });
    }
    void connect() {
        on_host([](router::Netfilter& nf) { return nf.setup(kDev); });
    }
    // The offer, with a note of what the backend warned.
    void offer() {
        const logger::Capture capture(logger::Level::Warn);
        on_host([](router::Netfilter& nf) { return nf.enable_forwarding(); });
        EXPECT_EQ(capture.contains(kOtherTableDrops), !GetParam().offer_carries);
        if (!GetParam().offer_carries) {
            EXPECT_TRUE(capture.contains("inet fw"));
        }
    }

    // A new connection from the client to the internet, and its replies.
    bool carried(bool expected) { return ping(*client_, kInternet, expected ? 3 : 1); }
    // A new connection from the client to the container, which the host's
    // own rules answer once it is let in.
    bool let_in() { return ping(*client_, kContainer, 1); }

    std::optional<NetNs> client_, host_, internet_, container_;
};

TEST_P(HostFirewall, OnlyTheOfferOpensTheHostsForwardPathAndItsEndClosesIt) {
    const bool carries = GetParam().offer_carries;

    // Logged in and connected, nothing offered: the host's policy decides.
    start();
    connect();
    EXPECT_FALSE(let_in()) << "no offer";

    // The offer after the connect carries the traffic and its replies.
    offer();
    EXPECT_EQ(carried(carries), carries) << "offer after the connect";
    if (carries) {
        // The container is routed: what keeps a connection out is the filter.
        EXPECT_TRUE(ping(*client_, kContainer, 3)) << "offer after the connect";
    }

    // Withdrawn (as at a logout): nothing of ours accepts any more.
    on_host([](router::Netfilter& nf) { return nf.disable_forwarding(); });
    EXPECT_FALSE(let_in()) << "offer withdrawn";

    // A start and a login with the offer, then the connect (the devices
    // follow the offer); the program's stop takes everything away.
    start();
    offer();
    connect();
    EXPECT_EQ(carried(carries), carries) << "connect after the offer";
    on_host([](router::Netfilter& nf) { return nf.remove_all(); });
    EXPECT_FALSE(let_in()) << "stop";

    // Killed while offering; the next start, login without the offer and connect.
    start();
    offer();
    connect();
    EXPECT_EQ(carried(carries), carries) << "offer before the kill";
    start();
    on_host([](router::Netfilter& nf) { return nf.disable_forwarding(); });
    connect();
    EXPECT_FALSE(let_in()) << "start after a kill";
}

const Case kCases[] = {
    {"NftBesideIptablesNft", router::kSelectNftables, "/usr/sbin/iptables", Firewall::IptablesNft, true},
    {"NftBesideIptablesLegacy", router::kSelectNftables, "/usr/sbin/iptables", Firewall::IptablesLegacy, true},
    {"NftBesideNftTable", router::kSelectNftables, "/usr/sbin/iptables", Firewall::NftTable, false},
    {"NftBesideNftTableRejectingLast", router::kSelectNftables, "/usr/sbin/iptables", Firewall::NftTableRejectsLast,
     false},
    {"IptablesNftBesideIptablesNft", router::kSelectIptables, "/usr/sbin/iptables-nft", Firewall::IptablesNft, true},
    {"IptablesNftBesideIptablesLegacy", router::kSelectIptables, "/usr/sbin/iptables-nft", Firewall::IptablesLegacy,
     true},
    {"IptablesLegacyBesideIptablesNft", router::kSelectIptables, "/usr/sbin/iptables-legacy", Firewall::IptablesNft,
     true},
    {"IptablesLegacyBesideIptablesLegacy", router::kSelectIptables, "/usr/sbin/iptables-legacy",
     Firewall::IptablesLegacy, true},
    {"IptablesNftBesideNftTable", router::kSelectIptables, "/usr/sbin/iptables-nft", Firewall::NftTable, false},
};

INSTANTIATE_TEST_SUITE_P(Hosts, HostFirewall, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
