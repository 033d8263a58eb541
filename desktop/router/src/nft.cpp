#include "tarnwick_desktop/router/nft.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "host_forward.hpp"
#include "reverse_path_check.hpp"
#include "tarnwick_desktop/router/iptables.hpp"
#include "tarnwick_desktop/router/program.hpp"
#include "router_log.hpp"
#include "utf8.hpp"

namespace tarnwick_desktop::router {

namespace {

using json = nlohmann::json;
using nft::Error;
using Kind = nft::Error::Kind;
template <class T = void>
using Result = std::expected<T, Error>;

constexpr std::string_view kTable = "tarnwick";
constexpr std::array<std::string_view, 2> kFamilies = {"ip", "ip6"};

struct ChainSpec {
    std::string_view name, type, hook;
    int prio;
};
constexpr std::array<ChainSpec, 5> kChains = {{
    {"forward", "filter", "forward", 0},
    {"prerouting", "nat", "prerouting", -99},
    {"postrouting", "nat", "postrouting", 99},
    {"mangle-prerouting", "filter", "prerouting", -150},
    {"mangle-output", "route", "output", -150},
}};
// The chain where earlier versions set the exit-node mark, on hook input: a
// forwarded connection (a container's published port) never passed it.
constexpr ChainSpec kEarlierExitNodeChain = {"mangle-input", "filter", "input", -200};

constexpr std::string_view kDefaultAccept = "default accept";
constexpr std::string_view kDefaultMasquerade = "default masquerade";

// One rule of the listed ruleset, as far as the backend reads it.
struct Rule {
    std::string family, table, chain;
    json expr = json::array();
    std::optional<std::uint64_t> handle;
    std::optional<std::string> comment;
};

// The member `key` of an object, or nullptr.
const json* member(const json& obj, std::string_view key) {
    if (!obj.is_object())
        return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// ---- statements and expressions -------------------------------------------

json meta(std::string_view key) {
    return {{"meta", {{"key", key}}}};
}
json ct(std::string_view key) {
    return {{"ct", {{"key", key}}}};
}
json payload(std::string_view protocol, std::string_view field) {
    return {{"payload", {{"protocol", protocol}, {"field", field}}}};
}
json match(json left, std::string_view op, json right) {
    return {{"match", {{"op", op}, {"left", std::move(left)}, {"right", std::move(right)}}}};
}
json mangle(json key, json value) {
    return {{"mangle", {{"key", std::move(key)}, {"value", std::move(value)}}}};
}
json verdict(std::string_view name) {
    return {{name, nullptr}};
}

json device_mark(std::string_view dev) {
    return json::array({match(meta("iifname"), "==", dev), mangle(meta("mark"), kForwardMark)});
}
json accept_marked() {
    return json::array({match(meta("mark"), "==", kForwardMark), verdict("accept")});
}
json masquerade_marked() {
    return json::array({match(meta("mark"), "==", kForwardMark), verdict("masquerade")});
}
json masquerade_all() {
    return json::array({verdict("masquerade")});
}
// While forwarding is on in NAT mode on a host with no iptables FORWARD: a new
// connection into the device from any other interface (unmarked: our marking
// ran first) is not forwarded, so that the forwarding turned on for the offer
// makes no router into the network for anyone on the host's links; replies
// and members' traffic pass. Where the host has an iptables FORWARD the drop
// stands after its rules instead (see host_forward.hpp), so that what they
// accept (the host's containers' way to the members) still passes.
json new_into_device(std::string_view dev) {
    return json::array({match(meta("oifname"), "==", dev), match(meta("mark"), "!=", kForwardMark),
                        match(ct("state"), "in", "new"), verdict("drop")});
}

json fib(std::string_view result, std::string_view flag) {
    return {{"fib", {{"result", result}, {"flags", json::array({flag})}}}};
}

// The exit-node rules of chain "mangle-prerouting", in their order, for
// packets that do not come from the exit network's device `dev`. The chain
// runs after connection tracking (-200), before the host's reverse-path check
// at mangle + 10 and before destination NAT (-100), so that `fib daddr type
// local` still sees the host's own address of a published container port.
//
// A connection opened toward one of the host's own addresses, seen in its
// original direction: also one opened before the exit node, and one that
// destination NAT then hands to a container.
json exit_node_mark(std::string_view dev) {
    return json::array({match(meta("iifname"), "!=", dev), match(ct("direction"), "==", "original"),
                        match(fib("type", "daddr"), "==", "local"), mangle(ct("mark"), kExitNodeMark)});
}
// A connection opened toward the host and forwarded to a container (a
// published port, DNAT'ed) that existed before the exit node: its container's
// reply is the first packet of it that may come after the switch, and the mark
// above would only come with the client's next packet.
json exit_node_mark_forwarded_reply(std::string_view dev) {
    return json::array({match(meta("iifname"), "!=", dev), match(ct("direction"), "==", "reply"),
                        match(ct("status"), "in", "dnat"), mangle(ct("mark"), kExitNodeMark)});
}
// The connection's mark on its packets, so that a container's forwarded
// replies (and the forwarded requests) are routed the way they came.
json exit_node_restore_inbound(std::string_view dev) {
    return json::array(
        {match(meta("iifname"), "!=", dev), match(ct("mark"), "==", kExitNodeMark), mangle(meta("mark"), ct("mark"))});
}
// Every other packet to the host's own addresses (the replies to the host's
// own connections, the members' datagrams) carries the mark too: a
// reverse-path check that looks the source up with the packet's mark then
// finds the interface it came by, not the exit node's default route. Local
// delivery itself is decided by table local ahead of every rule of ours.
json exit_node_local_mark(std::string_view dev) {
    return json::array({match(meta("iifname"), "!=", dev), match(meta("mark"), "==", 0),
                        match(fib("type", "daddr"), "==", "local"), mangle(meta("mark"), kExitNodeMark)});
}
// A connection opened toward the host through the exit network's device
// itself (a port an exit node forwards to this host) carries kForwardMark:
// neither marked the way it came nor taken for one opened before the use.
json exit_node_mark_from_exit_network(std::string_view dev) {
    return json::array({match(meta("iifname"), "==", dev), match(ct("state"), "in", "new"),
                        match(fib("type", "daddr"), "==", "local"), mangle(ct("mark"), kForwardMark)});
}
// A connection opened toward the host that has no mark when the host speaks in
// it was opened before the use and has been quiet since (an SSH session whose
// server speaks first after the switch): every one opened during the use is
// marked by its first packet. Its answer goes the way it came, as before the
// use.
json exit_node_mark_earlier_reply() {
    return json::array({match(meta("mark"), "!=", kOwnSocketMark), match(ct("direction"), "==", "reply"),
                        match(ct("mark"), "==", 0), mangle(ct("mark"), kExitNodeMark)});
}
json exit_node_restore() {
    return json::array({match(meta("mark"), "!=", kOwnSocketMark), match(ct("mark"), "==", kExitNodeMark),
                        mangle(meta("mark"), ct("mark"))});
}

// Incoming connections to `port` go to the IPv4 targets in turn; IPv6 targets
// are left out.
json port_forward(Protocol protocol, std::uint16_t port, std::span<const SocketAddr> targets) {
    json elements = json::array();
    std::uint64_t n = 0;
    for (const auto& t : targets) {
        if (!t.address().is_v4())
            continue;
        elements.push_back(json::array({n, {{"concat", json::array({t.address().to_v4().to_string(), t.port()})}}}));
        ++n;
    }
    json map = {{"key", {{"numgen", {{"mode", "inc"}, {"mod", n}, {"offset", 0}}}}}, {"data", {{"set", elements}}}};
    return json::array({match(payload(protocol_name(protocol), "dport"), "==", port),
                        {{"dnat", {{"addr", {{"map", std::move(map)}}}}}}});
}

// ---- batches ----------------------------------------------------------------

json rule_object(std::string_view family, std::string_view chain, const json& expr,
                 std::optional<std::string_view> comment) {
    json rule = {{"family", family}, {"table", kTable}, {"chain", chain}, {"expr", expr}};
    if (comment)
        rule["comment"] = *comment;
    return rule;
}

void rule_to_batch(json& batch, std::string_view command, std::string_view chain, const json& expr,
                   std::optional<std::string_view> comment) {
    for (auto family : kFamilies)
        batch.push_back({{command, {{"rule", rule_object(family, chain, expr, comment)}}}});
}

void add_rule_to_batch(json& batch, std::string_view chain, const json& expr,
                       std::optional<std::string_view> comment = std::nullopt) {
    rule_to_batch(batch, "add", chain, expr, comment);
}

void insert_rule_to_batch(json& batch, std::string_view chain, const json& expr,
                          std::optional<std::string_view> comment = std::nullopt) {
    rule_to_batch(batch, "insert", chain, expr, comment);
}

json flush_chain(std::string_view family, std::string_view chain) {
    return {{"flush", {{"chain", {{"family", family}, {"table", kTable}, {"name", chain}}}}}};
}

// ---- rule selectors ---------------------------------------------------------

template <class Pred>
bool any_statement(const Rule& r, Pred pred) {
    return std::any_of(r.expr.begin(), r.expr.end(), pred);
}

// The match of a statement, when it is one.
const json* as_match(const json& stmt) {
    const json* m = member(stmt, "match");
    return m && m->is_object() ? m : nullptr;
}

bool is_meta(const json* expr, std::string_view key) {
    const json* m = expr ? member(*expr, "meta") : nullptr;
    const json* k = m ? member(*m, "key") : nullptr;
    return k && *k == key;
}

// A payload expression of the protocol (and, when given, of the field).
bool is_payload(const json* expr, std::string_view protocol, std::optional<std::string_view> field) {
    const json* p = expr ? member(*expr, "payload") : nullptr;
    if (!p)
        return false;
    const json* proto = member(*p, "protocol");
    if (!proto || *proto != protocol)
        return false;
    if (!field)
        return true;
    const json* f = member(*p, "field");
    return f && *f == *field;
}

bool is_number(const json* v, std::uint64_t n) {
    return v && v->is_number_unsigned() && v->get<std::uint64_t>() == n;
}

auto device_rule(std::string dev) {
    return [dev = std::move(dev)](const Rule& r) {
        return any_statement(r, [&](const json& s) {
            const json* m = as_match(s);
            if (!m || !is_meta(member(*m, "left"), "iifname"))
                return false;
            const json* right = member(*m, "right");
            return right && *right == dev;
        });
    };
}

bool has_verdict(const Rule& r, std::string_view name) {
    return any_statement(r, [name](const json& s) { return member(s, name) != nullptr; });
}

// The device named by a match on meta `key`, or empty.
std::string matched_device(const Rule& r, std::string_view key) {
    for (const json& s : r.expr) {
        const json* m = as_match(s);
        const json* right = m ? member(*m, "right") : nullptr;
        if (m && is_meta(member(*m, "left"), key) && right && right->is_string())
            return right->get<std::string>();
    }
    return {};
}

// A drop of new connections into a device (any device when `dev` is empty).
auto drop_rule(std::string dev) {
    return [dev = std::move(dev)](const Rule& r) {
        if (!has_verdict(r, "drop"))
            return false;
        const std::string into = matched_device(r, "oifname");
        return dev.empty() ? !into.empty() : into == dev;
    };
}

// Every rule of ours that names the device: its marking and its drop.
auto any_device_rule(std::string dev) {
    return [dev](const Rule& r) { return device_rule(dev)(r) || drop_rule(dev)(r); };
}

bool masquerade_rule(const Rule& r) {
    return any_statement(r, [](const json& s) { return member(s, "masquerade") != nullptr; });
}

bool default_accept_rule(const Rule& r) {
    return r.comment && *r.comment == kDefaultAccept;
}

auto port_rule(Protocol protocol, std::uint16_t port) {
    return [protocol, port](const Rule& r) {
        return any_statement(r, [&](const json& s) {
            const json* m = as_match(s);
            return m && is_payload(member(*m, "left"), protocol_name(protocol), "dport") &&
                   is_number(member(*m, "right"), port);
        });
    };
}

bool ours(const Rule& r, std::string_view family, std::string_view chain) {
    return r.family == family && r.table == kTable && r.chain == chain;
}

// ---- runs of nft ------------------------------------------------------------

// Our tables and chains, created again ahead of every change: `add` is
// idempotent, and a reload of the host's whole ruleset (`flush ruleset`) takes
// them.
json base() {
    json batch = json::array();
    for (auto family : kFamilies) {
        batch.push_back({{"add", {{"table", {{"family", family}, {"name", kTable}}}}}});
        for (const auto& c : kChains) {
            batch.push_back({{"add",
                              {{"chain",
                                {{"family", family},
                                 {"table", kTable},
                                 {"name", c.name},
                                 {"type", c.type},
                                 {"hook", c.hook},
                                 {"prio", c.prio},
                                 {"policy", "accept"}}}}}});
        }
    }
    return batch;
}

class Runner {
public:
    explicit Runner(const std::string& program) : program_(program) {}

    // `commands` after base(), in one transaction.
    [[nodiscard]] Result<> apply(json commands) const {
        json batch = base();
        for (auto& c : commands)
            batch.push_back(std::move(c));
        return apply_only(std::move(batch));
    }

    [[nodiscard]] Result<> apply_only(json commands) const {
        const std::string text = json{{"nftables", std::move(commands)}}.dump();
        auto run = run_program(program_, {"-j", "-f", "-"}, text);
        if (!run)
            return std::unexpected(Error{Kind::Execute, run.error().message()});
        if (!run->success())
            return std::unexpected(Error{Kind::Unsuccessful, std::string(nft::kApplyingRuleset)});
        return {};
    }

    [[nodiscard]] Result<std::vector<Rule>> rules() const {
        auto run = run_program(program_, {"-j", "list", "ruleset"});
        if (!run)
            return std::unexpected(Error{Kind::Execute, run.error().message()});
        if (!run->success())
            return std::unexpected(Error{Kind::Unsuccessful, std::string(nft::kGettingRuleset)});
        if (auto bad = detail::utf8_error(run->out))
            return std::unexpected(Error{Kind::InvalidUtf8, *bad});
        json doc;
        try {
            doc = json::parse(run->out);
        } catch (const json::exception& e) {
            return std::unexpected(Error{Kind::InvalidJson, e.what()});
        }
        const json* list = member(doc, "nftables");
        if (!list || !list->is_array())
            return std::unexpected(Error{Kind::InvalidJson, "expected an object with an \"nftables\" list"});
        std::vector<Rule> out;
        for (const json& item : *list) {
            const json* r = member(item, "rule");
            if (!r)
                continue;
            const json* family = member(*r, "family");
            const json* table = member(*r, "table");
            const json* chain = member(*r, "chain");
            if (!family || !family->is_string() || !table || !table->is_string() || !chain || !chain->is_string())
                return std::unexpected(Error{Kind::InvalidJson, "a rule without family, table or chain"});
            Rule rule{family->get<std::string>(),
                      table->get<std::string>(),
                      chain->get<std::string>(),
                      json::array(),
                      std::nullopt,
                      std::nullopt};
            if (const json* expr = member(*r, "expr"); expr && expr->is_array())
                rule.expr = *expr;
            if (const json* h = member(*r, "handle"); h && h->is_number_unsigned())
                rule.handle = h->get<std::uint64_t>();
            if (const json* c = member(*r, "comment"); c && c->is_string())
                rule.comment = c->get<std::string>();
            out.push_back(std::move(rule));
        }
        return out;
    }

    // Deletes, by handle, every rule of `family`/tarnwick/`chain` that `select`
    // picks; the batch is applied even when empty.
    template <class Select>
    [[nodiscard]] Result<> remove_current_rule(std::string_view family, std::string_view chain, Select select) const {
        auto listed = rules();
        if (!listed)
            return std::unexpected(listed.error());
        json batch = json::array();
        for (const Rule& r : *listed) {
            if (!ours(r, family, chain) || !r.handle || !select(r))
                continue;
            json target = rule_object(family, chain, json::array(), std::nullopt);
            target["handle"] = *r.handle;
            batch.push_back({{"delete", {{"rule", std::move(target)}}}});
        }
        return apply(std::move(batch));
    }

    // The same removal in ip, then in ip6.
    template <class Select>
    [[nodiscard]] Result<> remove_in_both(std::string_view chain, Select select) const {
        for (auto family : kFamilies) {
            if (auto r = remove_current_rule(family, chain, select); !r)
                return r;
        }
        return {};
    }

    // The accept-marked rule, once, at the end of both forward chains.
    [[nodiscard]] Result<> enable_tap_forward() const {
        if (auto r = remove_in_both("forward", default_accept_rule); !r)
            return r;
        json batch = json::array();
        add_rule_to_batch(batch, "forward", accept_marked(), kDefaultAccept);
        return apply(std::move(batch));
    }

    // Replaces every masquerade rule of both postrouting chains by `expr`.
    [[nodiscard]] Result<> replace_masquerade(const json& expr) const {
        if (auto r = remove_in_both("postrouting", masquerade_rule); !r)
            return r;
        json batch = json::array();
        add_rule_to_batch(batch, "postrouting", expr, kDefaultMasquerade);
        return apply(std::move(batch));
    }

private:
    const std::string& program_;
};

std::expected<void, NetfilterError> lift(Result<> r) {
    if (!r)
        return std::unexpected(NetfilterError::Nft(std::move(r.error())));
    return {};
}

std::unexpected<NetfilterError> bad_device() {
    return std::unexpected(NetfilterError::Nft(Error{Kind::InvalidDevice, {}}));
}

std::expected<void, NetfilterError> lift_host(std::expected<void, iptables::Error> r) {
    if (!r)
        return std::unexpected(NetfilterError::Iptables(std::move(r.error())));
    return {};
}

// The devices that the ip "forward" chain marks.
std::set<std::string> marked_devices(const std::vector<Rule>& rules) {
    std::set<std::string> out;
    for (const Rule& r : rules) {
        if (!ours(r, "ip", "forward") || !any_statement(r, [](const json& s) { return member(s, "mangle"); }))
            continue;
        if (std::string dev = matched_device(r, "iifname"); is_device_name(dev))
            out.insert(std::move(dev));
    }
    return out;
}

// NAT mode (or the offer) is on: our masquerading of marked traffic is there.
bool nat_on(const std::vector<Rule>& rules) {
    const json masquerade = masquerade_marked();
    return std::any_of(rules.begin(), rules.end(),
                       [&](const Rule& r) { return ours(r, "ip", "postrouting") && r.expr == masquerade; });
}

// The targets of a port-forward rule's dnat map, as far as they can be read.
std::vector<SocketAddr> dnat_targets(const Rule& r) {
    std::vector<SocketAddr> out;
    for (const json& s : r.expr) {
        const json* dnat = member(s, "dnat");
        if (!dnat || !dnat->is_object())
            continue;
        const json* addr = member(*dnat, "addr");
        const json* map = addr ? member(*addr, "map") : nullptr;
        const json* data = map ? member(*map, "data") : nullptr;
        const json* set = data ? member(*data, "set") : nullptr;
        if (!set || !set->is_array())
            return out;
        for (const json& el : *set) {
            if (!el.is_array() || el.size() != 2 || !el[0].is_number())
                continue;
            const json* concat = member(el[1], "concat");
            if (!concat || !concat->is_array() || concat->size() < 2 || !(*concat)[0].is_string() ||
                !(*concat)[1].is_number_unsigned())
                continue;
            boost::system::error_code ec;
            auto ip = boost::asio::ip::make_address((*concat)[0].get<std::string>(), ec);
            const auto port = (*concat)[1].get<std::uint64_t>();
            if (ec || port > 0xffff)
                continue;
            out.emplace_back(ip, static_cast<std::uint16_t>(port));
        }
        return out;
    }
    return out;
}

bool same_targets(std::vector<SocketAddr> a, std::span<const SocketAddr> b) {
    std::vector<SocketAddr> bb(b.begin(), b.end());
    std::sort(a.begin(), a.end());
    std::sort(bb.begin(), bb.end());
    return a == bb;
}

}  // namespace

std::expected<void, NetfilterError> Nft::init() {
    const std::lock_guard lock(mutex_);
    return lift(Runner(program_).apply(json::array()));
}

std::expected<void, NetfilterError> Nft::setup(std::string_view dev) {
    const std::lock_guard lock(mutex_);
    if (!is_device_name(dev))
        return bad_device();
    Runner nft(program_);
    auto listed = nft.rules();
    if (!listed)
        return lift(std::unexpected(listed.error()));
    const bool nat = nat_on(*listed);
    const detail::HostForward host(program_, {});
    if (auto r = nft.remove_in_both("forward", any_device_rule(std::string(dev))); !r)
        return lift(std::move(r));
    json batch = json::array();
    insert_rule_to_batch(batch, "forward", device_mark(dev));
    if (nat && host.variants().empty())
        add_rule_to_batch(batch, "forward", new_into_device(dev));
    if (auto r = nft.apply(std::move(batch)); !r)
        return lift(std::move(r));
    devices_.emplace(dev);
    return lift_host(host.follow(dev, nat));
}

std::expected<void, NetfilterError> Nft::release(std::string_view dev) {
    const std::lock_guard lock(mutex_);
    if (!is_device_name(dev))
        return bad_device();
    devices_.erase(std::string(dev));
    if (auto r = Runner(program_).remove_in_both("forward", any_device_rule(std::string(dev))); !r)
        return lift(std::move(r));
    return lift_host(detail::HostForward(program_, {}).forget(dev));
}

// The marking rules of the remembered devices that a reload took are put back
// (logged: nothing else tells that the firewall was reloaded under us); with
// `drop`, each device, remembered or found marked, gets its drop of new
// connections in our forward chain, else none. Returns every device.
std::expected<std::set<std::string>, NetfilterError> Nft::restore_devices(bool drop) {
    Runner nft(program_);
    auto listed = nft.rules();
    if (!listed)
        return std::unexpected(NetfilterError::Nft(std::move(listed.error())));
    std::set<std::string> devices = marked_devices(*listed);
    json batch = json::array();
    for (const std::string& dev : devices_) {
        if (devices.contains(dev))
            continue;
        kLog.warn("forwarding rules of ours were gone, put back (a reload of the host's firewall?)",
                  logger::field("device", dev));
        insert_rule_to_batch(batch, "forward", device_mark(dev));
        devices.insert(dev);
    }
    if (auto r = nft.remove_in_both("forward", drop_rule({})); !r)
        return std::unexpected(NetfilterError::Nft(std::move(r.error())));
    if (drop) {
        for (const std::string& dev : devices)
            add_rule_to_batch(batch, "forward", new_into_device(dev));
    }
    if (auto r = nft.apply(std::move(batch)); !r)
        return std::unexpected(NetfilterError::Nft(std::move(r.error())));
    return devices;
}

// Our accept ends only our own chain: the host's iptables FORWARD (a container
// runtime's policy DROP) accepts the devices' traffic too, at its end (with
// the drops of NAT mode after it), and other tables that drop what we forward
// are named.
std::expected<void, NetfilterError> Nft::open_host_forward(const std::set<std::string>& devices, bool drop) {
    const std::vector<std::string> list(devices.begin(), devices.end());
    const detail::HostForward host(program_, {});
    if (auto r = host.open(list, drop); !r)
        return lift_host(std::move(r));
    host.warn_other_drops();
    return {};
}

std::expected<void, NetfilterError> Nft::enable_forwarding() {
    const std::lock_guard lock(mutex_);
    Runner nft(program_);
    // Where the host has an iptables FORWARD, the drops stand at the end of its
    // acceptance there, after the host's own rules; only on a host without one
    // do they stand in our forward chain.
    auto devices = restore_devices(detail::HostForward(program_, {}).variants().empty());
    if (!devices)
        return std::unexpected(devices.error());
    if (auto r = nft.enable_tap_forward(); !r)
        return lift(std::move(r));
    if (auto r = nft.replace_masquerade(masquerade_marked()); !r)
        return lift(std::move(r));
    return open_host_forward(*devices, true);
}

std::expected<void, NetfilterError> Nft::enable_routing() {
    const std::lock_guard lock(mutex_);
    Runner nft(program_);
    if (auto r = nft.remove_in_both("postrouting", masquerade_rule); !r)
        return lift(std::move(r));
    auto devices = restore_devices(false);
    if (!devices)
        return std::unexpected(devices.error());
    if (auto r = nft.enable_tap_forward(); !r)
        return lift(std::move(r));
    return open_host_forward(*devices, false);
}

// Only the acceptance, the drops and the masquerading go: the devices' marking
// rules stay, so networks that are still connected keep being marked when
// forwarding comes back on.
std::expected<void, NetfilterError> Nft::disable_forwarding() {
    const std::lock_guard lock(mutex_);
    Runner nft(program_);
    if (auto r = nft.remove_in_both("forward", [](const Rule& r) { return default_accept_rule(r) || drop_rule({})(r); });
        !r)
        return lift(std::move(r));
    if (auto r = nft.remove_in_both("postrouting", masquerade_rule); !r)
        return lift(std::move(r));
    return lift_host(detail::HostForward(program_, {}).close());
}

std::expected<void, NetfilterError> Nft::use_exit_node(std::string_view dev) {
    const std::lock_guard lock(mutex_);
    if (!is_device_name(dev))
        return bad_device();
    Runner nft(program_);
    if (auto r = disable_exit_node(); !r)
        return r;
    json batch = json::array();
    add_rule_to_batch(batch, "mangle-prerouting", exit_node_mark_from_exit_network(dev));
    add_rule_to_batch(batch, "mangle-prerouting", exit_node_mark(dev));
    add_rule_to_batch(batch, "mangle-prerouting", exit_node_mark_forwarded_reply(dev));
    add_rule_to_batch(batch, "mangle-prerouting", exit_node_restore_inbound(dev));
    add_rule_to_batch(batch, "mangle-prerouting", exit_node_local_mark(dev));
    add_rule_to_batch(batch, "mangle-output", exit_node_mark_earlier_reply());
    add_rule_to_batch(batch, "mangle-output", exit_node_restore());
    if (auto r = nft.apply(std::move(batch)); !r)
        return lift(std::move(r));
    detail::warn_unmarked_reverse_path_checks(program_);
    return {};
}

// Also takes away the chain of earlier versions (added first, so that its
// deletion succeeds where it is absent; all in one transaction).
std::expected<void, NetfilterError> Nft::disable_exit_node() {
    const std::lock_guard lock(mutex_);
    json batch = json::array();
    for (auto family : kFamilies) {
        batch.push_back(flush_chain(family, "mangle-prerouting"));
        batch.push_back(flush_chain(family, "mangle-output"));
        const auto& c = kEarlierExitNodeChain;
        const json earlier = {{"family", family}, {"table", kTable}, {"name", c.name}};
        json spec = earlier;
        spec.update({{"type", c.type}, {"hook", c.hook}, {"prio", c.prio}, {"policy", "accept"}});
        batch.push_back({{"add", {{"chain", std::move(spec)}}}});
        batch.push_back(flush_chain(family, c.name));
        batch.push_back({{"delete", {{"chain", earlier}}}});
    }
    return lift(Runner(program_).apply(std::move(batch)));
}

std::expected<void, NetfilterError> Nft::remove_own() {
    const std::lock_guard lock(mutex_);
    devices_.clear();
    // Adding the table first makes the deletion succeed when it is absent;
    // both happen in one transaction.
    json batch = json::array();
    for (auto family : kFamilies) {
        const json table = {{"table", {{"family", family}, {"name", kTable}}}};
        batch.push_back({{"add", table}});
        batch.push_back({{"delete", table}});
    }
    return lift(Runner(program_).apply_only(std::move(batch)));
}

// Also the iptables backend's chains and rules in every variant of the host: a
// run killed on iptables (or on its other variant) leaves them.
std::expected<void, NetfilterError> Nft::remove_all() {
    const std::lock_guard lock(mutex_);
    if (auto r = remove_own(); !r)
        return r;
    const detail::HostForward host(program_, {});
    for (const std::string& program : host.variants()) {
        if (auto r = Iptables(program).remove_own(); !r)
            return r;
    }
    return lift_host(host.close());
}

std::expected<void, NetfilterError> Nft::enable_port_forwarding() {
    const std::lock_guard lock(mutex_);
    Runner nft(program_);
    if (auto r = nft.enable_tap_forward(); !r)
        return lift(std::move(r));
    return lift(nft.replace_masquerade(masquerade_all()));
}

std::expected<void, NetfilterError> Nft::set_port_forwarding(Protocol protocol, std::uint16_t port,
                                                             std::span<const SocketAddr> targets) {
    const std::lock_guard lock(mutex_);
    Runner nft(program_);
    auto listed = nft.rules();
    if (!listed)
        return lift(std::unexpected(listed.error()));
    const auto current = std::find_if(listed->begin(), listed->end(), [&](const Rule& r) {
        return ours(r, "ip", "prerouting") && any_statement(r, [&](const json& s) {
                   const json* m = as_match(s);
                   return m && is_payload(member(*m, "left"), protocol_name(protocol), std::nullopt) &&
                          is_number(member(*m, "right"), port);
               });
    });
    if (current != listed->end()) {
        auto existing = dnat_targets(*current);
        if (!existing.empty() && same_targets(std::move(existing), targets))
            return {};
    }
    if (auto r = nft.remove_in_both("prerouting", port_rule(protocol, port)); !r)
        return lift(std::move(r));
    json batch = json::array();
    batch.push_back(
        {{"add", {{"rule", rule_object("ip", "prerouting", port_forward(protocol, port, targets), std::nullopt)}}}});
    return lift(nft.apply(std::move(batch)));
}

std::expected<std::vector<std::uint16_t>, NetfilterError> Nft::list_port_forwarding(Protocol protocol) {
    const std::lock_guard lock(mutex_);
    auto listed = Runner(program_).rules();
    if (!listed)
        return std::unexpected(NetfilterError::Nft(std::move(listed.error())));
    std::vector<std::uint16_t> ports;
    for (const Rule& r : *listed) {
        if (!ours(r, "ip", "prerouting"))
            continue;
        const bool counts = any_statement(r, [&](const json& s) {
            const json* m = as_match(s);
            return m && is_payload(member(*m, "left"), protocol_name(protocol), std::nullopt);
        });
        const bool has_dnat = any_statement(r, [](const json& s) { return member(s, "dnat") != nullptr; });
        if (!counts || !has_dnat)
            continue;
        for (const json& s : r.expr) {
            const json* m = as_match(s);
            const json* right = m ? member(*m, "right") : nullptr;
            if (right && right->is_number_integer()) {
                ports.push_back(static_cast<std::uint16_t>(right->get<std::int64_t>() & 0xffff));
                break;
            }
        }
    }
    return ports;
}

std::expected<void, NetfilterError> Nft::remove_port_forwarding(Protocol protocol, std::uint16_t port) {
    const std::lock_guard lock(mutex_);
    return lift(Runner(program_).remove_in_both("prerouting", port_rule(protocol, port)));
}

}  // namespace tarnwick_desktop::router
