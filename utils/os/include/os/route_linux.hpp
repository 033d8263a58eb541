#pragma once
// The Linux route access (os::route::linux): route netlink on a private socket
// per joined network.
//
// Api::new_ opens the socket and makes sure the overlay's IPv4 policy rules
// are in place:
//
//   priority  selector               action
//   8000      fwmark 0xB9223374      look up table 254 (main)     exit-node connections
//                                    without its default route
//   8010      fwmark 38200           look up table 254 (main)     the overlay's own socket
//   8020      fwmark 38200           look up table 253 (default)
//   8059      fwmark 0xB9223374      go to 8061                   exit-node connections
//   8060      not fwmark 38200       look up table 95             the overlay's routes
//   8061      fwmark 0xB9223374      look up table 95 without     exit-node connections
//                                    its default route
//
// and, only while table 95 holds a default route (an exit node in use):
//
//   8040      not fwmark 38200       look up table 95 without     the overlay's routes
//                                    its default route
//   8050      not fwmark 38200       look up table 254 (main)     the host's own routes
//                                    without its default route
//
// 8060 leaves the daemon's own traffic (mark 38200) out of table 95 altogether:
// what main and default do not route passes on to the host's own later rules
// (a policy-routed uplink in a table of its own keeps working), and with no
// route anywhere the send fails as unreachable. With an exit node in use table
// 95's default route leads into the exit network's TAP device, where the
// daemon would read its own datagrams, seal them and send them again, without
// end. The replies of connections opened toward the host (mark 0xB9223374)
// skip 8060 as well: they take main's specific routes (the LAN, a bridge, a
// TAP subnet), then table 95's routes but not its default route (a reply
// toward another network's routed subnet), then the host's own later rules (a
// second uplink's source rule) and main's default route last, as they did
// before the exit node was set.
//
// An exit node's default route in table 95 would take at 8060 everything that
// main reaches by a specific route (each TAP's subnet, the LAN, a container
// bridge, the admin's own routes): 8040 and 8050 keep table 95's specific
// routes first and main's next, so that only the default route changes. They
// stand only while a default route is in table 95 (add_exit_rules after it is
// added, remove_exit_rules_unless_used after it is deleted): otherwise main's
// specific routes would come before a policy-routed host's own rules. Api::new_
// neither adds nor deletes them; remove_rules deletes them with the others.
//
// A listed rule counts as ours when it has our priority, no selector beyond a
// (possibly inverted) fwmark, our mark and our table (8060: our table, whatever
// the mark; 8040 and 8050: exactly the rule above). Ours that differ from the
// wanted rule in mark, mask, inversion, table, action, jump target or
// suppressed prefix are deleted by their full selector and the wanted rule is
// added (an 8000 of earlier versions, which suppressed nothing, is replaced);
// rules of other programs, at the same priorities too, are left alone, and one
// that carries exactly the selector of a wanted rule (8000, 8010, 8020) but
// looks up another table stands in for it: nothing is added beside it. Rule
// 8030 (mark 38200, unreachable) of earlier runs is ours as well (any action)
// and is only deleted.
//
// The Api then adds, deletes and lists the routes that its interface owns in
// table 95; the interface index is looked up by name for every operation, so
// once the device is gone every operation fails. Requests of one Api go one at
// a time over its socket, from the calling task (the socket is non-blocking and
// waits through the runtime). Every wait for an answer is bounded (5 s by
// default); a malformed, truncated or missing answer is an Error, never a hang.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <linux/fib_rules.h>

#include "os/netlink.hpp"
#include "os/route.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace os::route::linux {

inline constexpr std::uint32_t kExitNodeMark = 0xB9223374;  // the exit-node netfilter rules' mark
inline constexpr std::uint32_t kSocketMark = 38200;         // the overlay socket's mark (0x9538)
inline constexpr std::uint8_t kMainTable = 254;
inline constexpr std::uint8_t kDefaultTable = 253;
inline constexpr std::uint8_t kRouteProtocol = 4;  // RTPROT_STATIC
// FRA_SUPPRESS_PREFIXLEN of a rule that suppresses nothing (the kernel's -1).
inline constexpr std::uint32_t kNoSuppress = 0xFFFFFFFF;
inline constexpr std::chrono::seconds kAnswerLimit{5};

