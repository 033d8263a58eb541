// The iptables backend with the real `iptables`, each test in a namespace of its own.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_programs.hpp"
#include "netns_support.hpp"
#include "tarnwick_desktop/router/iptables.hpp"

namespace router = tarnwick_desktop::router;
using namespace router_test;
using Lines = std::vector<std::string>;

namespace {

const std::string kJump = "-A FORWARD -j tw-forward";
const std::string kAcceptJump = "-A FORWARD -j tw-forward-accept";
const std::string kMasquerade = "-A tw-postrouting -m mark --mark 0xa9223374 -j MASQUERADE";
const std::string kPostJump = "-A POSTROUTING -j tw-postrouting";

std::string device_mark(const std::string& dev) {
    return "-A tw-forward -i " + dev + " -j MARK --set-xmark 0xa9223374/0xffffffff";
}
// The exit-node rules of mangle PREROUTING for device `dev`, in order.
Lines exit_node_marks(const std::string& dev) {
    return {"-A PREROUTING -i " + dev +
                " -m conntrack --ctstate NEW -m addrtype --dst-type LOCAL -j CONNMARK --set-xmark "
                "0xa9223374/0xffffffff",
            "-A PREROUTING ! -i " + dev +
                " -m conntrack --ctdir ORIGINAL -m addrtype --dst-type LOCAL -j CONNMARK --set-xmark "
                "0xb9223374/0xffffffff",
            "-A PREROUTING ! -i " + dev +
                " -m conntrack --ctstate DNAT --ctdir REPLY -j CONNMARK --set-xmark 0xb9223374/0xffffffff",
            "-A PREROUTING ! -i " + dev +
                " -m connmark --mark 0xb9223374 -j CONNMARK --restore-mark --nfmask 0xffffffff --ctmask 0xffffffff",
            "-A PREROUTING ! -i " + dev +
                " -m mark --mark 0x0 -m addrtype --dst-type LOCAL -j MARK --set-xmark 0xb9223374/0xffffffff"};
}
// An earlier version's drop of new connections into the device, at the top
// of FORWARD.
std::vector<std::string> earlier_drop(const std::string& dev) {
    return {"iptables", "-w",         "-A", "tw-forward", "-o",        dev,   "-m", "mark", "!",
            "--mark",   "0xa9223374", "-m", "conntrack",  "--ctstate", "NEW", "-j", "DROP"};
}
// The device's drop in NAT mode, after every device's acceptance.
std::string dropped(const std::string& dev) {
    return "-A tw-forward-accept -o " + dev + " -j DROP";
}
// The device's acceptance, which runs after the host's own FORWARD rules
// (inserted: it stands before the drops).
Lines accepted(const std::string& dev) {
    return {"-A tw-forward-accept -o " + dev + " -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
            "-A tw-forward-accept -i " + dev + " -j ACCEPT"};
}
const std::string kMarkEarlierReply =
    "-A OUTPUT -m mark ! --mark 0x9538 -m conntrack --ctdir REPLY -m connmark --mark 0x0 -j CONNMARK --set-xmark "
    "0xb9223374/0xffffffff";
const std::string kRestore =
    "-A OUTPUT -m mark ! --mark 0x9538 -m connmark --mark 0xb9223374 -j CONNMARK --restore-mark --nfmask 0xffffffff "
    "--ctmask 0xffffffff";

class IptablesNetns : public ::testing::Test {
protected:
    template <class F>
    auto in(F f) {
        return inside(*ns_, [f] {
            router::Iptables ipt;
            return f(ipt);
        });
    }

    void SetUp() override {
        ROUTER_NEED_ROOT();
        auto created = NetNs::create();
        ASSERT_TRUE(created) << created.error();
        ns_.emplace(std::move(*created));
        ROUTER_OK(in([](router::Iptables& ipt) { return ipt.init(); }));
    }

    Lines filter() { return iptables_rules(*ns_, "filter"); }
    Lines nat() { return iptables_rules(*ns_, "nat"); }

