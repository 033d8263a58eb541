/*
 * Warns when a reverse-path check in the host's own nftables rules may drop traffic of the exit
 * node. The ruleset is listed as JSON through run_program, and each chain is reduced to the
 * lookups its rules make and the chains they jump to. From each prerouting base chain the jumps
 * are then followed, and a warning is logged if a check found there ignores the packet mark or
 * runs too early to see it. Nothing in the ruleset is changed, and a listing that fails or does
 * not parse ends the work silently.
 */
#include "reverse_path_check.hpp"

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "router_log.hpp"
#include "tarnwick_desktop/router/program.hpp"

namespace tarnwick_desktop::router::detail {

namespace {

using json = nlohmann::json;

// The priority of our chain "mangle-prerouting", where the marks are set.
constexpr int kMarkPriority = -150;
// The most chains one walk from a base chain follows (jumps form no loops in
// a loaded ruleset; this only bounds a malformed listing).
constexpr std::size_t kMaxChainsWalked = 256;

// A missing key or a value of another type gives an empty string, so callers can compare the
// result without checking the type first.
std::string text_of(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts both a single flag, "saddr", and a list, ["saddr", "mark"]; other types count as having
// no flag.
bool has_flag(const json& flags, std::string_view flag) {
    if (flags.is_string())
        return flags.get<std::string>() == flag;
    if (!flags.is_array())
        return false;
    for (const json& f : flags) {
        if (f.is_string() && f.get<std::string>() == flag)
            return true;
    }
    return false;
}

// What the route lookups of a rule's expressions are, as far as a
// reverse-path check goes: a lookup of the source for its output interface.
struct Lookups {
    bool check = false;         // some lookup of that form
    // Only set together with check. The two are kept apart because a chain may hold one lookup
    // with the mark and another without it.
    bool without_mark = false;  // one of them without the packet's mark
};

// Searches the whole expression tree, since a lookup may be nested, for example on the left side
// of a match. A fib with result "oif" and flags ["saddr", "iif"] sets both fields; with "mark"
// among the flags it sets only check. Fields are never cleared, so results add up over calls.
void find_checks(const json& node, Lookups& out) {
    if (node.is_array()) {
        for (const json& item : node)
            find_checks(item, out);
        return;
    }
    if (!node.is_object())
        return;
    for (const auto& [key, value] : node.items()) {
        if (key == "fib" && value.is_object()) {
            const auto flags = value.find("flags");
            if (text_of(value, "result") == "oif" && flags != value.end() && has_flag(*flags, "saddr")) {
                out.check = true;
                if (!has_flag(*flags, "mark"))
                    out.without_mark = true;
            }
            continue;
        }
        find_checks(value, out);
    }
}

// A rule of an inet table that matches IPv6 packets only (`meta nfproto
// ipv6`): the exit node carries IPv4 only.
bool ipv6_only(const json& expr) {
    // Only a plain == match at the top level of the rule counts. Other forms give false, so their
    // lookups are still examined.
    if (!expr.is_array())
        return false;
    for (const json& s : expr) {
        const auto m = s.find("match");
        if (m == s.end() || !m->is_object())
            continue;
        const auto left = m->find("left");
        const auto right = m->find("right");
        if (left == m->end() || right == m->end() || !left->is_object() || !left->contains("meta"))
            continue;
        // The key was checked above, which matters because operator[] on a const json object must
        // not be given a missing key.
        const json& meta = (*left)["meta"];
        if (meta.is_object() && text_of(meta, "key") == "nfproto" && right->is_string() &&
            right->get<std::string>() == "ipv6" && text_of(*m, "op") == "==")
            return true;
    }
    return false;
}

// The chains a rule jumps or goes to.
void find_targets(const json& node, std::vector<std::string>& out) {
    if (node.is_array()) {
        for (const json& item : node)
            find_targets(item, out);
        return;
    }
    if (!node.is_object())
        return;
    // A verdict may sit deeper in the rule, for example in a verdict map, hence the descent.
    // Repeated targets are kept here and dropped during the walk.
    for (const auto& [key, value] : node.items()) {
        if ((key == "jump" || key == "goto") && value.is_object()) {
            if (std::string target = text_of(value, "target"); !target.empty())
                out.push_back(std::move(target));
            continue;
        }
        find_targets(value, out);
    }
}

using ChainKey = std::tuple<std::string, std::string, std::string>;  // family, table, name

// Kept for regular chains as well as base chains, because a base chain may reach a check only
// through a jump.
struct Chain {
    bool prerouting = false;  // a base chain on hook prerouting
    int prio = 0;
    Lookups lookups;
    std::vector<std::string> targets;
};

}  // namespace

void warn_unmarked_reverse_path_checks(std::string_view backend_program) {
    // Looks for nft beside the backend program: "/usr/sbin/x" gives "/usr/sbin/nft", and a name
    // without a slash gives "./nft".
    const auto slash = backend_program.rfind('/');
    const std::string dir(slash == std::string_view::npos ? std::string_view(".") : backend_program.substr(0, slash));
    auto listed = run_program(dir + "/nft", {"-j", "list", "ruleset"});
    if (!listed || !listed->success())
        return;
    // With exceptions turned off, bad input gives a discarded value, which is not an object and so
    // ends in the return below.
    const json doc = json::parse(listed->out, nullptr, false);
    if (!doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array())
        return;

    std::map<ChainKey, Chain> chains;
    std::vector<ChainKey> bases;
    for (const json& item : doc["nftables"]) {
        if (!item.is_object())
            continue;
        if (item.contains("chain") && item["chain"].is_object()) {
            const json& c = item["chain"];
            const std::string family = text_of(c, "family"), table = text_of(c, "table");
            // The exit node carries IPv4 only; our own table sets the marks.
            if ((family != "ip" && family != "inet") || table == "tarnwick")
                continue;
            ChainKey key{family, table, text_of(c, "name")};
            // The entry is made while key is still intact; for a base chain, key is moved into
            // bases afterwards.
            Chain& chain = chains[key];
            const auto prio = c.find("prio");
            if (text_of(c, "hook") == "prerouting" && prio != c.end() && prio->is_number_integer()) {
                chain.prerouting = true;
                chain.prio = prio->get<int>();
                bases.push_back(std::move(key));
            }
        } else if (item.contains("rule") && item["rule"].is_object()) {
            const json& r = item["rule"];
            // Relies on the listing naming a chain before its rules. Rules of the tables skipped
            // above find no entry and drop out here as well.
            auto it = chains.find({text_of(r, "family"), text_of(r, "table"), text_of(r, "chain")});
            if (it == chains.end())
                continue;
            const auto expr = r.find("expr");
            if (expr == r.end())
                continue;
            Lookups found;
            if (!ipv6_only(*expr))
                find_checks(*expr, found);
            // Merged with "or", since one rule with such a lookup is enough to mark the whole
            // chain.
            it->second.lookups.check = it->second.lookups.check || found.check;
            it->second.lookups.without_mark = it->second.lookups.without_mark || found.without_mark;
            find_targets(*expr, it->second.targets);
        }
    }

    for (const ChainKey& base : bases) {
        const auto& [family, table, name] = base;
        Lookups reached;
        std::set<std::string> seen{name};
        std::vector<std::string> todo{name};
        while (!todo.empty() && seen.size() <= kMaxChainsWalked) {
            auto it = chains.find({family, table, todo.back()});
            todo.pop_back();
            if (it == chains.end())
                continue;
            reached.check = reached.check || it->second.lookups.check;
            reached.without_mark = reached.without_mark || it->second.lookups.without_mark;
            for (const std::string& target : it->second.targets) {
                if (seen.insert(target).second)
                    todo.push_back(target);
            }
        }
        if (!reached.check)
            continue;
        const int prio = chains[base].prio;
        // Lower priorities run first. A tie at -150 counts as early too, since the priority then
        // does not say which chain runs first.
        const bool early = prio <= kMarkPriority;
        // A check at -100 that includes the mark passes; one at -300 is reported even with it,
        // because the mark is not set yet at that point.
        if (!early && !reached.without_mark)
            continue;
        // Both causes can apply at once, and the text then joins them with "; ".
        std::string reason;
        if (reached.without_mark)
            reason = "its route lookup leaves out the packet mark";
        if (early)
            reason +=
                std::string(reason.empty() ? "" : "; ") + "it runs at or before the exit-node marks (priority -150)";
        kLog.warn("the host's reverse-path check may drop what arrives by the uplink while the exit node is in use",
                  logger::field("table", family + " " + table), logger::field("chain", name),
                  logger::field("priority", prio), logger::field("reason", reason));
    }
}

}  // namespace tarnwick_desktop::router::detail
