// The nftables backend with the real `nft`, each test in a namespace of its own.

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns_support.hpp"
#include "tarnwick_desktop/router/nft.hpp"

namespace router = tarnwick_desktop::router;
using namespace router_test;

namespace {

using Lines = std::vector<std::string>;

// The backend keeps one table per family, so the checks below run over both. The order counts in
// the init test: its expected chains are built ip first and compared as an array with nft's
// listing.
constexpr std::array<const char*, 2> kFamilies = {"ip", "ip6"};

// Builds the rule as nft -j lists it, where marks are decimal: 2837590900 is 0xa9223374, the mark
// the iptables backend sets for the same purpose. The rule sets the mark on what arrives from the
// device and decides nothing, so packets go on to the rules below it.
json device_mark(const std::string& dev) {
    return json::parse(R"([{"match":{"op":"==","left":{"meta":{"key":"iifname"}},"right":")" + dev +
                       R"("}},{"mangle":{"key":{"meta":{"key":"mark"}},"value":2837590900}}])");
}
// Drops what opens a new connection into the device unless it carries the device mark. Traffic
// from one connected device to another has that mark and passes, and so do replies, whose state is
// not new.
json new_into(const std::string& dev) {
    return json::parse(R"([{"match":{"op":"==","left":{"meta":{"key":"oifname"}},"right":")" + dev +
                       R"("}},{"match":{"op":"!=","left":{"meta":{"key":"mark"}},"right":2837590900}},
                           {"match":{"op":"in","left":{"ct":{"key":"state"}},"right":"new"}},{"drop":null}])");
}
// Tests the mark and not an interface, so one rule serves every device. It works only below the
// device_mark rules, which set the mark earlier in the same chain.
const json kAcceptMarked = json::parse(R"([{"match":{"op":"==","left":{"meta":{"key":"mark"}},"right":2837590900}},
                                           {"accept":null}])");
// The mark set in the forward chain stays on the packet until postrouting, so this rewrites the
// source only of traffic that came in through a device.
const json kMasqueradeMarked = json::parse(R"([{"match":{"op":"==","left":{"meta":{"key":"mark"}},"right":2837590900}},
                                               {"masquerade":null}])");
// With no match before the statement, unmarked packets are masqueraded too.
const json kMasqueradeAll = json::parse(R"([{"masquerade":null}])");
// The exit-node rules of chain "mangle-prerouting" for device `dev`, in order.
std::vector<json> exit_node_marks(const std::string& dev) {
    // This and the next fragment are bare JSON objects; the rules below supply the brackets and
    // commas around them, so a changed splice must keep the array well formed.
    const std::string other = R"({"match":{"op":"!=","left":{"meta":{"key":"iifname"}},"right":")" + dev + R"("}})";
    const std::string local =
        R"({"match":{"op":"==","left":{"fib":{"result":"type","flags":["daddr"]}},"right":"local"}})";
    // The order matters: the first three rules write the connection mark, the fourth copies it to
    // the packet, the fifth catches local packets still unmarked. Take an unmarked first packet
    // from another interface to a local address: rule two sets the connection mark to 3106026356
    // (0xb9223374), rule four copies that to the packet, and rule five no longer finds 0. With the
    // copy placed first, that packet would not get its mark from the connection.
    return {
        json::parse(R"([{"match":{"op":"==","left":{"meta":{"key":"iifname"}},"right":")" + dev +
                    R"("}},{"match":{"op":"in","left":{"ct":{"key":"state"}},"right":"new"}},)" + local +
                    R"(,{"mangle":{"key":{"ct":{"key":"mark"}},"value":2837590900}}])"),
        json::parse("[" + other + R"(,{"match":{"op":"==","left":{"ct":{"key":"direction"}},"right":"original"}},)" +
                    local + R"(,{"mangle":{"key":{"ct":{"key":"mark"}},"value":3106026356}}])"),
        json::parse("[" + other + R"(,{"match":{"op":"==","left":{"ct":{"key":"direction"}},"right":"reply"}},
                                         {"match":{"op":"in","left":{"ct":{"key":"status"}},"right":"dnat"}},
                                         {"mangle":{"key":{"ct":{"key":"mark"}},"value":3106026356}}])"),
        json::parse("[" + other + R"(,{"match":{"op":"==","left":{"ct":{"key":"mark"}},"right":3106026356}},
                                         {"mangle":{"key":{"meta":{"key":"mark"}},"value":{"ct":{"key":"mark"}}}}])"),
        json::parse("[" + other + R"(,{"match":{"op":"==","left":{"meta":{"key":"mark"}},"right":0}},)" + local +
                    R"(,{"mangle":{"key":{"meta":{"key":"mark"}},"value":3106026356}}])")};
}
// Covers replies on connections that have no mark yet, such as those opened before the exit node
// was in use. It must stand before kExitNodeRestore, which then copies the fresh connection mark
// to the same packet. Packets marked 38200 (0x9538) are left out of both rules.
const json kExitNodeMarkEarlierReply =
    json::parse(R"([{"match":{"op":"!=","left":{"meta":{"key":"mark"}},"right":38200}},
                   {"match":{"op":"==","left":{"ct":{"key":"direction"}},"right":"reply"}},
                   {"match":{"op":"==","left":{"ct":{"key":"mark"}},"right":0}},
                   {"mangle":{"key":{"ct":{"key":"mark"}},"value":3106026356}}])");
