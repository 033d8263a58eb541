#include "tarnwick_desktop/router/iptables.hpp"

#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "host_forward.hpp"
#include "reverse_path_check.hpp"
#include "logger/logger.hpp"
#include "tarnwick_desktop/router/nft.hpp"
#include "tarnwick_desktop/router/program.hpp"
#include "router_log.hpp"

namespace tarnwick_desktop::router {

namespace {

using iptables::Error;
using Kind = iptables::Error::Kind;
template <class T = void>
using Result = std::expected<T, Error>;
using Args = std::vector<std::string>;

constexpr std::string_view kForwardChain = "tw-forward";
constexpr std::string_view kPreroutingChain = "tw-prerouting";
constexpr std::string_view kPostroutingChain = "tw-postrouting";

// One rule: its table, its chain and the arguments that follow the chain name.
struct Spec {
    std::string_view table;
    std::string_view chain;
    Args args;
};

Spec forward_jump() {
    return {"filter", "FORWARD", {"-j", std::string(kForwardChain)}};
}
// The acceptance of earlier versions in tw-forward, ahead of the host's own
// FORWARD rules; it now lives in tw-forward-accept at the end of FORWARD, and
// forwarding turned on or off takes these away.
Spec accept_marked() {
    return {"filter", kForwardChain, {"-m", "mark", "--mark", "0xA9223374", "-j", "ACCEPT"}};
}
Spec device_mark(std::string_view dev) {
    return {"filter", kForwardChain, {"-i", std::string(dev), "-j", "MARK", "--set-mark", "0xA9223374"}};
}
// The drop of new connections into the device of earlier versions, at the top
// of FORWARD ahead of the host's own rules (it closed the way of the host's
// containers to the members); the drop now stands in tw-forward-accept, and
// every change of forwarding and every release takes this one away.
Spec new_into_device(std::string_view dev) {
    return {"filter",
            kForwardChain,
            {"-o", std::string(dev), "-m", "mark", "!", "--mark", "0xA9223374", "-m", "conntrack", "--ctstate", "NEW",
             "-j", "DROP"}};
}
Spec accept_return() {
    return {"filter", kForwardChain, {"-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", "ACCEPT"}};
}
Spec masquerade_marked() {
    return {"nat", kPostroutingChain, {"-m", "mark", "--mark", "0xA9223374", "-j", "MASQUERADE"}};
}
Spec postrouting_jump() {
    return {"nat", "POSTROUTING", {"-j", std::string(kPostroutingChain)}};
}
// The exit-node rules of mangle PREROUTING (after connection tracking, before
// destination NAT and before a reverse-path check at mangle + 10), for packets
// that do not come from the exit network's device; see the nftables backend.
// A connection opened toward one of the host's own addresses, in its original
// direction: also one opened before the exit node, and a container's published
// port before its destination NAT.
Spec exit_node_mark(std::string_view dev) {
    return {"mangle",
            "PREROUTING",
            {"!", "-i", std::string(dev), "-m", "conntrack", "--ctdir", "ORIGINAL", "-m", "addrtype", "--dst-type",
             "LOCAL", "-j", "CONNMARK", "--set-mark", "0xB9223374"}};
}
// A published port's connection that existed before the exit node, when its
// container speaks first after the switch.
Spec exit_node_mark_forwarded_reply(std::string_view dev) {
    return {"mangle",
            "PREROUTING",
            {"!", "-i", std::string(dev), "-m", "conntrack", "--ctstate", "DNAT", "--ctdir", "REPLY", "-j", "CONNMARK",
             "--set-mark", "0xB9223374"}};
}
// The connection's mark on its packets: a container's forwarded replies.
Spec exit_node_restore_inbound(std::string_view dev) {
    return {
        "mangle",
        "PREROUTING",
        {"!", "-i", std::string(dev), "-m", "connmark", "--mark", "0xB9223374", "-j", "CONNMARK", "--restore-mark"}};
}
// Whatever else arrives for the host's own addresses, for a reverse-path check
// that looks the source up with the packet's mark.
Spec exit_node_local_mark(std::string_view dev) {
    return {"mangle",
            "PREROUTING",
            {"!", "-i", std::string(dev), "-m", "mark", "--mark", "0", "-m", "addrtype", "--dst-type", "LOCAL", "-j",
             "MARK", "--set-mark", "0xB9223374"}};
}
// A connection opened toward the host through the exit network's device
// itself; see the nftables backend.
Spec exit_node_mark_from_exit_network(std::string_view dev) {
    return {"mangle",
            "PREROUTING",
            {"-i", std::string(dev), "-m", "conntrack", "--ctstate", "NEW", "-m", "addrtype", "--dst-type", "LOCAL",
             "-j", "CONNMARK", "--set-mark", "0xA9223374"}};
}
// A connection opened toward the host before the use and quiet since, when
// the host speaks first in it; see the nftables backend.
Spec exit_node_mark_earlier_reply() {
    return {"mangle",
            "OUTPUT",
            {"-m", "mark", "!", "--mark", "38200", "-m", "conntrack", "--ctdir", "REPLY", "-m", "connmark", "--mark",
             "0", "-j", "CONNMARK", "--set-mark", "0xB9223374"}};
}
Spec exit_node_restore() {
    return {"mangle",
            "OUTPUT",
            {"-m", "mark", "!", "--mark", "38200", "-m", "connmark", "--mark", "0xB9223374", "-j", "CONNMARK",
             "--restore-mark"}};
}
// The form of earlier versions, which took the daemon's own mark as well.
Spec exit_node_restore_before() {
    return {"mangle", "OUTPUT", {"-m", "connmark", "--mark", "0xB9223374", "-j", "CONNMARK", "--restore-mark"}};
}

// A mangle rule of ours as `iptables -S` prints it: the device it leaves out
// and the rule again as a Spec; none when the line is not such a rule. Ours:
// naming a device and marking with 0xB9223374 or 0xA9223374 (the rules above
// in PREROUTING, and the connection mark that earlier versions set in INPUT).
std::optional<std::pair<std::string, Spec>> exit_node_rule(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> t;
    for (std::string w; in >> w;)
        t.push_back(std::move(w));
    if (t.size() < 2 || t[0] != "-A" || (t[1] != "PREROUTING" && t[1] != "INPUT"))
        return std::nullopt;
    std::string dev;
    bool target = false, mark = false;
    for (std::size_t i = 2; i < t.size(); ++i) {
        if (t[i] == "-i" && i + 1 < t.size())
            dev = t[i + 1];
        if (t[i] == "-j" && i + 1 < t.size())
            target = t[i + 1] == "CONNMARK" || t[i + 1] == "MARK";
        if (t[i] == "0xb9223374/0xffffffff" || t[i] == "0xb9223374" || t[i] == "0xa9223374/0xffffffff" ||
            t[i] == "0xa9223374")
            mark = true;
    }
    // Only names this backend could have written; anything else is not ours.
    if (!target || !mark || !is_device_name(dev))
        return std::nullopt;
    Spec spec{"mangle", t[1] == "INPUT" ? "INPUT" : "PREROUTING", Args(t.begin() + 2, t.end())};
    return std::pair{std::move(dev), std::move(spec)};
}

class Runner {
public:
    explicit Runner(const std::string& program) : program_(program) {}