    std::optional<NetNs> ns_;
};

// No acceptance before forwarding is on: the host's FORWARD policy decides.
TEST_F(IptablesNetns, InitMakesTheChainsAndRulesOnceAndChangesNothingTheSecondTime) {
    EXPECT_EQ(filter(), (Lines{"-N tw-forward", kJump}));
    EXPECT_EQ(nat(), (Lines{"-N tw-postrouting", "-N tw-prerouting"}));
    EXPECT_TRUE(iptables_rules(*ns_, "mangle").empty());
    ROUTER_OK(in([](router::Iptables& ipt) { return ipt.init(); }));
    EXPECT_EQ(filter(), (Lines{"-N tw-forward", kJump}));
    EXPECT_EQ(nat(), (Lines{"-N tw-postrouting", "-N tw-prerouting"}));
}

TEST_F(IptablesNetns, DevicesAndForwardingModesThroughEveryTransition) {
    const std::string a = "0a1b2c3d", b = "7e7e7e7e";
    // Off when nothing was on: only the checks run.
    ROUTER_OK(in([](router::Iptables& ipt) { return ipt.disable_forwarding(); }));
    EXPECT_EQ(filter(), (Lines{"-N tw-forward", kJump}));

    ROUTER_OK(in([a](router::Iptables& ipt) { return ipt.setup(a); }));
    ROUTER_OK(in([a](router::Iptables& ipt) { return ipt.setup(a); }));
    ROUTER_OK(in([b](router::Iptables& ipt) { return ipt.setup(b); }));
    const Lines marked{"-N tw-forward", kJump, device_mark(b), device_mark(a)};
    EXPECT_EQ(filter(), marked);

    // Routing: the acceptance at the end of FORWARD, after the host's own
    // rules; tw-forward itself accepts nothing.
    ROUTER_OK(in([](router::Iptables& ipt) { return ipt.enable_routing(); }));
    Lines routing{"-N tw-forward", "-N tw-forward-accept", kJump, kAcceptJump, device_mark(b), device_mark(a)};
    for (const auto& dev : {b, a})
        for (auto& line : accepted(dev))
            routing.push_back(line);
    EXPECT_EQ(filter(), routing);
    EXPECT_EQ(nat(), (Lines{"-N tw-postrouting", "-N tw-prerouting"}));

    // NAT mode adds the drops of what else goes into the devices, after every
    // acceptance, where the host's own rules ended; an earlier version's drop
    // at the top of FORWARD (ahead of the host's rules) goes.
    exec_ok(*ns_, earlier_drop(a));
    for (int i = 0; i < 2; ++i)
        ROUTER_OK(in([](router::Iptables& ipt) { return ipt.enable_forwarding(); }));
    Lines nat_mode = routing;
    nat_mode.insert(nat_mode.end(), {dropped(a), dropped(b)});
    EXPECT_EQ(filter(), nat_mode);
    EXPECT_EQ(nat(), (Lines{"-N tw-postrouting", "-N tw-prerouting", kPostJump, kMasquerade}));

    ROUTER_OK(in([](router::Iptables& ipt) { return ipt.enable_routing(); }));
    EXPECT_EQ(filter(), routing);
    EXPECT_EQ(nat(), (Lines{"-N tw-postrouting", "-N tw-prerouting"}));

    // Off: the acceptance, the drops, the masquerade and its jump go; the
    // device rules, which accept nothing, stay.
    ROUTER_OK(in([](router::Iptables& ipt) { return ipt.enable_forwarding(); }));
    ROUTER_OK(in([](router::Iptables& ipt) { return ipt.disable_forwarding(); }));
    EXPECT_EQ(filter(), marked);
    EXPECT_EQ(nat(), (Lines{"-N tw-postrouting", "-N tw-prerouting"}));
}

TEST_F(IptablesNetns, ExitNodeMovesFromOneDeviceToAnotherAndGoesAway) {
    const std::string a = "0a1b2c3d", b = "7e7e7e7e";
    // A rule that is not ours stays whatever happens.
    exec_ok(*ns_, {"iptables", "-w", "-t", "mangle", "-A", "INPUT", "-i", "lo", "-j", "ACCEPT"});
    const std::string foreign = "-A INPUT -i lo -j ACCEPT";
    const auto with = [&](const std::string& dev) {
        Lines all = exit_node_marks(dev);
        all.push_back(foreign);
        all.push_back(kMarkEarlierReply);
        all.push_back(kRestore);
        return all;
    };
    ROUTER_OK(in([a](router::Iptables& ipt) { return ipt.use_exit_node(a); }));
    EXPECT_EQ(iptables_rules(*ns_, "mangle"), with(a));
    ROUTER_OK(in([b](router::Iptables& ipt) { return ipt.use_exit_node(b); }));
    ROUTER_OK(in([b](router::Iptables& ipt) { return ipt.use_exit_node(b); }));
    EXPECT_EQ(iptables_rules(*ns_, "mangle"), with(b));
    // The rules of earlier versions go too: the restore without the daemon's
    // own mark left out, and the mark of new connections in INPUT.
    exec_ok(*ns_, {"iptables", "-w", "-t", "mangle", "-A", "OUTPUT", "-m", "connmark", "--mark", "0xB9223374", "-j",
                   "CONNMARK", "--restore-mark"});
    exec_ok(*ns_, {"iptables", "-w", "-t", "mangle", "-I", "INPUT", "-m", "conntrack", "--ctstate", "NEW", "!", "-i", b,
                   "-j", "CONNMARK", "--set-mark", "0xB9223374"});
    ROUTER_OK(in([](router::Iptables& ipt) { return ipt.disable_exit_node(); }));
    EXPECT_EQ(iptables_rules(*ns_, "mangle"), (Lines{foreign}));
    ROUTER_OK(in([](router::Iptables& ipt) { return ipt.disable_exit_node(); }));
}

}  // namespace