// Acts on the packet mark in a chain of type route, where a changed mark makes the kernel look up
// the route again. In a filter chain the mark would come too late to change the way out.
const json kExitNodeRestore = json::parse(R"([{"match":{"op":"!=","left":{"meta":{"key":"mark"}},"right":38200}},
                                              {"match":{"op":"==","left":{"ct":{"key":"mark"}},"right":3106026356}},
                                              {"mangle":{"key":{"meta":{"key":"mark"}},"value":{"ct":{"key":"mark"}}}}])");

// The statements (and comments) of a chain, for both families alike.
void expect_chain(const NetNs& ns, const std::string& chain, const std::vector<json>& exprs,
                  const std::vector<json>& comments = {}) {
    for (auto family : kFamilies) {
        // Both families run the same checks, so the trace tells which one failed.
        SCOPED_TRACE(std::string(family) + " " + chain);
        // A chain that does not exist also gives an empty list, so expecting no rules does not
        // prove that the chain is there, or that it is gone.
        auto rules = nft_rules(ns, family, chain);
        std::vector<json> got, got_comments;
        for (const auto& r : rules) {
            got.push_back(r["expr"]);
            got_comments.push_back(r["comment"]);
        }
        // Compares whole arrays, so a missing, extra or misplaced rule fails as well as a wrong
        // one.
        EXPECT_EQ(json(got), json(exprs));
        // Without a list of comments they are not checked at all. In a given list, nullptr stands
        // for a rule without a comment, since nft_rules reports those as null.
        if (!comments.empty()) {
            EXPECT_EQ(json(got_comments), json(comments));
        }
    }
}

// Each test starts in a new namespace where init() has already run once, so its rules touch
// neither the host nor another test.
class NftNetns : public ::testing::Test {
protected:
    // Every call makes a new router::Nft, so no member carries over from one operation to the
    // next: a later step has to work from what the earlier ones left in the namespace, as after a
    // restart. The callable is copied into the lambda because it runs on another thread.
    template <class F>
    auto in(F f) {
        return inside(*ns_, [f] {
            router::Nft nft;
            return f(nft);
        });
    }

    // A skip or a failed assertion here also keeps the test body from running, so bodies may
    // dereference ns_ unchecked. The namespace has to be in place before in(), which uses it.
    void SetUp() override {
        ROUTER_NEED_ROOT();
        auto created = NetNs::create();
        ASSERT_TRUE(created) << created.error();
        ns_.emplace(std::move(*created));
        ROUTER_OK(in([](router::Nft& nft) { return nft.init(); }));
    }

    // Empty until SetUp, because creating a namespace can fail.
    std::optional<NetNs> ns_;
};