    // `iptables -w10 -t <table> <action> <chain> <args...>`; -w10 waits for the
    // xtables lock (up to 10 s, below the run's limit) instead of failing
    // while another program holds it.
    [[nodiscard]] Result<ProgramResult> run(std::string_view table, std::string_view action,
                                                    std::string_view chain, const Args& args = {}) const {
        Args full{kXtablesWait, "-t", std::string(table), std::string(action), std::string(chain)};
        full.insert(full.end(), args.begin(), args.end());
        auto run = run_program(program_, full);
        if (!run)
            return std::unexpected(Error{Kind::IO, run.error().message(), 0});
        if (run->signaled)
            return std::unexpected(Error{Kind::IO, "terminated by signal " + std::to_string(run->code), 0});
        return std::move(*run);
    }

    // Exit status 1 of "-C" means the rule is absent; any other failure is an error.
    [[nodiscard]] Result<bool> rule_exist(const Spec& s) const {
        auto r = run(s.table, "-C", s.chain, s.args);
        if (!r)
            return std::unexpected(r.error());
        if (r->code == 0)
            return true;
        if (r->code == 1)
            return false;
        return std::unexpected(Error{Kind::Status, {}, r->code});
    }

    [[nodiscard]] Result<> rule(const Spec& s, std::string_view action) const {
        auto r = run(s.table, action, s.chain, s.args);
        if (!r)
            return std::unexpected(r.error());
        if (r->code != 0)
            return std::unexpected(Error{Kind::Status, {}, r->code});
        return {};
    }

