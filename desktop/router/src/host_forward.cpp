#include "host_forward.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "router_log.hpp"
#include "tarnwick_desktop/router/netfilter.hpp"
#include "tarnwick_desktop/router/program.hpp"

namespace tarnwick_desktop::router::detail {

namespace {

using iptables::Error;
using Kind = iptables::Error::Kind;
template <class T = void>
using Result = std::expected<T, Error>;
using Args = std::vector<std::string>;

constexpr std::string_view kChain = "tw-forward-accept";
// Read by the calling thread, so that a thread inside another network
// namespace sees that namespace's tables.
constexpr const char* kLegacyTables = "/proc/thread-self/net/ip_tables_names";
// The most copies of our jump a close takes away (one is all we ever insert).
constexpr int kMaxJumps = 8;

Args jump() {
    return {"FORWARD", "-j", std::string(kChain)};
}
Args from_device(std::string_view dev) {
    return {std::string(kChain), "-i", std::string(dev), "-j", "ACCEPT"};
}
Args replies_to_device(std::string_view dev) {
    return {std::string(kChain),   "-o", std::string(dev), "-m", "conntrack", "--ctstate",
            "RELATED,ESTABLISHED", "-j", "ACCEPT"};
}
// In NAT mode, after every device's acceptance: what else goes into the device
// (new traffic from another interface that the host's own rules left to the
// policy) is not forwarded.
Args into_device(std::string_view dev) {
    return {std::string(kChain), "-o", std::string(dev), "-j", "DROP"};
}

std::string beside(std::string_view program, std::string_view name) {
    const auto slash = program.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view(".") : program.substr(0, slash);
    return std::string(dir) + "/" + std::string(name);
}

// The file a path leads to after every link, or empty.
std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool legacy_loaded(std::string_view name) {
    std::ifstream in(kLegacyTables);
    for (std::string line; std::getline(in, line);) {
        if (line == name)
            return true;
    }
    return false;
}

// `<program> -w10 -t filter <action> <args...>`; the exit status is the caller's.
Result<ProgramResult> run(const std::string& program, std::string_view action, const Args& args) {
    Args full{kXtablesWait, "-t", "filter", std::string(action)};
    full.insert(full.end(), args.begin(), args.end());
    auto r = run_program(program, full);
    if (!r)
        return std::unexpected(Error{Kind::IO, r.error().message(), 0});
    if (r->signaled)
        return std::unexpected(Error{Kind::IO, "terminated by signal " + std::to_string(r->code), 0});
    return std::move(*r);
}

// Status 0 of "-C": there; 1: absent; anything else fails.
Result<bool> exists(const std::string& program, const Args& rule) {
    auto r = run(program, "-C", rule);
    if (!r)
        return std::unexpected(r.error());
    if (r->code == 0 || r->code == 1)
        return r->code == 0;
    return std::unexpected(Error{Kind::Status, {}, r->code});
}

Result<> change(const std::string& program, std::string_view action, const Args& rule) {
    auto r = run(program, action, rule);
    if (!r)
        return std::unexpected(r.error());
    if (r->code != 0)
        return std::unexpected(Error{Kind::Status, {}, r->code});
    return {};
}

Result<> ensure(const std::string& program, std::string_view action, const Args& rule) {
    auto there = exists(program, rule);
    if (!there)
        return std::unexpected(there.error());
    return *there ? Result<>{} : change(program, action, rule);
}

Result<bool> chain_exists(const std::string& program) {
    auto r = run(program, "-S", {std::string(kChain)});
    if (!r)
        return std::unexpected(r.error());
    if (r->code == 0 || r->code == 1)
        return r->code == 0;
    return std::unexpected(Error{Kind::Status, {}, r->code});
}

// Inserted, so that the acceptance of every device stands before any device's
// drop (a member's traffic into another network's device passes).
Result<> ensure_device(const std::string& program, std::string_view dev) {
    if (auto r = ensure(program, "-I", from_device(dev)); !r)
        return r;
    return ensure(program, "-I", replies_to_device(dev));
}

Result<> withdraw(const std::string& program, const Args& rule) {
    auto there = exists(program, rule);
    if (!there)
        return std::unexpected(there.error());
    return *there ? change(program, "-D", rule) : Result<>{};
}

// The devices whose drop stands in our chain, as `-S` prints it.
Result<std::vector<std::string>> dropped_devices(const std::string& program) {
    auto r = run(program, "-S", {std::string(kChain)});
    if (!r)
        return std::unexpected(r.error());
    if (r->code != 0)
        return std::unexpected(Error{Kind::Status, {}, r->code});
    const std::string head = "-A " + std::string(kChain) + " -o ";
    std::vector<std::string> out;
    std::istringstream lines(r->out);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        if (!line.starts_with(head) || !line.ends_with(" -j DROP"))
            continue;
        const std::string dev = line.substr(head.size(), line.size() - head.size() - std::string(" -j DROP").size());
        if (is_device_name(dev))
            out.push_back(dev);
    }
    return out;
}

// The drops of `devices` with `drop`, and no other: an earlier run's or
// routing mode's go.
Result<> set_drops(const std::string& program, std::span<const std::string> devices, bool drop) {
    auto found = dropped_devices(program);
    if (!found)
        return std::unexpected(found.error());
    for (const std::string& dev : *found) {
        if (drop && std::find(devices.begin(), devices.end(), dev) != devices.end())
            continue;
        if (auto r = change(program, "-D", into_device(dev)); !r)
            return r;
    }
    if (!drop)
        return {};
    for (const std::string& dev : devices) {
        if (is_device_name(dev) && std::find(found->begin(), found->end(), dev) == found->end()) {
            if (auto r = change(program, "-A", into_device(dev)); !r)
                return r;
        }
    }
    return {};
}

// The rule lines of FORWARD as `-S` prints them ("-A FORWARD ..."), policy aside.
Result<std::vector<std::string>> forward_rules(const std::string& program) {
    auto r = run(program, "-S", {"FORWARD"});
    if (!r)
        return std::unexpected(r.error());
    if (r->code != 0)
        return std::unexpected(Error{Kind::Status, {}, r->code});
    std::vector<std::string> out;
    std::istringstream lines(r->out);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        if (line.starts_with("-A "))
            out.push_back(std::move(line));
    }
    return out;
}