// One IPv4 policy rule as the kernel lists it.
struct Rule {
    fib_rule_hdr header{};
    std::uint32_t priority = 0;         // FRA_PRIORITY, 0 when absent
    std::uint32_t fwmark = 0;           // FRA_FWMARK, 0 when absent
    std::uint32_t fwmask = 0;           // FRA_FWMASK, 0 when absent
    std::uint32_t table_attribute = 0;  // FRA_TABLE, 0 when absent
    std::uint32_t goto_target = 0;      // FRA_GOTO, 0 when absent
    // FRA_SUPPRESS_PREFIXLEN: results of this prefix length or shorter are
    // passed over; kNoSuppress when absent.
    std::uint32_t suppress_prefixlength = kNoSuppress;
    // Matches on more than a mark: addresses, TOS, interfaces, ports, protocol,
    // user ids, tunnel id or l3mdev.
    bool other_selectors = false;

    // The selector is inverted ("not fwmark ...").
    bool inverted() const { return (header.flags & FIB_RULE_INVERT) != 0; }
    std::uint8_t table() const { return header.table; }
    // FRA_TABLE when present (tables above 255), else the header's table.
    std::uint32_t effective_table() const { return table_attribute ? table_attribute : header.table; }
};

// A rule the overlay wants.
struct WantedRule {
    std::uint32_t priority;
    std::uint32_t fwmark;  // 0: every packet
    std::uint8_t table;    // 0 for an action that looks up no table
    std::uint8_t action = FR_ACT_TO_TBL;
    bool invert = false;  // every packet except those with the mark
    std::uint32_t goto_target = 0;  // FR_ACT_GOTO: the priority it continues at
    std::uint32_t suppress_prefixlength = kNoSuppress;
    // Ours whatever it looks up (rules of earlier runs, only ever deleted).
    bool any_table = false;
    // Ours on its mark and table whatever its action and suppression (earlier
    // versions put in another suppression); another program's rule on its very
    // selector that looks up another table still stands in for it.
    bool any_suppression = false;
};

inline constexpr WantedRule kRules[] = {
    {8000, kExitNodeMark, kMainTable, FR_ACT_TO_TBL, false, 0, 0, false, true},
    {8010, kSocketMark, kMainTable},
    {8020, kSocketMark, kDefaultTable},
    {8059, kExitNodeMark, 0, FR_ACT_GOTO, false, 8061},
    {8060, kSocketMark, static_cast<std::uint8_t>(kTable), FR_ACT_TO_TBL, true},
    {8061, kExitNodeMark, static_cast<std::uint8_t>(kTable), FR_ACT_TO_TBL, false, 0, 0},
};

// The rules that stand only while table 95 holds a default route.
inline constexpr WantedRule kExitRules[] = {
    {8040, kSocketMark, static_cast<std::uint8_t>(kTable), FR_ACT_TO_TBL, true, 0, 0},
    {8050, kSocketMark, kMainTable, FR_ACT_TO_TBL, true, 0, 0},
};

// Rules of ours that earlier runs put in and that are no longer wanted: any
// listed rule that is ours for one of these (any action) is deleted.
inline constexpr WantedRule kRetiredRules[] = {
    {8030, kSocketMark, 0, FR_ACT_UNREACHABLE, false, 0, kNoSuppress, true},
};

// A change to the listed rules: delete a listed rule, or add a wanted one.
struct RuleChange {
    enum class Kind { Delete, Add } kind;
    Rule rule;          // Delete: the listed rule
    WantedRule wanted;  // Add: the wanted rule
};

// Whether `rule` is one of ours for `wanted` / is exactly `wanted`.
bool is_ours(const Rule& rule, const WantedRule& wanted);
bool matches(const Rule& rule, const WantedRule& wanted);
// Whether `rule` is ours for any wanted, exit or retired rule.
bool is_any_of_ours(const Rule& rule);

// The changes that bring the listed rules in line with kRules (kExitRules are
// neither added nor deleted), wanted rule after wanted rule: deletions of ours
// that differ, then the add when no listed rule is exactly the wanted one (nor
// another program's that stands in for it); then deletions of retired rules of
// ours. The kernel deletes the first rule that a selector matches and does not
// compare the inversion, so where ours at a priority must go, every one of ours
// there goes (marked selectors first) and the wanted one is added again.
std::vector<RuleChange> plan_rules(const std::vector<Rule>& listed);