    [[nodiscard]] Result<> add_chain(std::string_view table, std::string_view chain) const {
        auto r = run(table, "-N", chain);
        if (!r)
            return std::unexpected(r.error());
        if (r->code != 0)
            return std::unexpected(Error{Kind::Exist, {}, 0});
        return {};
    }

    [[nodiscard]] Result<> ensure(const Spec& s, std::string_view action) const {
        auto exists = rule_exist(s);
        if (!exists)
            return std::unexpected(exists.error());
        return *exists ? Result<>{} : rule(s, action);
    }

    [[nodiscard]] Result<> withdraw(const Spec& s) const {
        auto exists = rule_exist(s);
        if (!exists)
            return std::unexpected(exists.error());
        return *exists ? rule(s, "-D") : Result<>{};
    }

    [[nodiscard]] Result<> disable_masquerade() const {
        if (auto r = withdraw(masquerade_marked()); !r)
            return r;
        return withdraw(postrouting_jump());
    }

    // The devices that tw-forward marks, and those whose new connections it
    // drops, as `iptables -S` prints their rules.
    struct Devices {
        std::set<std::string> marked, dropped;
    };
    [[nodiscard]] Result<Devices> devices() const {
        auto listed = run("filter", "-S", kForwardChain);
        if (!listed)
            return std::unexpected(listed.error());
        Devices out;
        if (listed->code == 1)
            return out;  // no chain: nothing marked
        if (listed->code != 0)
            return std::unexpected(Error{Kind::Status, {}, listed->code});
        std::istringstream lines(listed->out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream in(line);
            std::vector<std::string> t;
            for (std::string w; in >> w;)
                t.push_back(std::move(w));
            for (std::size_t i = 0; i + 3 < t.size(); ++i) {
                if (t[i] == "-i" && t[i + 2] == "-j" && t[i + 3] == "MARK" && is_device_name(t[i + 1]))
                    out.marked.insert(t[i + 1]);
            }
            if (t.size() > 2 && t[t.size() - 2] == "-j" && t.back() == "DROP") {
                for (std::size_t i = 0; i + 1 < t.size(); ++i) {
                    if (t[i] == "-o" && is_device_name(t[i + 1]))
                        out.dropped.insert(t[i + 1]);
                }
            }
        }
        return out;
    }

    // The acceptance of earlier versions inside tw-forward goes.
    [[nodiscard]] Result<> withdraw_early_acceptance() const {
        if (auto r = withdraw(accept_marked()); !r)
            return r;
        return withdraw(accept_return());
    }