// Our jump as the last rule of FORWARD, once: an earlier copy (inserted at the
// top by an earlier version, or overtaken by rules appended since) is deleted
// after the new one is appended, so the acceptance never lapses meanwhile.
Result<> ensure_last_jump(const std::string& program) {
    auto rules = forward_rules(program);
    if (!rules)
        return std::unexpected(rules.error());
    const std::string ours = "-A FORWARD -j " + std::string(kChain);
    const auto copies = std::count(rules->begin(), rules->end(), ours);
    if (copies == 1 && rules->back() == ours)
        return {};
    if (auto r = change(program, "-A", jump()); !r)
        return r;
    for (std::ptrdiff_t i = 0; i < copies; ++i) {
        if (auto r = change(program, "-D", jump()); !r)  // deletes the first copy
            return r;
    }
    return {};
}

// The variants whose FORWARD gets the drops of NAT mode: a packet passes only
// if every variant's FORWARD lets it, so the drops stand where the host's own
// rules decide, else a drop in a variant the host leaves open (empty, policy
// ACCEPT, such as the iptables backend's own beside a runtime in the other)
// would drop what those rules accept. Those that drop by policy, else those
// that hold a rule of the host's, else (a host that filters no forwarding)
// all of them.
Result<std::set<std::string>> drop_variants(const std::vector<std::string>& all) {
    if (all.size() < 2)
        return std::set<std::string>(all.begin(), all.end());
    std::vector<std::pair<int, std::string>> ranked;
    int best = 0;
    for (const std::string& program : all) {
        auto r = run(program, "-S", {"FORWARD"});
        if (!r)
            return std::unexpected(r.error());
        if (r->code != 0)
            return std::unexpected(Error{Kind::Status, {}, r->code});
        int rank = 0;
        if (r->out.find("-P FORWARD DROP") != std::string::npos) {
            rank = 2;
        } else {
            std::istringstream lines(r->out);
            for (std::string line; std::getline(lines, line);) {
                while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
                    line.pop_back();
                if (line.starts_with("-A FORWARD ") && line != "-A FORWARD -j " + std::string(kChain) &&
                    line != "-A FORWARD -j tw-forward")
                    rank = 1;
            }
        }
        best = std::max(best, rank);
        ranked.emplace_back(rank, program);
    }
    std::set<std::string> out;
    for (const auto& [rank, program] : ranked) {
        if (rank == best)
            out.insert(program);
    }
    return out;
}

}  // namespace