TEST_F(NftNetns, InitCreatesBothTablesWithTheFiveChainsAndChangesNothingTheSecondTime) {
    const json before = nft_ruleset(*ns_);
    json chains = json::array();
    for (const auto& item : before["nftables"]) {
        // init() makes empty chains only, so any rule at this point is a failure.
        if (item.contains("rule"))
            ADD_FAILURE() << item.dump();
        if (!item.contains("chain"))
            continue;
        json c = item["chain"];
        // The handle is a number the kernel assigns, so it cannot be part of a fixed expectation.
        c.erase("handle");
        chains.push_back(c);
    }
    // Five chains in each of two families give ten entries, in creation order. On one hook the
    // lower priority runs first: mangle-prerouting at -150 sees a packet before prerouting at -99
    // can rewrite its destination. Policy accept lets through whatever no rule decides.
    json expected = json::array();
    for (auto family : kFamilies) {
        for (auto [name, type, hook, prio] :
             {std::tuple{"forward", "filter", "forward", 0}, std::tuple{"prerouting", "nat", "prerouting", -99},
              std::tuple{"postrouting", "nat", "postrouting", 99},
              std::tuple{"mangle-prerouting", "filter", "prerouting", -150},
              std::tuple{"mangle-output", "route", "output", -150}}) {
            expected.push_back({{"family", family},
                                {"table", "tarnwick"},
                                {"name", name},
                                {"type", type},
                                {"hook", hook},
                                {"prio", prio},
                                {"policy", "accept"}});
        }
    }
    EXPECT_EQ(chains, expected);
    ROUTER_OK(in([](router::Nft& nft) { return nft.init(); }));
    // Here the handles stay in the comparison, so tables or chains deleted and made again would
    // show even if they looked the same.
    EXPECT_EQ(nft_ruleset(*ns_), before);
}

TEST_F(NftNetns, DevicesAndForwardingModesThroughEveryTransition) {
    const std::string a = "0a1b2c3d", b = "7e7e7e7e";
    // Setting up the same device twice (a reconnect) leaves one rule; a second
    // device goes on top.
    ROUTER_OK(in([a](router::Nft& nft) { return nft.setup(a); }));
    ROUTER_OK(in([a](router::Nft& nft) { return nft.setup(a); }));
    expect_chain(*ns_, "forward", {device_mark(a)});
    ROUTER_OK(in([b](router::Nft& nft) { return nft.setup(b); }));
    expect_chain(*ns_, "forward", {device_mark(b), device_mark(a)});

    // NAT mode twice: one drop of new connections into each device, one
    // accept rule at the end, one masquerade rule.
    for (int i = 0; i < 2; ++i)
        ROUTER_OK(in([](router::Nft& nft) { return nft.enable_forwarding(); }));
    // The marks stand above the rules that read them. A new connection from a to b is marked by
    // device_mark(a), passes new_into(b) because of the mark and is accepted at the end; an
    // unmarked one from elsewhere into b is dropped.
    expect_chain(*ns_, "forward", {device_mark(b), device_mark(a), new_into(a), new_into(b), kAcceptMarked},
                 {nullptr, nullptr, nullptr, nullptr, "default accept"});
    expect_chain(*ns_, "postrouting", {kMasqueradeMarked}, {"default masquerade"});

    // Layer-3 routing: accepted, never masqueraded, nothing dropped (the
    // advertised subnets reach the network); and back.
    ROUTER_OK(in([](router::Nft& nft) { return nft.enable_routing(); }));
    expect_chain(*ns_, "forward", {device_mark(b), device_mark(a), kAcceptMarked});
    expect_chain(*ns_, "postrouting", {});
    ROUTER_OK(in([](router::Nft& nft) { return nft.enable_forwarding(); }));
    expect_chain(*ns_, "postrouting", {kMasqueradeMarked});

    // A device connected while NAT mode is on gets its drop at once.
    const std::string c = "5c5c5c5c";
    ROUTER_OK(in([c](router::Nft& nft) { return nft.setup(c); }));
    // The drop for c lands below the accept rule and still works: that rule takes only marked
    // packets, which new_into never drops.
    expect_chain(*ns_, "forward",
                 {device_mark(c), device_mark(b), device_mark(a), new_into(a), new_into(b), kAcceptMarked,
                  new_into(c)});
    // Takes the marking rule and the drop together. The checks below find neither for c, even
    // after forwarding is turned on again.
    ROUTER_OK(in([c](router::Nft& nft) { return nft.release(c); }));

    // Off keeps the connected devices' marking rules, so forwarding turned on
    // again works for them without a new setup.
    ROUTER_OK(in([](router::Nft& nft) { return nft.disable_forwarding(); }));
    expect_chain(*ns_, "forward", {device_mark(b), device_mark(a)});
    expect_chain(*ns_, "postrouting", {});
    // Turning off what is already off must succeed.
    ROUTER_OK(in([](router::Nft& nft) { return nft.disable_forwarding(); }));
    ROUTER_OK(in([](router::Nft& nft) { return nft.enable_forwarding(); }));
    expect_chain(*ns_, "forward", {device_mark(b), device_mark(a), new_into(a), new_into(b), kAcceptMarked});
    expect_chain(*ns_, "postrouting", {kMasqueradeMarked});
}