    // Withdraws the exit-node rules of mangle PREROUTING of every device but
    // `keep`, and every exit-node mark that earlier versions set in INPUT.
    [[nodiscard]] Result<> withdraw_exit_node_marks(std::string_view keep) const {
        for (std::string_view chain : {"PREROUTING", "INPUT"}) {
            auto listed = run("mangle", "-S", chain);
            if (!listed)
                return std::unexpected(listed.error());
            if (listed->code != 0)
                return std::unexpected(Error{Kind::Status, {}, listed->code});
            std::istringstream lines(listed->out);
            for (std::string line; std::getline(lines, line);) {
                auto rule = exit_node_rule(line);
                if (!rule || (chain == "PREROUTING" && !keep.empty() && rule->first == keep))
                    continue;
                if (auto r = withdraw(rule->second); !r)
                    return r;
            }
        }
        return {};
    }

private:
    const std::string& program_;
};

std::expected<void, NetfilterError> lift(Result<> r) {
    if (!r)
        return std::unexpected(NetfilterError::Iptables(std::move(r.error())));
    return {};
}

std::unexpected<NetfilterError> bad_device() {
    return std::unexpected(NetfilterError::Iptables(Error{Kind::InvalidDevice, {}, 0}));
}

}  // namespace

namespace {

// Our chains and the jumps to them, made again where missing: a reload of the
// host's FORWARD (or of the whole table) takes them.
Result<> ensure_base(const Runner& ipt) {
    (void)ipt.add_chain("filter", kForwardChain);  // present already, or the next step reports the failure
    // Marking only, at the top: the marks must not
    // depend on the host's own rules letting the packet through; nothing in
    // tw-forward accepts.
    if (auto r = ipt.ensure(forward_jump(), "-I"); !r)
        return r;
    for (auto chain : {kPreroutingChain, kPostroutingChain}) {
        if (auto r = ipt.add_chain("nat", chain); !r && r.error().kind == Kind::IO)
            kLog.warn("failed add chain, some function may not working", logger::field("chain", chain));
    }
    return {};
}

}  // namespace

std::expected<void, NetfilterError> Iptables::init() {
    const std::lock_guard lock(mutex_);
    return lift(ensure_base(Runner(program_)));
}

std::expected<void, NetfilterError> Iptables::setup(std::string_view dev) {
    const std::lock_guard lock(mutex_);
    if (!is_device_name(dev))
        return bad_device();
    Runner ipt(program_);
    if (auto r = ensure_base(ipt); !r)
        return lift(std::move(r));
    if (auto r = ipt.ensure(device_mark(dev), "-I"); !r)
        return lift(std::move(r));
    if (auto r = ipt.withdraw(new_into_device(dev)); !r)
        return lift(std::move(r));
    auto nat = ipt.rule_exist(masquerade_marked());
    if (!nat)
        return lift(std::unexpected(nat.error()));
    devices_.emplace(dev);
    return lift(detail::HostForward(program_, program_).follow(dev, *nat));
}

std::expected<void, NetfilterError> Iptables::release(std::string_view dev) {
    const std::lock_guard lock(mutex_);
    if (!is_device_name(dev))
        return bad_device();
    devices_.erase(std::string(dev));
    Runner ipt(program_);
    if (auto r = ipt.withdraw(device_mark(dev)); !r)
        return lift(std::move(r));
    if (auto r = ipt.withdraw(new_into_device(dev)); !r)
        return lift(std::move(r));
    return lift(detail::HostForward(program_, program_).forget(dev));
}

// The base and the marking of the remembered devices that a reload took
// (logged: nothing else tells that the firewall was reloaded under us); the
// drops of earlier versions go. Returns every device.
std::expected<std::set<std::string>, NetfilterError> Iptables::restore_devices() {
    Runner ipt(program_);
    if (auto r = ensure_base(ipt); !r)
        return std::unexpected(NetfilterError::Iptables(std::move(r.error())));
    if (auto r = ipt.withdraw_early_acceptance(); !r)
        return std::unexpected(NetfilterError::Iptables(std::move(r.error())));
    auto found = ipt.devices();
    if (!found)
        return std::unexpected(NetfilterError::Iptables(std::move(found.error())));
    std::set<std::string> devices = found->marked;
    for (const std::string& dev : devices_) {
        if (devices.contains(dev))
            continue;
        kLog.warn("forwarding rules of ours were gone, put back (a reload of the host's firewall?)",
                  logger::field("device", dev));
        if (auto r = ipt.ensure(device_mark(dev), "-I"); !r)
            return std::unexpected(NetfilterError::Iptables(std::move(r.error())));
        devices.insert(dev);
    }
    for (const std::string& dev : found->dropped) {
        if (auto r = ipt.withdraw(new_into_device(dev)); !r)
            return std::unexpected(NetfilterError::Iptables(std::move(r.error())));
    }
    return devices;
}

// The acceptance at the end of FORWARD in every iptables variant of the host
// (this backend's own included), for every device (with its drop in NAT mode),
// and a word on other tables that drop what we forward.
std::expected<void, NetfilterError> Iptables::open_host_forward(const std::set<std::string>& devices, bool drop) {
    const std::vector<std::string> list(devices.begin(), devices.end());
    const detail::HostForward host(program_, program_);
    if (auto r = host.open(list, drop); !r)
        return lift(std::move(r));
    host.warn_other_drops();
    return {};
}

std::expected<void, NetfilterError> Iptables::enable_forwarding() {
    const std::lock_guard lock(mutex_);
    Runner ipt(program_);
    auto devices = restore_devices();
    if (!devices)
        return std::unexpected(devices.error());
    if (auto r = ipt.ensure(masquerade_marked(), "-I"); !r)
        return lift(std::move(r));
    if (auto r = ipt.ensure(postrouting_jump(), "-I"); !r)
        return lift(std::move(r));
    return open_host_forward(*devices, true);
}

std::expected<void, NetfilterError> Iptables::enable_routing() {
    const std::lock_guard lock(mutex_);
    Runner ipt(program_);
    if (auto r = ipt.disable_masquerade(); !r)
        return lift(std::move(r));
    auto devices = restore_devices();
    if (!devices)
        return std::unexpected(devices.error());
    return open_host_forward(*devices, false);
}

// The marking rules stay; nothing of ours accepts or drops forwarded traffic
// after it.
std::expected<void, NetfilterError> Iptables::disable_forwarding() {
    const std::lock_guard lock(mutex_);
    Runner ipt(program_);
    if (auto r = ipt.withdraw_early_acceptance(); !r)
        return lift(std::move(r));
    auto found = ipt.devices();
    if (!found)
        return lift(std::unexpected(found.error()));
    for (const std::string& dev : found->dropped) {
        if (auto r = ipt.withdraw(new_into_device(dev)); !r)
            return lift(std::move(r));
    }
    if (auto r = ipt.disable_masquerade(); !r)
        return lift(std::move(r));
    return lift(detail::HostForward(program_, program_).close());
}

namespace {

// Every exit-node rule, whatever its device (and those of earlier versions).
Result<> withdraw_exit_node_rules(const Runner& ipt) {
    if (auto r = ipt.withdraw_exit_node_marks({}); !r)
        return r;
    if (auto r = ipt.withdraw(exit_node_restore_before()); !r)
        return r;
    if (auto r = ipt.withdraw(exit_node_mark_earlier_reply()); !r)
        return r;
    return ipt.withdraw(exit_node_restore());
}

}  // namespace

std::expected<void, NetfilterError> Iptables::use_exit_node(std::string_view dev) {
    const std::lock_guard lock(mutex_);
    if (!is_device_name(dev))
        return bad_device();
    Runner ipt(program_);
    if (auto r = ipt.withdraw_exit_node_marks(dev); !r)
        return lift(std::move(r));
    // Inserted last first, so that they stand in this order at the top.
    for (const Spec& s : {exit_node_local_mark(dev), exit_node_restore_inbound(dev), exit_node_mark_forwarded_reply(dev),
                         exit_node_mark(dev), exit_node_mark_from_exit_network(dev), exit_node_restore(),
                         exit_node_mark_earlier_reply()}) {
        if (auto r = ipt.ensure(s, "-I"); !r) {
            // Nothing of a use that failed stays (as in one nftables
            // transaction): half of the marks would send the host's replies by
            // main while no exit node is in use, and the caller puts back the
            // routes only.
            if (auto undone = withdraw_exit_node_rules(ipt); !undone)
                kLog.warn("withdrawing the exit-node rules of a failed use failed",
                          logger::field("error", undone.error().to_string()));
            return lift(std::move(r));
        }
    }
    detail::warn_unmarked_reverse_path_checks(program_);
    return {};
}

std::expected<void, NetfilterError> Iptables::disable_exit_node() {
    const std::lock_guard lock(mutex_);
    Runner ipt(program_);
    return lift(withdraw_exit_node_rules(ipt));
}

std::expected<void, NetfilterError> Iptables::remove_own() {
    const std::lock_guard lock(mutex_);
    devices_.clear();
    Runner ipt(program_);
    // In legacy iptables a table that is not loaded holds nothing of ours, and
    // looking into it would load it.
    const bool legacy = detail::HostForward(program_, program_).is_legacy(program_);
    auto present = [legacy](std::string_view table) {
        return !legacy || detail::HostForward::legacy_table_loaded(table);
    };
    if (present("mangle")) {
        if (auto r = disable_exit_node(); !r)
            return r;
    }
    // Our chains: the system chain's jump withdrawn, then emptied and deleted.
    // A jump can only be checked while its chain exists, so an absent chain
    // (status 1 of -S) has nothing left to remove.
    struct Ours {
        std::string_view table, chain;
        std::optional<Spec> jump;
    };
    const Ours chains[] = {{"filter", kForwardChain, forward_jump()},
                           {"nat", kPreroutingChain, std::nullopt},
                           {"nat", kPostroutingChain, postrouting_jump()}};
    for (const Ours& c : chains) {
        if (!present(c.table))
            continue;
        auto listed = ipt.run(c.table, "-S", c.chain);
        if (!listed)
            return lift(std::unexpected(listed.error()));
        if (listed->code == 1)
            continue;
        if (listed->code != 0)
            return lift(std::unexpected(Error{Kind::Status, {}, listed->code}));
        if (c.jump)
            if (auto r = ipt.withdraw(*c.jump); !r)
                return lift(std::move(r));
        for (std::string_view action : {"-F", "-X"}) {
            auto r = ipt.run(c.table, action, c.chain);
            if (!r)
                return lift(std::unexpected(r.error()));
            if (r->code != 0)
                return lift(std::unexpected(Error{Kind::Status, {}, r->code}));
        }
    }
    return {};
}

// Also the other iptables variant's chains and rules and, where nft works, the
// nftables backend's tables: a run killed on another backend or variant
// leaves them.
std::expected<void, NetfilterError> Iptables::remove_all() {
    const std::lock_guard lock(mutex_);
    if (auto r = remove_own(); !r)
        return r;
    const detail::HostForward host(program_, program_);
    for (const std::string& program : host.variants()) {
        if (program == program_)
            continue;
        if (auto r = Iptables(program).remove_own(); !r)
            return r;
    }
    if (auto r = host.close(); !r)
        return lift(std::move(r));
    if (auto probe = run_program(host.nft_program(), {"list", "tables"}); probe && probe->success())
        return Nft(host.nft_program()).remove_own();
    return {};
}

std::expected<void, NetfilterError> Iptables::enable_port_forwarding() {
    const std::lock_guard lock(mutex_);
    return {};
}

std::expected<void, NetfilterError> Iptables::set_port_forwarding(Protocol, std::uint16_t,
                                                                  std::span<const SocketAddr>) {
    const std::lock_guard lock(mutex_);
    return {};
}

std::expected<std::vector<std::uint16_t>, NetfilterError> Iptables::list_port_forwarding(Protocol) {
    const std::lock_guard lock(mutex_);
    return std::vector<std::uint16_t>{};
}

std::expected<void, NetfilterError> Iptables::remove_port_forwarding(Protocol, std::uint16_t) {
    const std::lock_guard lock(mutex_);
    return {};
}

}  // namespace tarnwick_desktop::router