HostForward::HostForward(std::string_view backend_program, std::string own)
    : nft_(beside(backend_program, "nft")),
      iptables_nft_(beside(backend_program, "iptables-nft")),
      iptables_legacy_(beside(backend_program, "iptables-legacy")),
      own_(std::move(own)) {}

bool HostForward::legacy_table_loaded(std::string_view name) {
    return legacy_loaded(name);
}

bool HostForward::is_legacy(const std::string& program) const {
    return program == iptables_legacy_;
}

// Where nft cannot tell (not on the host, or no nf_tables), iptables-nft's own
// listing does: a FORWARD that drops by policy or holds a rule is in use. The
// listing creates no table.
namespace {
bool nft_forward_in_use(const std::string& nft, const std::string& iptables_nft) {
    auto listed = run_program(nft, {"list", "chain", "ip", "filter", "FORWARD"});
    if (listed && listed->success())
        return true;
    if (auto tables = run_program(nft, {"list", "tables"}); tables && tables->success())
        return false;  // nft works and has no such chain
    auto own = run_program(iptables_nft, {kXtablesWait, "-t", "filter", "-S", "FORWARD"});
    if (!own || !own->success())
        return false;
    return own->out.find("-P FORWARD DROP") != std::string::npos ||
           own->out.find("-A FORWARD ") != std::string::npos;
}
}  // namespace

std::vector<std::string> HostForward::variants() const {
    std::vector<std::string> out;
    std::vector<std::string> files;
    auto add = [&](const std::string& program) {
        const std::string file = resolved(program);
        if (std::find(files.begin(), files.end(), file) != files.end())
            return;
        files.push_back(file);
        out.push_back(program);
    };
    auto present = [](const std::string& program) { return ::access(program.c_str(), X_OK) == 0; };
    if (present(iptables_nft_) && nft_forward_in_use(nft_, iptables_nft_))
        add(iptables_nft_);
    if (present(iptables_legacy_) && legacy_loaded("filter"))
        add(iptables_legacy_);
    if (!own_.empty() && present(own_))
        add(own_);
    return out;
}

std::expected<void, iptables::Error> HostForward::open(std::span<const std::string> devices, bool drop) const {
    const std::vector<std::string> all = variants();
    auto dropping = drop_variants(all);
    if (!dropping)
        return std::unexpected(dropping.error());
    for (const std::string& program : all) {
        (void)run(program, "-N", {std::string(kChain)});  // there already, or the next step reports it
        for (const std::string& dev : devices) {
            if (!is_device_name(dev))
                continue;
            if (auto r = ensure_device(program, dev); !r)
                return r;
        }
        if (auto r = set_drops(program, devices, drop && dropping->contains(program)); !r)
            return r;
        if (auto r = ensure_last_jump(program); !r)
            return r;
    }
    return {};
}

std::expected<void, iptables::Error> HostForward::forget(std::string_view dev) const {
    for (const std::string& program : variants()) {
        auto on = chain_exists(program);
        if (!on)
            return std::unexpected(on.error());
        if (!*on)
            continue;
        if (auto r = withdraw(program, from_device(dev)); !r)
            return r;
        if (auto r = withdraw(program, replies_to_device(dev)); !r)
            return r;
        if (auto r = withdraw(program, into_device(dev)); !r)
            return r;
    }
    return {};
}