// A route message's entry and output interface; none without RTA_OIF or without
// a usable gateway, and none for a message that does not parse. A gateway route
// without RTA_DST gets the unspecified address of the gateway's family.
std::optional<std::pair<Entry, std::uint32_t>> parse_route_message(const netlink::Message& m);
// The same, telling a message that does not parse (Malformed) from one that
// simply is no gateway route through an interface (none).
[[nodiscard]] std::expected<std::optional<std::pair<Entry, std::uint32_t>>, Error> decode_route_message(
    const netlink::Message& m);
// A rule message; Malformed when it does not parse.
[[nodiscard]] std::expected<Rule, Error> parse_rule_message(const netlink::Message& m);

// The datagram socket to the kernel; a seam so that tests can play the kernel.
class NetlinkSocket {
public:
    virtual ~NetlinkSocket() = default;
    // Sends one request datagram to the kernel.
    [[nodiscard]] virtual std::expected<void, Error> send(std::span<const std::uint8_t> datagram) = 0;
    // Waits for the next datagram from the kernel; cancellable (a cancelled
    // receive takes nothing). A datagram cut short by the buffer is Malformed.
    [[nodiscard]] virtual runtime::Task<std::expected<netlink::Bytes, Error>> receive() = 0;
};

// A route-netlink socket in the calling thread's network namespace
// (close-on-exec, non-blocking, waiting through `executor`).
[[nodiscard]] std::expected<std::unique_ptr<NetlinkSocket>, Error> open_socket(runtime::Executor executor);

struct ApiOptions {
    // None: Api::new_ opens one in the calling thread's namespace.
    std::unique_ptr<NetlinkSocket> socket;
    // The clock of the answer limit.
    std::shared_ptr<const runtime::Clock> clock;
    runtime::Duration answer_limit = kAnswerLimit;
};

class Api final : public RouteTableApi {
public:
    // Opens the socket, then lists the IPv4 rules and applies plan_rules; the
    // first failure is returned and the socket is closed.
    [[nodiscard]] static runtime::Task<std::expected<Api, Error>> new_(std::string name, ApiOptions options = {});

    Api(Api&&) noexcept;
    Api& operator=(Api&&) noexcept;
    ~Api() override;

    const std::string& name() const { return name_; }

    // The index of the named interface (RTM_GETLINK by IFLA_IFNAME). No answer
    // within the limit: Timeout; a refusal: Netlink; an answer without a link:
    // NoResponse.
    [[nodiscard]] runtime::Task<std::expected<std::uint32_t, Error>> get_if_index(std::string_view name) const;

    [[nodiscard]] runtime::Task<std::expected<void, Error>> add(IpAddr destination, std::uint8_t prefix,
                                                                std::optional<IpAddr> next_hop,
                                                                std::uint32_t metric) override;
    [[nodiscard]] runtime::Task<std::expected<void, Error>> delete_(IpAddr destination, std::uint8_t prefix,
                                                                    std::optional<IpAddr> next_hop) override;
    [[nodiscard]] runtime::Task<std::expected<EntrySet, Error>> load4() override;
    // The rules of kExitRules: added where missing; deleted unless table 95
    // still holds an IPv4 default route through any interface (several
    // networks share them). One process-wide lock orders the two, so that a
    // deletion never takes the rules of a default route added meanwhile.
    [[nodiscard]] runtime::Task<std::expected<void, Error>> add_exit_rules() override;
    [[nodiscard]] runtime::Task<std::expected<void, Error>> remove_exit_rules_unless_used() override;

    struct Connection;  // src/route_linux.cpp

private:
    Api(std::string name, std::shared_ptr<Connection> connection);

    std::string name_;
    std::shared_ptr<Connection> connection_;
};

// Deletes every listed rule that counts as ours (each by its whole selector),
// for the daemon's exit once no network is left; rules of other programs stay.
// Nothing of ours being there is success.
[[nodiscard]] runtime::Task<std::expected<void, Error>> remove_rules(ApiOptions options = {});

}  // namespace os::route::linux