// Where the host has an iptables FORWARD (a container runtime's), the drops of
// NAT mode stand at the end of our acceptance there, after the host's own
// rules, and none in our forward chain: what the host's rules accept (its
// containers' way to the members) still passes. A device connected later gets
// its drop there too; routing mode takes them away.
TEST_F(NftNetns, BesideAnIptablesForwardTheDropsStandAfterTheHostsRules) {
    const std::string a = "0a1b2c3d", c = "5c5c5c5c";
    // With this policy, device traffic passes the host's FORWARD only if a rule there accepts it.
    // Both host rules are in place before forwarding goes on, so the backend meets an existing
    // FORWARD chain.
    exec_ok(*ns_, {"iptables-nft", "-w", "-P", "FORWARD", "DROP"});
    exec_ok(*ns_, {"iptables-nft", "-w", "-A", "FORWARD", "-i", "br-ctr", "-j", "ACCEPT"});
    ROUTER_OK(in([a](router::Nft& nft) { return nft.setup(a); }));
    ROUTER_OK(in([](router::Nft& nft) { return nft.enable_forwarding(); }));
    // Connects c after NAT mode is on, to show that its acceptance goes above the existing rules
    // while its drop goes to the end.
    ROUTER_OK(in([c](router::Nft& nft) { return nft.setup(c); }));
    expect_chain(*ns_, "forward", {device_mark(c), device_mark(a), kAcceptMarked});
    const std::string accept = "-A tw-forward-accept -i ";
    const std::string replies = " -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT";
    // Acceptances are inserted, so c stands before a; drops are appended, so a stands before c. A
    // new connection from a to c therefore meets the acceptance of a before the drop for c, and
    // one from br-ctr is accepted by the host's rule before the jump is reached.
    const Lines nat_mode{"-P FORWARD DROP",
                         "-N tw-forward-accept",
                         "-A FORWARD -i br-ctr -j ACCEPT",
                         "-A FORWARD -j tw-forward-accept",
                         "-A tw-forward-accept -o " + c + replies,
                         accept + c + " -j ACCEPT",
                         "-A tw-forward-accept -o " + a + replies,
                         accept + a + " -j ACCEPT",
                         "-A tw-forward-accept -o " + a + " -j DROP",
                         "-A tw-forward-accept -o " + c + " -j DROP"};
    // Unlike iptables_rules, this keeps the policy line of FORWARD, which shows that the backend
    // leaves the host's policy alone. Lines of other chains are filtered out.
    const auto listed = [&] {
        Lines out;
        std::istringstream in(exec_ok(*ns_, {"iptables-nft", "-w", "-S"}));
        for (std::string line; std::getline(in, line);) {
            if (line.find("FORWARD") != std::string::npos || line.find("tw-forward-accept") != std::string::npos)
                out.push_back(line);
        }
        return out;
    };
    EXPECT_EQ(listed(), nat_mode);
    ROUTER_OK(in([](router::Nft& nft) { return nft.enable_routing(); }));
    // Cuts off the last two lines, the drops, so they must stay at the end of nat_mode.
    EXPECT_EQ(listed(), (Lines(nat_mode.begin(), nat_mode.end() - 2)));
}

