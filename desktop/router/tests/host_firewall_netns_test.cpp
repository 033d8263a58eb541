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

#include <algorithm>
#include <memory>
#include <ostream>
#include <sstream>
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

// A member behind the overlay device (kDev), the host, the internet beyond
// its uplink and a container behind its bridge br-ctr; the internet and the
// container, non-members, route the network's subnet through the host.
class FourHosts {
protected:
    void make_hosts() {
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
        exec_ok(*client_, {"ip", "route", "add", "default", "via", "198.18.1.1"});
        exec_ok(*internet_, {"ip", "route", "add", "198.18.1.0/24", "via", "198.18.2.1"});
        exec_ok(*container_, {"ip", "route", "add", "198.18.1.0/24", "via", "198.18.3.1"});
    }

    std::optional<NetNs> client_, host_, internet_, container_;
};

class HostFirewall : public ::testing::TestWithParam<Case>, protected FourHosts {
protected:
    void SetUp() override {
        ROUTER_NEED_ROOT();
        ASSERT_NO_FATAL_FAILURE(make_hosts());
        exec_ok(*host_, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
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

// ---- the offer inside the host's own rules ---------------------------------
//
// The same hosts, with a container runtime's rules as they stand on real
// hosts: FORWARD policy DROP, its user chain DOCKER-USER jumped to from the
// top of FORWARD (where an administrator closes what the runtime opens), its
// bridge let out and answered. Or no firewall at all: policy ACCEPT.

namespace {

const std::string kSecondDev = "7e7e7e7e";

enum class Runtime { None, IptablesNft, IptablesLegacy };

std::string runtime_program(Runtime r) {
    return r == Runtime::IptablesLegacy ? "iptables-legacy" : "iptables-nft";
}

// The runtime's rules; with `admin_drop`, the administrator's rule in the
// user chain that keeps the overlay's device away from the containers.
void load_runtime(const NetNs& host, Runtime r, bool admin_drop) {
    if (r == Runtime::None)
        return;
    const std::string p = runtime_program(r);
    exec_ok(host, {p, "-w", "-P", "FORWARD", "DROP"});
    exec_ok(host, {p, "-w", "-N", "DOCKER-USER"});
    exec_ok(host, {p, "-w", "-I", "FORWARD", "-j", "DOCKER-USER"});
    exec_ok(host, {p, "-w", "-A", "FORWARD", "-i", "br-ctr", "-j", "ACCEPT"});
    exec_ok(host, {p, "-w", "-A", "FORWARD", "-o", "br-ctr", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED",
                   "-j", "ACCEPT"});
    if (admin_drop)
        exec_ok(host, {p, "-w", "-A", "DOCKER-USER", "-i", kDev, "-o", "br-ctr", "-j", "DROP"});
}

// A reload of the host's firewall: with nftables, the whole ruleset flushed
// (a stock nftables service; iptables-nft's tables go too); else, and for a
// legacy runtime, the whole filter table of the runtime's variant emptied,
// user chains and all. Then the runtime's own rules again.
void reload(const NetNs& host, Runtime r, bool whole_ruleset) {
    if (whole_ruleset)
        exec_ok(host, {"nft", "flush", "ruleset"});
    if (!whole_ruleset || r == Runtime::IptablesLegacy) {
        const std::string p = runtime_program(r);
        exec_ok(host, {p, "-w", "-t", "filter", "-F"});
        exec_ok(host, {p, "-w", "-t", "filter", "-X"});
    }
    load_runtime(host, r, false);
}

// Every trace of ours: nftables (iptables-nft's tables included) and, where
// its tables are loaded, legacy iptables.
std::string ours_left(const NetNs& host) {
    std::string found;
    const std::string ruleset = exec_ok(host, {"nft", "list", "ruleset"});
    const std::string legacy = host.exec({"iptables-legacy-save"}).output;
    for (const auto& [where, text] : {std::pair{"nftables", ruleset}, std::pair{"iptables-legacy", legacy}}) {
        for (const char* needle : {"tarnwick", "tw-", "0xa9223374", "0xb9223374"}) {
            if (text.find(needle) != std::string::npos)
                found += std::string(where) + " holds " + needle + "\n";
        }
    }
    return found.empty() ? found : found + ruleset + legacy;
}

// Every rule text of the host's tables that names `dev`.
std::string rules_naming(const NetNs& host, const std::string& dev) {
    std::string out;
    for (const std::string& text :
         {exec_ok(host, {"nft", "list", "ruleset"}), host.exec({"iptables-legacy-save"}).output}) {
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(pos, end - pos);
            if (line.find(dev) != std::string::npos)
                out += line + "\n";
            pos = end + 1;
        }
    }
    return out;
}

struct OfferCase {
    const char* name;
    std::uint8_t selector;
    std::string iptables;  // the iptables backend's program
    Runtime runtime;
};

void PrintTo(const OfferCase& c, std::ostream* os) {
    *os << c.name;
}

class Offer : public ::testing::TestWithParam<OfferCase>, protected FourHosts {
protected:
    void SetUp() override {
        ROUTER_NEED_ROOT();
        ASSERT_NO_FATAL_FAILURE(make_hosts());
        const OfferCase& p = GetParam();
        auto nf = router::new_netfilter(p.selector, {.iptables = p.iptables});
        ASSERT_TRUE(nf);
        nf_ = std::move(*nf);
    }

    // Operations of the one backend object, as the daemon keeps it.
    template <class F>
    void on_host(F f) {
        router::Netfilter* nf = nf_.get();
        auto r = inside(*host_, [nf, f] { return f(*nf); });
        ASSERT_TRUE(r) << r.error().to_string();
    }
    void start() {
        on_host([](router::Netfilter& nf) {
            if (auto r = nf.remove_all(); !r)
                return r;
            return nf.init();
        });
    }
    void connect(const std::string& dev = kDev) {
        on_host([dev](router::Netfilter& nf) { return nf.setup(dev); });
    }
    // The offer turns forwarding on, as the daemon does after the rules.
    void offer(bool on = true) {
        on_host([on](router::Netfilter& nf) { return on ? nf.enable_forwarding() : nf.disable_forwarding(); });
        if (on)
            exec_ok(*host_, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
    }

    bool reaches(const NetNs& from, const std::string& to, bool expected) {
        return ping(from, to, expected ? 3 : 1);
    }

    std::unique_ptr<router::Netfilter> nf_;
};

// An administrator's DROP in the runtime's user chain still drops the
// overlay's traffic to the containers while the host offers an exit node; the
// internet through the host still works.
TEST_P(Offer, TheHostsOwnRulesDecideBeforeTheOffersAcceptance) {
    load_runtime(*host_, GetParam().runtime, true);
    start();
    connect();
    offer();
    EXPECT_TRUE(reaches(*client_, kInternet, true));
    EXPECT_FALSE(reaches(*client_, kContainer, false));
    const std::string counters =
        exec_ok(*host_, {runtime_program(GetParam().runtime), "-w", "-L", "DOCKER-USER", "-n", "-v", "-x"});
    EXPECT_EQ(counters.find(" 0 DROP"), std::string::npos) << counters;

    // An earlier version's jump at the top of FORWARD is moved to the end.
    const std::string p = runtime_program(GetParam().runtime);
    exec_ok(*host_, {p, "-w", "-I", "FORWARD", "-j", "tw-forward-accept"});
    offer();
    EXPECT_FALSE(reaches(*client_, kContainer, false)) << "after an upgrade";
    std::vector<std::string> forward;
    std::istringstream listed(exec_ok(*host_, {p, "-w", "-S", "FORWARD"}));
    for (std::string line; std::getline(listed, line);)
        forward.push_back(line);
    ASSERT_FALSE(forward.empty());
    EXPECT_EQ(forward.back(), "-A FORWARD -j tw-forward-accept");
    EXPECT_EQ(std::count(forward.begin(), forward.end(), forward.back()), 1);
}

// Forwarding turned on for the offer makes no router into the network: a
// non-member on the host's uplink that routes the network's subnet through
// the host reaches no member, beside a FORWARD DROP and on a host that filters
// nothing (nor does one on the bridge where no rule of the host's lets it
// out); members' traffic and its replies pass.
TEST_P(Offer, NoStrangerIsRoutedIntoTheNetwork) {
    for (Runtime runtime : {GetParam().runtime, Runtime::None}) {
        SCOPED_TRACE(runtime == Runtime::None ? "policy accept" : "runtime's policy drop");
        if (runtime == Runtime::None) {
            exec_ok(*host_, {"nft", "flush", "ruleset"});
            if (GetParam().runtime == Runtime::IptablesLegacy) {
                exec_ok(*host_, {"iptables-legacy", "-w", "-F"});
                exec_ok(*host_, {"iptables-legacy", "-w", "-X"});
                exec_ok(*host_, {"iptables-legacy", "-w", "-P", "FORWARD", "ACCEPT"});
            }
        } else {
            load_runtime(*host_, runtime, false);
        }
        start();
        connect();
        offer();
        EXPECT_TRUE(reaches(*client_, kInternet, true));
        EXPECT_FALSE(reaches(*internet_, "198.18.1.2", false)) << "from the uplink";
        if (runtime == Runtime::None) {
            EXPECT_FALSE(reaches(*container_, "198.18.1.2", false)) << "from the bridge";
        }
    }
}

// The host's own containers keep the way to the members that the runtime's
// rules give them (let out of their bridge, masqueraded on any other
// interface) while the host offers: the offer closes only what it opened.
TEST_P(Offer, TheHostsOwnContainersStillReachTheMembers) {
    load_runtime(*host_, GetParam().runtime, false);
    exec_ok(*host_, {runtime_program(GetParam().runtime), "-w", "-t", "nat", "-A", "POSTROUTING", "-s", "198.18.3.0/24",
                     "!", "-o", "br-ctr", "-j", "MASQUERADE"});
    start();
    connect();
    offer();
    EXPECT_TRUE(reaches(*container_, "198.18.1.2", true));
    EXPECT_TRUE(reaches(*client_, kInternet, true));
    EXPECT_FALSE(reaches(*internet_, "198.18.1.2", false)) << "a stranger on the uplink";
}

// A reload of the host's firewall takes our table or jumps; turning the offer
// off and on carries the members' traffic again (the backend put back the
// marks of the devices it set up, and says that they were gone).
TEST_P(Offer, OffAndOnAfterAReloadCarriesAgain) {
    const bool nft = GetParam().selector == router::kSelectNftables;
    load_runtime(*host_, GetParam().runtime, false);
    start();
    connect();
    offer();
    ASSERT_TRUE(reaches(*client_, kInternet, true));
    reload(*host_, GetParam().runtime, nft);
    {
        const logger::Capture capture(logger::Level::Warn);
        offer(false);
        offer();
        // Unless the reload was of the variant the backend does not use.
        if (nft || GetParam().iptables.ends_with(runtime_program(GetParam().runtime))) {
            EXPECT_TRUE(capture.contains("forwarding rules of ours were gone"));
            EXPECT_TRUE(capture.contains(kDev));
        }
    }
    EXPECT_TRUE(reaches(*client_, kInternet, true));
    EXPECT_FALSE(reaches(*internet_, "198.18.1.2", false));
}

// A disconnect while offering takes that device's acceptance, marking and
// drop away; the other network's stay.
TEST_P(Offer, ReleasingOneOfTwoDevicesLeavesNothingOfItsOwn) {
    load_runtime(*host_, GetParam().runtime, false);
    start();
    connect();
    connect(kSecondDev);
    offer();
    on_host([](router::Netfilter& nf) { return nf.release(kSecondDev); });
    EXPECT_EQ(rules_naming(*host_, kSecondDev), "");
    const std::string kept = rules_naming(*host_, kDev);
    EXPECT_NE(kept.find("accept"), std::string::npos) << kept;
    EXPECT_TRUE(reaches(*client_, kInternet, true));
}

const OfferCase kOfferCases[] = {
    {"NftBesideIptablesNft", router::kSelectNftables, "/usr/sbin/iptables", Runtime::IptablesNft},
    {"NftBesideIptablesLegacy", router::kSelectNftables, "/usr/sbin/iptables", Runtime::IptablesLegacy},
    {"IptablesNft", router::kSelectIptables, "/usr/sbin/iptables-nft", Runtime::IptablesNft},
    {"IptablesLegacy", router::kSelectIptables, "/usr/sbin/iptables-legacy", Runtime::IptablesLegacy},
    // The runtime in the variant the backend does not use.
    {"IptablesNftBesideIptablesLegacy", router::kSelectIptables, "/usr/sbin/iptables-nft", Runtime::IptablesLegacy},
};

INSTANTIATE_TEST_SUITE_P(Hosts, Offer, ::testing::ValuesIn(kOfferCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A run killed on one backend or iptables variant leaves its rules; the start
// on another removes them all, whichever it picks.
TEST(KilledRun, TheStartOnAnotherBackendOrVariantLeavesNothingOfOurs) {
    ROUTER_NEED_ROOT();
    struct Case {
        const char* name;
        std::uint8_t killed;
        std::string killed_iptables;
        std::uint8_t start;
        std::string start_iptables;
    };
    const Case cases[] = {
        {"iptables-legacy, then nftables", router::kSelectIptables, "/usr/sbin/iptables-legacy",
         router::kSelectNftables, "/usr/sbin/iptables-nft"},
        {"iptables-nft, then nftables", router::kSelectIptables, "/usr/sbin/iptables-nft", router::kSelectNftables,
         "/usr/sbin/iptables-nft"},
        {"nftables, then iptables-legacy", router::kSelectNftables, "/usr/sbin/iptables-nft", router::kSelectIptables,
         "/usr/sbin/iptables-legacy"},
        {"iptables-legacy, then iptables-nft", router::kSelectIptables, "/usr/sbin/iptables-legacy",
         router::kSelectIptables, "/usr/sbin/iptables-nft"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = NetNs::create();
        ASSERT_TRUE(host) << host.error();
        // The host uses both variants (a runtime's legacy FORWARD, an
        // iptables-nft one), so the killed run's acceptance is in both.
        load_runtime(*host, Runtime::IptablesNft, false);
        load_runtime(*host, Runtime::IptablesLegacy, false);
        auto run = inside(*host, [&c] {
            auto nf = router::new_netfilter(c.killed, {.iptables = c.killed_iptables});
            if (!nf)
                return std::expected<void, router::NetfilterError>(std::unexpected(nf.error()));
            for (auto step : {+[](router::Netfilter& n) { return n.init(); },
                              +[](router::Netfilter& n) { return n.setup(kDev); },
                              +[](router::Netfilter& n) { return n.enable_forwarding(); },
                              +[](router::Netfilter& n) { return n.use_exit_node(kDev); }}) {
                if (auto r = step(**nf); !r)
                    return r;
            }
            return std::expected<void, router::NetfilterError>{};
        });
        ASSERT_TRUE(run) << run.error().to_string();
        ASSERT_NE(ours_left(*host), "");
        auto removed = inside(*host, [&c] {
            auto nf = router::new_netfilter(c.start, {.iptables = c.start_iptables});
            if (!nf)
                return std::expected<void, router::NetfilterError>(std::unexpected(nf.error()));
            return (*nf)->remove_all();
        });
        ASSERT_TRUE(removed) << removed.error().to_string();
        EXPECT_EQ(ours_left(*host), "");
    }
}

}  // namespace