std::expected<void, iptables::Error> HostForward::follow(std::string_view dev, bool drop) const {
    const std::vector<std::string> all = variants();
    auto dropping = drop_variants(all);
    if (!dropping)
        return std::unexpected(dropping.error());
    for (const std::string& program : all) {
        auto on = chain_exists(program);
        if (!on)
            return std::unexpected(on.error());
        if (!*on)
            continue;
        if (auto r = ensure_device(program, dev); !r)
            return r;
        const bool here = drop && dropping->contains(program);
        if (auto r = here ? ensure(program, "-A", into_device(dev)) : withdraw(program, into_device(dev)); !r)
            return r;
    }
    return {};
}

std::expected<void, iptables::Error> HostForward::close() const {
    for (const std::string& program : variants()) {
        auto on = chain_exists(program);
        if (!on)
            return std::unexpected(on.error());
        if (!*on)
            continue;
        for (int i = 0; i < kMaxJumps; ++i) {
            auto there = exists(program, jump());
            if (!there)
                return std::unexpected(there.error());
            if (!*there)
                break;
            if (auto r = change(program, "-D", jump()); !r)
                return r;
        }
        for (std::string_view action : {"-F", "-X"}) {
            if (auto r = change(program, action, {std::string(kChain)}); !r)
                return r;
        }
    }
    return {};
}

namespace {

using json = nlohmann::json;

std::string text_of(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A rule that drops or rejects whatever reaches it (a counter or a log before
// the verdict aside), as a host firewall daemon ends its forward chain with
// under policy accept.
bool drops_everything(const json& rule) {
    auto it = rule.find("expr");
    if (it == rule.end() || !it->is_array() || it->empty())
        return false;
    const json& expr = *it;
    for (std::size_t i = 0; i < expr.size(); ++i) {
        const json& s = expr[i];
        if (!s.is_object() || s.size() != 1)
            return false;
        const bool last = i + 1 == expr.size();
        if (last)
            return s.contains("drop") || s.contains("reject");
        if (!s.contains("counter") && !s.contains("log"))
            return false;
    }
    return false;
}

}  // namespace

void HostForward::warn_other_drops() const {
    auto listed = run_program(nft_, {"-j", "list", "ruleset"});
    if (!listed || !listed->success())
        return;  // no nftables here: nothing of another program's to name
    const json doc = json::parse(listed->out, nullptr, false);
    if (!doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array())
        return;
    // The forward base chains of family ip or inet, keyed by family, table and
    // name, with whether they drop by policy; then whether their last rule
    // drops everything (rules are listed in their chain's order).
    struct Forward {
        std::string family, table, name;
        bool drops = false;
        bool last_drops = false;
    };
    std::vector<Forward> chains;
    auto find = [&chains](const std::string& family, const std::string& table, const std::string& name) {
        for (Forward& f : chains) {
            if (f.family == family && f.table == table && f.name == name)
                return &f;
        }
        return static_cast<Forward*>(nullptr);
    };
    for (const json& item : doc["nftables"]) {
        if (!item.is_object())
            continue;
        if (item.contains("chain") && item["chain"].is_object()) {
            const json& c = item["chain"];
            const std::string family = text_of(c, "family"), table = text_of(c, "table"), name = text_of(c, "name");
            if (text_of(c, "hook") != "forward")
                continue;
            // IPv6 is not forwarded; our table and iptables-nft's FORWARD have their acceptance.
            if ((family != "ip" && family != "inet") || table == "tarnwick" ||
                (family == "ip" && table == "filter" && name == "FORWARD"))
                continue;
            chains.push_back({family, table, name, text_of(c, "policy") == "drop", false});
        } else if (item.contains("rule") && item["rule"].is_object()) {
            const json& r = item["rule"];
            if (Forward* f = find(text_of(r, "family"), text_of(r, "table"), text_of(r, "chain")))
                f->last_drops = drops_everything(r);
        }
    }
    std::set<std::string> named;
    for (const Forward& f : chains) {
        if (!f.drops && !f.last_drops)
            continue;
        const std::string which = f.family + " " + f.table;
        if (!named.insert(which).second)
            continue;
        kLog.warn("forwarded traffic may be dropped by another table", logger::field("table", which),
                  logger::field("chain", f.name));
    }
}

}  // namespace tarnwick_desktop::router::detail