namespace {

TEST_F(IptablesNetns, RemoveAllLeavesOnlyWhatIsNotOurs) {
    const std::string dev = "0a1b2c3d";
    exec_ok(*ns_, {"iptables", "-w", "-t", "filter", "-A", "FORWARD", "-i", "lo", "-j", "ACCEPT"});
    ROUTER_OK(in([dev](router::Iptables& ipt) { return ipt.setup(dev); }));
    ROUTER_OK(in([](router::Iptables& ipt) { return ipt.enable_forwarding(); }));
    ROUTER_OK(in([dev](router::Iptables& ipt) { return ipt.use_exit_node(dev); }));
    // Twice: the second finds nothing of ours and succeeds.
    for (int i = 0; i < 2; ++i)
        ROUTER_OK(in([](router::Iptables& ipt) { return ipt.remove_all(); }));
    EXPECT_EQ(filter(), (Lines{"-A FORWARD -i lo -j ACCEPT"}));
    EXPECT_TRUE(nat().empty());
    EXPECT_TRUE(iptables_rules(*ns_, "mangle").empty());
    // And the backend starts again from nothing.
    ROUTER_OK(in([](router::Iptables& ipt) { return ipt.init(); }));
    EXPECT_EQ(nat(), (Lines{"-N tw-postrouting", "-N tw-prerouting"}));
}

// A use that fails part of the way (iptables refuses one of the marks) fails
// and leaves none of its rules behind: half of them would mark the host's
// arrivals while no exit node is in use.
TEST_F(IptablesNetns, AUseThatFailsLeavesNoExitNodeRule) {
    FakeDir dir;
    const std::string refusing = dir.program(
        "iptables", "case \"$*\" in *\"-I PREROUTING\"*DNAT*) exit 4;; esac\nexec /usr/sbin/iptables \"$@\"");
    auto used = inside(*ns_, [refusing] {
        router::Iptables ipt(refusing);
        return ipt.use_exit_node("0a1b2c3d");
    });
    EXPECT_FALSE(used.has_value());
    EXPECT_EQ(iptables_rules(*ns_, "mangle"), Lines{});
}

}  // namespace