TEST_F(NftNetns, ExitNodeMovesFromOneDeviceToAnotherAndGoesAway) {
    const std::string a = "0a1b2c3d", b = "7e7e7e7e";
    ROUTER_OK(in([a](router::Nft& nft) { return nft.use_exit_node(a); }));
    expect_chain(*ns_, "mangle-prerouting", exit_node_marks(a));
    ROUTER_OK(in([b](router::Nft& nft) { return nft.use_exit_node(b); }));
    ROUTER_OK(in([b](router::Nft& nft) { return nft.use_exit_node(b); }));
    expect_chain(*ns_, "mangle-prerouting", exit_node_marks(b));
    // These two rules name no device, so the move from a to b leaves them the same, and each is
    // there once.
    expect_chain(*ns_, "mangle-output", {kExitNodeMarkEarlierReply, kExitNodeRestore});
    // The chain and mark of earlier versions, on hook input, go too.
    for (auto family : kFamilies) {
        // Both commands go to nft as one argument, separated by the semicolon.
        exec_ok(*ns_,
                {"nft", std::string("add chain ") + family +
                            " tarnwick mangle-input { type filter hook input priority -200; }; add rule " + family +
                            " tarnwick mangle-input iifname != \"" + b + "\" ct state new ct mark set 0xB9223374"});
    }
    ROUTER_OK(in([](router::Nft& nft) { return nft.disable_exit_node(); }));
    expect_chain(*ns_, "mangle-prerouting", {});
    expect_chain(*ns_, "mangle-output", {});
    // Searches the text because expect_chain cannot tell an empty chain from a missing one.
    EXPECT_EQ(exec_ok(*ns_, {"nft", "list", "ruleset"}).find("mangle-input"), std::string::npos);
    ROUTER_OK(in([](router::Nft& nft) { return nft.disable_exit_node(); }));
}

TEST_F(NftNetns, PortForwardingSetListAndRemove) {
    using router::Protocol;
    using router::SocketAddr;
    // A failed listing is reported and then read as no ports, so the test goes on to its other
    // checks.
    auto list = [&](Protocol p) {
        auto r = in([p](router::Nft& nft) { return nft.list_port_forwarding(p); });
        EXPECT_TRUE(r) << r.error().to_string();
        return r.value_or(std::vector<std::uint16_t>{});
    };
    // nftables gives a rule a new handle when it is written again, so equal handles mean untouched
    // rules and different ones a rewrite.
    auto handles = [&] {
        std::vector<json> h;
        for (const auto& r : nft_rules(*ns_, "ip", "prerouting"))
            h.push_back(r["handle"]);
        return h;
    };
    EXPECT_TRUE(list(Protocol::Tcp).empty());

    // Masquerade-all replaces the masquerade-marked rule, under the same comment.
    ROUTER_OK(in([](router::Nft& nft) { return nft.enable_forwarding(); }));
    ROUTER_OK(in([](router::Nft& nft) { return nft.enable_port_forwarding(); }));
    expect_chain(*ns_, "postrouting", {kMasqueradeAll}, {"default masquerade"});
    expect_chain(*ns_, "forward", {kAcceptMarked}, {"default accept"});

    const auto t1 = SocketAddr(boost::asio::ip::make_address("198.18.0.2"), 80);
    const auto t2 = SocketAddr(boost::asio::ip::make_address("198.18.0.3"), 81);
    const auto t6 = SocketAddr(boost::asio::ip::make_address("2001:db8::1"), 80);
    ROUTER_OK(in([=](router::Nft& nft) {
        const std::vector<SocketAddr> targets{t1, t2};
        return nft.set_port_forwarding(Protocol::Tcp, 8080, targets);
    }));
    ROUTER_OK(in([=](router::Nft& nft) {
        const std::vector<SocketAddr> targets{t1};
        return nft.set_port_forwarding(Protocol::Udp, 5353, targets);
    }));
    EXPECT_EQ(list(Protocol::Tcp), std::vector<std::uint16_t>{8080});
    EXPECT_EQ(list(Protocol::Udp), std::vector<std::uint16_t>{5353});
    EXPECT_TRUE(nft_rules(*ns_, "ip6", "prerouting").empty());
    const auto first = handles();
    // Stops the test here, since the next line indexes the list.
    ASSERT_EQ(first.size(), 2u);
    // The TCP rule was written first, so it is at index 0. Its second expression is the dnat
    // statement, whose map leads from a number to an address and port: two targets give the keys 0
    // and 1.
    const json rule = nft_rules(*ns_, "ip", "prerouting")[0]["expr"];
    EXPECT_EQ(rule[1]["dnat"]["addr"]["map"]["data"]["set"],
              json::parse(R"([[0,{"concat":["198.18.0.2",80]}],[1,{"concat":["198.18.0.3",81]}]])"))
        << rule.dump();

    // The same targets in another order change nothing.
    ROUTER_OK(in([=](router::Nft& nft) {
        const std::vector<SocketAddr> targets{t2, t1};
        return nft.set_port_forwarding(Protocol::Tcp, 8080, targets);
    }));
    EXPECT_EQ(handles(), first);

    // An IPv6 target is never written, so such a list is rewritten every time,
    // and only the IPv4 targets are mapped.
    for (int i = 0; i < 2; ++i) {
        // Taken anew in each pass: the first replaces the two-target rule, and the second asks for
        // the same list again and must still change the handles.
        const auto before = handles();
        ROUTER_OK(in([=](router::Nft& nft) {
            const std::vector<SocketAddr> targets{t1, t6};
            return nft.set_port_forwarding(Protocol::Tcp, 8080, targets);
        }));
        EXPECT_NE(handles(), before);
    }
    EXPECT_EQ(list(Protocol::Tcp), std::vector<std::uint16_t>{8080});
    // The rewritten TCP rule now stands after the UDP one, hence back() and not index 0.
    const auto tcp_rule = nft_rules(*ns_, "ip", "prerouting").back()["expr"];
    EXPECT_EQ(tcp_rule[1]["dnat"]["addr"]["map"]["data"]["set"], json::parse(R"([[0,{"concat":["198.18.0.2",80]}]])"));

    ROUTER_OK(in([](router::Nft& nft) { return nft.remove_port_forwarding(Protocol::Tcp, 8080); }));
    EXPECT_TRUE(list(Protocol::Tcp).empty());
    EXPECT_EQ(list(Protocol::Udp), std::vector<std::uint16_t>{5353});

    // No IPv4 target: whatever nft says about an empty map is the answer, and
    // nothing is left half written.
    auto none = in([=](router::Nft& nft) {
        const std::vector<SocketAddr> targets{t6};
        return nft.set_port_forwarding(Protocol::Tcp, 9090, targets);
    });
    // Success and failure are both accepted; only the wording of a failure is fixed.
    if (!none) {
        EXPECT_EQ(none.error().to_string(), "nft: \"nft\" did not return successfully while applying ruleset");
    }
    // Holds for either outcome: the attempt on port 9090 must not disturb the rule already there.
    EXPECT_EQ(list(Protocol::Udp), std::vector<std::uint16_t>{5353});
}

}  // namespace

namespace {

TEST_F(NftNetns, RemoveAllTakesOurTablesAndLeavesOthers) {
    // A table of another owner, in a family the backend does not use, which has to survive both
    // removals.
    exec_ok(*ns_, {"nft", "add", "table", "inet", "someone-else"});
    ROUTER_OK(in([](router::Nft& nft) { return nft.setup("0a1b2c3d"); }));
    ROUTER_OK(in([](router::Nft& nft) { return nft.enable_forwarding(); }));
    ROUTER_OK(in([](router::Nft& nft) { return nft.use_exit_node("0a1b2c3d"); }));
    // Twice: the second finds nothing of ours and succeeds.
    for (int i = 0; i < 2; ++i)
        ROUTER_OK(in([](router::Nft& nft) { return nft.remove_all(); }));
    json tables = json::array();
    // Kept in a variable because the loop runs over a part of it; a temporary would be destroyed
    // before the first pass.
    const json ruleset = nft_ruleset(*ns_);
    for (const auto& item : ruleset["nftables"])
        if (item.contains("table"))
            tables.push_back(item["table"]["name"]);
    // Table names are collected from all families, so a table left in ip or ip6 would show up
    // here.
    EXPECT_EQ(tables, json::array({"someone-else"}));
}

}  // namespace
