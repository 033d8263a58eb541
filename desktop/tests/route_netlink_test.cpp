// The route access without a kernel: the message reader on malformed input, the
// route and rule readers, the policy-rule plan, and the Api against a scripted
// kernel (the request bytes, refusals, malformed answers, the answer limit).

#include <atomic>
#include <cstring>

#include "logger/logger.hpp"
#include "route_support.hpp"
#include "tarnwick_testing/eventually.hpp"

namespace {

using namespace route_test;
using os::route::linux::Api;
using os::route::linux::ApiOptions;
using os::route::linux::plan_rules;
using os::route::linux::Rule;
using os::route::linux::RuleChange;

// `len` is what the header claims, not what is built: the result has the 16 bytes of the header
// whatever the claim. That gives a length below the header (8), an exact one (16), or one that
// needs bytes appended by the caller (18 with two more).
Bytes header_only(std::uint32_t len, std::uint16_t type = RTM_NEWROUTE, std::uint32_t seq = 0) {
    nlmsghdr h{};
    h.nlmsg_len = len;
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    Bytes out(sizeof h);
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

TEST(RouteNetlink, SplitAndAttributesRefuseMalformedInput) {
    const Bytes good = route_message(3, {.destination = "10.1.0.0", .prefix = 16, .gateway = "10.8.0.2"});
    Bytes cut = good;
    // Only the bytes are shortened; the length in the header still counts the six that are gone,
    // so the message claims to run past the datagram.
    cut.resize(cut.size() - 6);
    Bytes bad_attr = good;
    // The first attribute (after 16 + 12 bytes of headers) claims more than the message holds.
    const std::uint16_t huge = 200;
    std::memcpy(bad_attr.data() + 28, &huge, 2);
    Bytes short_attr = good;
    // An attribute's length counts its own 4-byte header, so 2 cannot be a valid one; a reader
    // that advanced by it would land inside the same attribute.
    const std::uint16_t tiny = 2;
    std::memcpy(short_attr.data() + 28, &tiny, 2);

    struct Case {
        const char* label;
        Bytes datagram;
        bool split_ok;
        bool attrs_ok;
    };
    // Splitting looks at message lengths alone, so both broken attributes pass it and fail in the
    // second step. A bare 16-byte header also splits, but lacks the 12 bytes of rtmsg that must
    // come before the attributes. The empty datagram yields no messages, so its `attrs_ok` is not
    // consulted. Five trailing bytes are too few for another header and spoil the whole datagram,
    // the good message included.
    const Case cases[] = {
        {"a whole message", good, true, true},
        {"an empty datagram", {}, true, true},
        {"fewer bytes than a header", Bytes(10, 0), false, false},
        {"length below the header", header_only(8), false, false},
        {"length past the datagram", cut, false, false},
        {"header without payload", header_only(16), true, false},
        {"attribute past the payload", bad_attr, true, false},
        {"attribute shorter than its header", short_attr, true, false},
        {"trailing bytes", join({good, Bytes(5, 0)}), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto messages = os::netlink::split_messages(c.datagram);
        ASSERT_EQ(messages.has_value(), c.split_ok);
        if (!messages)
            continue;
        for (const Message& m : *messages) {
            auto attrs = os::netlink::parse_attributes(m.payload, sizeof(rtmsg));
            EXPECT_EQ(attrs.has_value(), c.attrs_ok);
            if (!attrs) {
                EXPECT_EQ(attrs.error().to_string(), "malformed rtnetlink answer");
            }
            // The route reader must refuse exactly where the attribute reader does, instead of
            // returning a route with fields missing.
            EXPECT_EQ(os::route::linux::decode_route_message(m).has_value(), c.attrs_ok);
        }
    }
}

// Every cut of a dump datagram, and every length field made too large or too
// small, reads as whole messages or as Malformed; never past the bytes (the
// sanitizer build checks the reads).
TEST(RouteNetlink, EveryCutAndBadLengthOfADumpIsReadSafely) {
    const Bytes dump = join({route_message(4, {.destination = "10.1.0.0", .prefix = 16, .gateway = "10.8.0.2"}),
                             rule_message(4, {.priority = 8020, .fwmark = 38200, .table = 253}),
                             route_message(4, {.gateway = "10.8.0.3", .metric = 1}), done(4)});
    // Every reader gets every message whatever its type, so the rule reader also meets route
    // messages. The results are dropped because either outcome is acceptable; what counts is that
    // the reads stay in bounds.
    auto read_all = [](std::span<const std::uint8_t> datagram) {
        auto messages = os::netlink::split_messages(datagram);
        if (!messages)
            return;
        for (const Message& m : *messages) {
            (void)os::route::linux::decode_route_message(m);
            (void)os::route::linux::parse_rule_message(m);
            (void)os::netlink::error_code(m);
        }
    };
    for (std::size_t n = 0; n <= dump.size(); ++n)
        read_all(std::span(dump).first(n));
    // The offset moves one byte at a time, so the two-byte values hit each length field of
    // messages and attributes, also half overlapped, along with types, flags and payload. 0 could
    // stall a loop that advances by the length, 3 is below both header sizes, and 0xFFFF is past
    // the end.
    for (std::size_t at = 0; at + 2 <= dump.size(); ++at) {
        for (std::uint16_t value : {std::uint16_t{0}, std::uint16_t{3}, std::uint16_t{0xFFFF}}) {
            Bytes bad = dump;
            std::memcpy(bad.data() + at, &value, 2);
            read_all(bad);
        }
    }
}

TEST(RouteNetlink, RouteMessagesGiveGatewayRoutesThroughAnInterface) {
    struct Case {
        const char* label;
        RouteMessage message;
        std::optional<std::pair<Entry, std::uint32_t>> want;
    };
    const Case cases[] = {
        {"gateway route",
         {.oif = 7, .destination = "10.1.0.0", .prefix = 16, .gateway = "10.8.0.2", .metric = 3},
         std::pair{entry("10.1.0.0", 16, "10.8.0.2", 3), 7u}},
        {"metric absent is 0",
         {.oif = 9, .destination = "10.1.0.0", .prefix = 16, .gateway = "10.8.0.2"},
         std::pair{entry("10.1.0.0", 16, "10.8.0.2", 0), 9u}},
        {"default route", {.oif = 7, .gateway = "10.8.0.2"}, std::pair{entry("0.0.0.0", 0, "10.8.0.2"), 7u}},
        {"IPv6 default route", {.oif = 7, .gateway = "fd00::2"}, std::pair{entry("::", 0, "fd00::2"), 7u}},
        {"on-link route", {.oif = 7, .destination = "10.1.0.0", .prefix = 16}, std::nullopt},
        {"no output interface",
         {.oif = std::nullopt, .destination = "10.1.0.0", .prefix = 16, .gateway = "10.8.0.2"},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto messages = os::netlink::split_messages(route_message(1, c.message));
        ASSERT_TRUE(messages.has_value());
        const auto got = os::route::linux::parse_route_message(messages->front());
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->first, c.want->first);
            // Compared separately, since equality of entries does not show a difference in metric.
            EXPECT_EQ(got->first.metric, c.want->first.metric);
            EXPECT_EQ(got->second, c.want->second);
        }
    }
    // An address attribute of another size is ignored; a number of another size is malformed.
    rtmsg h{};
    h.rtm_family = AF_INET;
    // Three bytes fit neither an IPv4 nor an IPv6 address. With that gateway ignored, the message
    // reads like an on-link route and gives no entry.
    const std::uint8_t odd[3] = {1, 2, 3};
    auto m = os::netlink::split_messages(
        MessageBuilder(RTM_NEWROUTE, 0).header(h).attr(RTA_GATEWAY, odd).attr_u32(RTA_OIF, 7).finish(1));
    EXPECT_FALSE(os::route::linux::parse_route_message(m->front()).has_value());
    const std::uint8_t two[2] = {7, 0};
    m = os::netlink::split_messages(MessageBuilder(RTM_NEWROUTE, 0).header(h).attr(RTA_OIF, two).finish(1));
    // Asked of decode_route_message, because this message has no gateway and parse_route_message
    // would give nothing for it even if the short number were accepted.
    EXPECT_FALSE(os::route::linux::decode_route_message(m->front()).has_value());
}

TEST(RouteNetlink, RuleMessagesKeepTheirSelector) {
    const Rule r = as_rule({.priority = 8020, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .table = 253});
    EXPECT_EQ(r.priority, 8020u);
    EXPECT_EQ(r.fwmark, 38200u);
    EXPECT_EQ(r.fwmask, 0xFFFFFFFFu);
    EXPECT_EQ(r.table(), 253);
    EXPECT_EQ(r.table_attribute, 253u);
    EXPECT_EQ(r.header.action, FR_ACT_TO_TBL);
    EXPECT_FALSE(r.other_selectors);
    // An input interface narrows the rule to part of the traffic. The flag records that, and the
    // plan then treats the rule as another program's even on our mark and table.
    EXPECT_TRUE(as_rule({.priority = 8010, .fwmark = 38200, .table = 254, .iifname = "eth0"}).other_selectors);
    EXPECT_EQ(r.goto_target, 0u);
    // Absence needs a value of its own, because 0 is a real setting: it makes a lookup ignore
    // routes of prefix length 0, that is, default routes.
    EXPECT_EQ(r.suppress_prefixlength, os::route::linux::kNoSuppress);
    const Rule jump = as_rule({.priority = 8059, .fwmark = 0xB9223374, .action = FR_ACT_GOTO, .goto_target = 8061});
    EXPECT_EQ(jump.goto_target, 8061u);
    EXPECT_EQ(as_rule({.priority = 8061, .fwmark = 0xB9223374, .table = 95, .suppress = 0}).suppress_prefixlength, 0u);

    fib_rule_hdr h{};
    const std::uint8_t three[3] = {1, 2, 3};
    auto m = os::netlink::split_messages(MessageBuilder(RTM_NEWRULE, 0).header(h).attr(FRA_PRIORITY, three).finish(1));
    EXPECT_FALSE(os::route::linux::parse_rule_message(m->front()).has_value());
}

TEST(RouteNetlink, RulePlanTouchesOnlyOurs) {
    // Table 254 is the kernel's main table. With suppression 0 the lookup uses main's more
    // specific routes but not its default route, so a packet that matches nothing narrower goes on
    // to the later rules.
    const RuleMessage r8000{.priority = 8000, .fwmark = 0xB9223374, .fwmask = 0xFFFFFFFF, .table = 254, .suppress = 0};
    // Main's default route too, as earlier versions put it in.
    const RuleMessage old8000{.priority = 8000, .fwmark = 0xB9223374, .fwmask = 0xFFFFFFFF, .table = 254};
    // While an exit node's default route stands.
    const RuleMessage r8040{
        .priority = 8040, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .table = 95, .invert = true, .suppress = 0};
    // Rules run from the lowest priority number up. With 8040 and 8050 in place, a packet without
    // mark 38200 tries the specific routes of table 95, then those of main, and reaches table 95's
    // default route only at 8060.
    const RuleMessage r8050{
        .priority = 8050, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .table = 254, .invert = true, .suppress = 0};
    const RuleMessage r8010{.priority = 8010, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .table = 254};
    const RuleMessage r8020{.priority = 8020, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .table = 253};
    // A packet marked 0xB9223374 does not carry 38200, so the inverted rule at 8060 would match it
    // and could send it to table 95's default route. The jump takes it past 8060 to 8061, which
    // looks up the same table without that default route.
    const RuleMessage r8059{
        .priority = 8059, .fwmark = 0xB9223374, .fwmask = 0xFFFFFFFF, .action = FR_ACT_GOTO, .goto_target = 8061};
    // Inverted: it matches every packet that does not carry mark 38200. Packets with that mark
    // have been through main (8010) and table 253 (8020) and pass this rule by.
    const RuleMessage r8060{.priority = 8060, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .table = 95, .invert = true};
    const RuleMessage r8061{.priority = 8061, .fwmark = 0xB9223374, .fwmask = 0xFFFFFFFF, .table = 95, .suppress = 0};
    const RuleMessage plain8060{.priority = 8060, .table = 95};  // every packet, as older runs put it in
    // No wanted rule sits at 8030, so the plan may delete this one but adds nothing in its place.
    const RuleMessage stop8030{.priority = 8030, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .action = FR_ACT_UNREACHABLE};
    struct Case {
        const char* label;
        // The order is part of the input, since a deletion takes the first rule that fits its
        // selector. With the old 8000 before ours one deletion is enough; with ours first, both
        // are deleted and ours is added again.
        std::vector<RuleMessage> listed;
        std::vector<std::string> want;  // "add 8000", "delete 8020 table 100"
    };
    // An empty list yields the six wanted rules by priority, and those six listed yield no change,
    // so planning again after a successful run is harmless. Whether another program's rule stands
    // in for ours depends on the priority: on our mark with another table, one at 8000, 8010 or
    // 8020 keeps ours from being added, while at 8060 or 8061 ours is added beside it.
    const Case cases[] = {
        {"none listed", {}, {"add 8000", "add 8010", "add 8020", "add 8059", "add 8060", "add 8061"}},
        {"all in place", {r8000, r8010, r8020, r8059, r8060, r8061}, {}},
        {"the four of earlier versions",
         {old8000, r8010, r8020, r8060},
         {"delete 8000 table 254", "add 8000", "add 8059", "add 8061"}},
        {"an 8000 of earlier versions",
         {old8000, r8010, r8020, r8059, r8060, r8061},
         {"delete 8000 table 254", "add 8000"}},
        {"an 8000 of earlier versions before ours",
         {old8000, r8000, r8010, r8020, r8059, r8060, r8061},
         {"delete 8000 table 254"}},
        // Its deletion could take ours, listed before it: both go, ours comes back.
        {"an 8000 of earlier versions after ours",
         {r8000, old8000, r8010, r8020, r8059, r8060, r8061},
         {"delete 8000 table 254", "delete 8000 table 254", "add 8000"}},
        {"our mark and main at 8000 with another suppression",
         {{.priority = 8000, .fwmark = 0xB9223374, .fwmask = 0xFFFFFFFF, .table = 254, .suppress = 8},
          r8010,
          r8020,
          r8059,
          r8060,
          r8061},
         {"delete 8000 table 254", "add 8000"}},
        // They stand while an exit node's default route does: the plan of
        // every new route access leaves them, and adds none.
        {"the exit node's rules", {r8000, r8010, r8020, r8040, r8050, r8059, r8060, r8061}, {}},
        {"an older run's plain 8060",
         {r8000, r8010, r8020, r8059, plain8060, r8061},
         {"delete 8060 table 95", "add 8060"}},
        {"an older run's plain 8060 after ours",
         {r8000, r8010, r8020, r8059, r8060, plain8060, r8061},
         {"delete not 8060 table 95", "delete 8060 table 95", "add 8060"}},
        {"an older run's plain 8060 before ours",
         {r8000, r8010, r8020, r8059, plain8060, r8060, r8061},
         {"delete 8060 table 95"}},
        {"ours not inverted",
         {r8000, r8010, r8020, r8059, {.priority = 8060, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .table = 95}, r8061},
         {"delete 8060 table 95", "add 8060"}},
        {"another program's 8060 on our mark, another table",
         {r8000,
          r8010,
          r8020,
          r8059,
          {.priority = 8060, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .table = 100, .invert = true},
          {.priority = 8060, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .table = 100},
          r8061},
         {"add 8060"}},
        {"an earlier run's stop at 8030",
         {r8000, r8010, r8020, stop8030, r8059, r8060, r8061},
         {"delete 8030 table 0"}},
        {"an earlier run's 8030 with another action",
         {r8000,
          r8010,
          r8020,
          r8059,
          r8060,
          r8061,
          {.priority = 8030, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .action = FR_ACT_PROHIBIT},
          {.priority = 8030, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .table = 254}},
         {"delete 8030 table 0", "delete 8030 table 254"}},
        // Another program's rule on our very selector that looks up a table
        // of its own does that rule's part its own way: it stays, and ours
        // is not added beside it.
        {"another program's 8020 on our mark, another table",
         {r8000, r8010, {.priority = 8020, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .table = 100}, r8059, r8060, r8061},
         {}},
        {"another program's 8000 on our mark, another table, suppressing",
         {{.priority = 8000, .fwmark = 0xB9223374, .fwmask = 0xFFFFFFFF, .table = 100, .suppress = 0},
          r8010,
          r8020,
          r8059,
          r8060,
          r8061},
         {}},
        {"another program's 8010 and 8000 on our marks, other tables",
         {{.priority = 8000, .fwmark = 0xB9223374, .fwmask = 0xFFFFFFFF, .table = 100},
          {.priority = 8010, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .table = 101},
          r8020,
          r8059,
          r8060,
          r8061},
         {}},
        {"another program's 8020 beside ours",
         {r8000,
          r8010,
          {.priority = 8020, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .table = 100},
          r8020,
          r8059,
          r8060,
          r8061},
         {}},
        {"our mark at 8010 under a narrower mask",
         {r8000, {.priority = 8010, .fwmark = 38200, .fwmask = 0xFFFF, .table = 254}, r8020, r8059, r8060, r8061},
         {"delete 8010 table 254", "add 8010"}},
        {"our mark at 8000 inverted",
         {{.priority = 8000, .fwmark = 0xB9223374, .fwmask = 0xFFFFFFFF, .table = 254, .invert = true},
          r8010,
          r8020,
          r8059,
          r8060,
          r8061},
         {"delete not 8000 table 254", "add 8000"}},
        {"table 95 at 8060 with another action",
         {r8000, r8010, r8020, r8059, {.priority = 8060, .table = 95, .action = FR_ACT_BLACKHOLE}, r8061},
         {"delete 8060 table 95", "add 8060"}},
        // Ours at 8059 and 8061 never had another action or suppression:
        // another program's rules on our mark there stay, and ours are added
        // beside them. A jump elsewhere goes: the kernel refuses ours beside it.
        {"another program's blackhole and unsuppressed lookup at 8059 and 8061",
         {r8000,
          r8010,
          r8020,
          {.priority = 8059, .fwmark = 0xB9223374, .fwmask = 0xFFFFFFFF, .action = FR_ACT_BLACKHOLE},
          r8060,
          {.priority = 8061, .fwmark = 0xB9223374, .fwmask = 0xFFFFFFFF, .table = 95}},
         {"add 8059", "add 8061"}},
        {"8059 going elsewhere",
         {r8000,
          r8010,
          r8020,
          {.priority = 8059, .fwmark = 0xB9223374, .fwmask = 0xFFFFFFFF, .action = FR_ACT_GOTO, .goto_target = 8070},
          r8060,
          r8061},
         {"delete 8059 table 0", "add 8059"}},
        {"ours at 8059 and 8061 under a narrower mask",
         {r8000,
          r8010,
          r8020,
          {.priority = 8059, .fwmark = 0xB9223374, .fwmask = 0xFFFF, .action = FR_ACT_GOTO, .goto_target = 8061},
          r8060,
          {.priority = 8061, .fwmark = 0xB9223374, .fwmask = 0xFFFF, .table = 95, .suppress = 0}},
         {"delete 8059 table 0", "add 8059", "delete 8061 table 95", "add 8061"}},
        {"foreign rules at our priorities",
         {{.priority = 8000, .fwmark = 0x1234, .fwmask = 0xFFFFFFFF, .table = 254},
          {.priority = 8010, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .table = 254, .iifname = "eth0"},
          {.priority = 8030, .fwmark = 0x1234, .fwmask = 0xFFFFFFFF, .action = FR_ACT_UNREACHABLE},
          {.priority = 8030, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .action = FR_ACT_PROHIBIT, .iifname = "eth0"},
          {.priority = 8059, .fwmark = 0x1234, .fwmask = 0xFFFFFFFF, .action = FR_ACT_GOTO, .goto_target = 8061},
          {.priority = 8060, .table = 100},
          {.priority = 8060, .fwmark = 0x1234, .fwmask = 0xFFFFFFFF, .table = 100, .invert = true},
          {.priority = 8061, .fwmark = 0xB9223374, .fwmask = 0xFFFFFFFF, .table = 100, .suppress = 0},
          r8020},
         {"add 8000", "add 8010", "add 8059", "add 8060", "add 8061"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Rule> listed;
        for (const auto& m : c.listed)
            listed.push_back(as_rule(m));
        std::vector<std::string> got;
        for (const RuleChange& change : plan_rules(listed)) {
            // `wanted` is read for additions and `rule` for deletions. The deletion text names the
            // inversion and the table because several rules can share a priority; a rule without a
            // table, such as a jump or a stop, prints table 0.
            if (change.kind == RuleChange::Kind::Add)
                got.push_back(fmt::format("add {}", change.wanted.priority));
            else
                got.push_back(fmt::format("delete {}{} table {}", change.rule.inverted() ? "not " : "",
                                          change.rule.priority, change.rule.effective_table()));
        }
        // The order is compared too: a priority's deletions come before its addition, or the
        // deletion could take the rule just added.
        EXPECT_EQ(got, c.want);
    }
}

// --- the Api against a scripted kernel --------------------------------------------

struct Attr {
    // Equality covers the raw bytes, so a right number sent in the wrong width fails as well.
    std::uint16_t type;
    Bytes data;
    bool operator==(const Attr&) const = default;
};

// `header` is the size of the fixed struct before the attributes, such as sizeof(rtmsg). The parse
// result is used unchecked, so this suits only requests known to be well formed. Order and
// duplicates are kept, which lets callers compare the exact layout.
std::vector<Attr> attrs_of(const Message& m, std::size_t header) {
    std::vector<Attr> out;
    const auto attrs = os::netlink::parse_attributes(m.payload, header);
    for (const auto& a : *attrs)
        out.push_back({a.type, Bytes(a.data.begin(), a.data.end())});
    return out;
}

// Netlink numbers travel in the host's byte order, so a plain copy gives the expected bytes.
Bytes u32(std::uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

Bytes v4(const char* text) {
    const auto b = ip(text).to_v4().to_bytes();
    return Bytes(b.begin(), b.end());
}

class RouteApiTest : public ::testing::Test {
protected:
    // The kernel's handler must be set before this call, because creating the Api already lists
    // and adds rules. The result is empty both when creation fails and when it does not finish in
    // time. Request timeouts follow `clock_`, which stands still until a test advances it.
    std::optional<Api> make_api(std::string name = "tw0") {
        ApiOptions options;
        options.socket = std::make_unique<KernelSocket>(kernel_);
        options.clock = clock_;
        auto api = run_for(rt_, Api::new_(std::move(name), std::move(options)));
        if (!api || !api->has_value())
            return std::nullopt;
        return std::move(**api);
    }

    runtime::Runtime rt_{2};
    std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<Kernel> kernel_ = std::make_shared<Kernel>();
};

TEST_F(RouteApiTest, NewInstallsTheRulesWithTheirFlagsAndAttributes) {
    kernel_->handler = simple_kernel();
    ASSERT_TRUE(make_api().has_value());
    const auto sent = kernel_->requests();
    // One listing and six additions; nothing is deleted, as the scripted kernel lists none of our
    // rules.
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[0].type, RTM_GETRULE);
    EXPECT_EQ(sent[0].flags, NLM_F_REQUEST | NLM_F_DUMP);
    struct Want {
        std::uint32_t priority, mark;
        std::uint8_t table, action;
        std::uint32_t flags;
        std::vector<Attr> extra;  // after FRA_PRIORITY
    };
    // The jump at 8059 has table 0 in its header, since its target is the rule named in FRA_GOTO
    // and not a table.
    const Want wanted[] = {
        {8000, 0xB9223374, 254, FR_ACT_TO_TBL, 0, {{FRA_SUPPRESS_PREFIXLEN, u32(0)}}},
        {8010, 38200, 254, FR_ACT_TO_TBL, 0, {}},
        {8020, 38200, 253, FR_ACT_TO_TBL, 0, {}},
        {8059, 0xB9223374, 0, FR_ACT_GOTO, 0, {{FRA_GOTO, u32(8061)}}},
        {8060, 38200, 95, FR_ACT_TO_TBL, FIB_RULE_INVERT, {}},
        {8061, 0xB9223374, 95, FR_ACT_TO_TBL, 0, {{FRA_SUPPRESS_PREFIXLEN, u32(0)}}},
    };
    for (std::size_t i = 0; i < std::size(wanted); ++i) {
        const Want& w = wanted[i];
        SCOPED_TRACE(w.priority);
        const Message& m = sent[1 + i];
        EXPECT_EQ(m.type, RTM_NEWRULE);
        // 0x605 is request (1), acknowledge (4), exclusive (0x200) and create (0x400): an
        // identical rule already there makes the kernel refuse, not replace it.
        EXPECT_EQ(m.flags, 0x605);
        const auto h = *os::netlink::read_header<fib_rule_hdr>(m.payload);
        EXPECT_EQ(h.family, AF_INET);
        EXPECT_EQ(h.table, w.table);
        EXPECT_EQ(h.action, w.action);
        EXPECT_EQ(h.flags, w.flags);
        // The three fields are unsigned, so a sum of 0 means that each is 0: the rule selects by
        // mark alone, not by address or service type.
        EXPECT_EQ(h.src_len + h.dst_len + h.tos, 0);
        // No mask is sent: for a mark without one the kernel compares all 32 bits, and lists the
        // rule with mask 0xFFFFFFFF, the form in which the plan recognises it as in place.
        std::vector<Attr> want{{FRA_FWMARK, u32(w.mark)}, {FRA_PRIORITY, u32(w.priority)}};
        want.insert(want.end(), w.extra.begin(), w.extra.end());
        EXPECT_EQ(attrs_of(m, sizeof(fib_rule_hdr)), want);
    }
}

TEST_F(RouteApiTest, ADifferingRuleOfOursIsDeletedByItsWholeSelector) {
    auto base = simple_kernel();
    // Only the listing is replaced; additions and deletions still get the scripted kernel's usual
    // answers. The 8000 rule carries a foreign mark and must stay, while the 8020 rule has our
    // mark under a narrower mask and must go.
    kernel_->handler = [base](const Message& m) -> std::vector<Bytes> {
        if (m.type != RTM_GETRULE)
            return base(m);
        return {join({rule_message(m.seq, {.priority = 8000, .fwmark = 0x1234, .fwmask = 0xFFFFFFFF, .table = 254}),
                      rule_message(m.seq, {.priority = 8020, .fwmark = 38200, .fwmask = 0xFFFF, .table = 253}),
                      done(m.seq)})};
    };
    ASSERT_TRUE(make_api().has_value());
    const auto sent = kernel_->requests();
    std::vector<Message> deletes;
    for (const auto& m : sent) {
        if (m.type == RTM_DELRULE)
            deletes.push_back(m);
    }
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(os::netlink::read_header<fib_rule_hdr>(deletes[0].payload)->table, 253);
    // The mask has to go along: without it the request would mean the full 32-bit mask and would
    // not describe the listed rule.
    const std::vector<Attr> want{
        {FRA_PRIORITY, u32(8020)}, {FRA_FWMARK, u32(38200)}, {FRA_FWMASK, u32(0xFFFF)}, {FRA_TABLE, u32(253)}};
    EXPECT_EQ(attrs_of(deletes[0], sizeof(fib_rule_hdr)), want);
    // Still six: 8020 replaces the deleted rule, and 8000 is added beside the foreign one, which
    // does not count as ours.
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Message& m) { return m.type == RTM_NEWRULE; }), 6);
}

TEST_F(RouteApiTest, RouteRequestsCarryTheirFlagsAndAttributesInOrder) {
    kernel_->handler = simple_kernel();
    auto api = make_api();
    ASSERT_TRUE(api.has_value());
    // The request log runs through the whole test, so the rule requests made at creation are
    // skipped by this offset.
    const std::size_t before = kernel_->requests().size();

    ASSERT_TRUE(run_for(rt_, api->add(ip("10.1.0.0"), 16, ip("10.8.0.2"), 0))->has_value());
    ASSERT_TRUE(run_for(rt_, api->add(ip("10.2.0.0"), 16, std::nullopt, 5))->has_value());
    ASSERT_TRUE(run_for(rt_, api->delete_(ip("10.1.0.0"), 16, std::nullopt))->has_value());
    const auto sent = kernel_->requests();
    // Look-ups sit at offsets 0, 2 and 4, the two additions at 1 and 3, and the deletion at 5. The
    // index is asked for anew each time, so an interface recreated under the same name is found
    // again.
    ASSERT_EQ(sent.size(), before + 6);  // each one after its interface look-up

    const Message& lookup = sent[before];
    EXPECT_EQ(lookup.type, RTM_GETLINK);
    EXPECT_EQ(lookup.flags, NLM_F_REQUEST);
    // The name goes out with its terminating zero, so "tw0" takes four bytes.
    Bytes name{'t', 'w', '0', 0};
    EXPECT_EQ(attrs_of(lookup, sizeof(ifinfomsg)), (std::vector<Attr>{{IFLA_IFNAME, name}}));

    const Message& add = sent[before + 1];
    EXPECT_EQ(add.type, RTM_NEWROUTE);
    EXPECT_EQ(add.flags, 0x605);
    const auto h = *os::netlink::read_header<rtmsg>(add.payload);
    EXPECT_EQ(h.rtm_family, AF_INET);
    EXPECT_EQ(h.rtm_dst_len, 16);
    EXPECT_EQ(h.rtm_src_len, 0);
    EXPECT_EQ(h.rtm_tos, 0);
    EXPECT_EQ(h.rtm_table, 95);
    EXPECT_EQ(h.rtm_protocol, RTPROT_STATIC);
    EXPECT_EQ(h.rtm_scope, RT_SCOPE_UNIVERSE);
    EXPECT_EQ(h.rtm_type, RTN_UNICAST);
    EXPECT_EQ(h.rtm_flags, 0u);
    // The priority attribute is present even for metric 0. Index 7 is what the look-up returned,
    // not something the caller passed.
    EXPECT_EQ(
        attrs_of(add, sizeof(rtmsg)),
        (std::vector<Attr>{
            {RTA_OIF, u32(7)}, {RTA_PRIORITY, u32(0)}, {RTA_DST, v4("10.1.0.0")}, {RTA_GATEWAY, v4("10.8.0.2")}}));
    // On-link: no gateway.
    EXPECT_EQ(attrs_of(sent[before + 3], sizeof(rtmsg)),
              (std::vector<Attr>{{RTA_OIF, u32(7)}, {RTA_PRIORITY, u32(5)}, {RTA_DST, v4("10.2.0.0")}}));

    const Message& del = sent[before + 5];
    EXPECT_EQ(del.type, RTM_DELROUTE);
    EXPECT_EQ(del.flags, NLM_F_REQUEST | NLM_F_ACK);
    const auto dh = *os::netlink::read_header<rtmsg>(del.payload);
    EXPECT_EQ(dh.rtm_family, AF_INET);
    EXPECT_EQ(dh.rtm_dst_len, 16);
    EXPECT_EQ(dh.rtm_table, 95);
    // Protocol, scope and type are each 0, as their unsigned sum is. The kernel reads protocol and
    // type 0 in a deletion as any, so the request does not depend on how the route was put in.
    EXPECT_EQ(dh.rtm_protocol + dh.rtm_scope + dh.rtm_type, 0);
    // Neither metric nor gateway is named, so a route to this destination can be removed without
    // knowing either.
    EXPECT_EQ(attrs_of(del, sizeof(rtmsg)), (std::vector<Attr>{{RTA_DST, v4("10.1.0.0")}, {RTA_OIF, u32(7)}}));
}

TEST_F(RouteApiTest, FamilyMismatchWarnsAndSendsNoRouteRequest) {
    kernel_->handler = simple_kernel();
    auto api = make_api();
    ASSERT_TRUE(api.has_value());
    const std::size_t before = kernel_->requests().size();
    logger::Capture capture(logger::Level::Warn);
    auto added = run_for(rt_, api->add(ip("10.1.0.0"), 16, ip("fd00::2"), 0));
    // The outer value says that the call finished in time, the inner one whether it succeeded; a
    // timeout must not pass for the expected error.
    ASSERT_TRUE(added.has_value());
    ASSERT_FALSE(added->has_value());
    EXPECT_EQ(added->error().to_string(), "invalid route: destination and next_hop must be same type");
    EXPECT_TRUE(capture.contains("WARN os::route::linux: invalid route: destination and next_hop must be same type"));
    const auto sent = kernel_->requests();
    // The interface look-up comes before the family check, so one request goes out, and the route
    // request does not follow.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().type, RTM_GETLINK);
}

TEST_F(RouteApiTest, Load4KeepsTheInterfacesGatewayRoutesOfTable95) {
    // Six routes go in and two entries come out. The second differs from the first only in metric,
    // the fourth has no gateway, the fifth is in table 254, and the sixth leaves through interface
    // 8 while the look-up gives 7.
    kernel_->handler = simple_kernel([] {
        return std::vector<RouteMessage>{
            {.destination = "10.1.0.0", .prefix = 16, .gateway = "10.8.0.2", .metric = 0},
            {.destination = "10.1.0.0", .prefix = 16, .gateway = "10.8.0.2", .metric = 9},  // collapses
            {.gateway = "10.8.0.3", .metric = 1},                                           // default route
            {.destination = "10.2.0.0", .prefix = 16},                                      // on-link
            {.table = 254, .destination = "10.3.0.0", .prefix = 16, .gateway = "10.8.0.2"},
            {.oif = 8, .destination = "10.4.0.0", .prefix = 16, .gateway = "10.8.0.2"},
        };
    });
    auto api = make_api();
    ASSERT_TRUE(api.has_value());
    auto listed = run_for(rt_, api->load4());
    ASSERT_TRUE(listed.has_value() && listed->has_value());
    EXPECT_EQ(**listed, (EntrySet{entry("10.1.0.0", 16, "10.8.0.2"), entry("0.0.0.0", 0, "10.8.0.3")}));
    // The look-up comes before the dump, so the dump is the last request in the log.
    const auto dump = kernel_->requests().back();
    EXPECT_EQ(dump.type, RTM_GETROUTE);
    EXPECT_EQ(dump.flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(os::netlink::read_header<rtmsg>(dump.payload)->rtm_family, AF_INET);
}

TEST_F(RouteApiTest, RefusalsAndBadAnswersAreErrorValues) {
    auto base = simple_kernel();
    // What the kernel answers to the next route request (after the look-up).
    std::function<std::vector<Bytes>(std::uint32_t seq)> answer;
    // The handler runs while the runtime works on a request, so the test thread swaps the answer
    // under this lock.
    std::mutex answer_mutex;
    kernel_->handler = [&, base](const Message& m) -> std::vector<Bytes> {
        // Look-ups and rule requests are answered normally, so the Api can be created and each
        // operation gets as far as its route request before it meets the bad answer.
        if (m.type == RTM_GETLINK || m.type == RTM_GETRULE || m.type == RTM_NEWRULE)
            return base(m);
        std::lock_guard lock(answer_mutex);
        return answer(m.seq);
    };
    auto api = make_api();
    ASSERT_TRUE(api.has_value());

    Bytes cut_ack = ack(0);
    struct Case {
        const char* label;
        std::function<std::vector<Bytes>(std::uint32_t)> answer;
        std::string want;
    };
    const std::string malformed = "malformed rtnetlink answer";
    const Case cases[] = {
        {"refused (route exists)", [](std::uint32_t s) { return std::vector<Bytes>{ack(s, EEXIST)}; },
         "rtnetlink error: File exists (os error 17)"},
        {"an earlier request's late answer first",
         [](std::uint32_t s) {
             // The first acknowledgement carries the previous sequence number and is skipped
             // together with its error; the second one settles the request. Taking the first would
             // report a failure that belongs to another call.
             return std::vector<Bytes>{ack(s - 1, EEXIST), ack(s)};
         },
         ""},
        {"truncated header", [](std::uint32_t s) { return std::vector<Bytes>{Bytes(9, 1)}; }, malformed},
        {"length past the datagram",
         [](std::uint32_t s) {
             Bytes b = ack(s);
             b.resize(b.size() - 4);
             return std::vector<Bytes>{b};
         },
         malformed},
        {"error message without its code",
         [](std::uint32_t s) {
             // The header claims 18 bytes, which leaves two for a payload where the error code
             // needs four. Splitting accepts the message, so the refusal has to come from reading
             // the code.
             return std::vector<Bytes>{join({header_only(18, NLMSG_ERROR, s), Bytes(2, 0)})};
         },
         malformed},
        {"a positive error code",
         [](std::uint32_t s) {
             // Kernel errors are negative and 0 is an acknowledgement, so a positive code has no
             // meaning here and must not be taken for success.
             const int code = 5;
             return std::vector<Bytes>{MessageBuilder(NLMSG_ERROR, 0).header(code).finish(s)};
         },
         malformed},
        {"overrun", [](std::uint32_t s) { return std::vector<Bytes>{MessageBuilder(NLMSG_OVERRUN, 0).finish(s)}; },
         malformed},
    };
    // One Api serves every case in turn, so each case also shows that the bad answer before it
    // left the Api usable.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        {
            std::lock_guard lock(answer_mutex);
            answer = c.answer;
        }
        auto added = run_for(rt_, api->add(ip("10.1.0.0"), 16, ip("10.8.0.2"), 0));
        ASSERT_TRUE(added.has_value()) << "no answer in time";
        if (c.want.empty()) {
            EXPECT_TRUE(added->has_value());
        } else {
            EXPECT_EQ(added->error().to_string(), c.want);
        }
    }

    // A listing whose route message is cut short, and one whose dump ends in an error.
    const Case dumps[] = {
        {"route header cut short",
         [](std::uint32_t s) {
             // The payload is 4 bytes long, less than the 12 of rtmsg. The dump ends properly
             // after it, but one unreadable route fails the whole listing instead of being left
             // out.
             return std::vector<Bytes>{
                 join({MessageBuilder(RTM_NEWROUTE, NLM_F_MULTI).header(std::uint32_t{0}).finish(s), done(s)})};
         },
         malformed},
        {"dump ends in an error",
         [](std::uint32_t s) {
             // The closing message of a dump carries a status. Ignoring it would make an aborted
             // listing look complete, and a pass could then act on routes it did not see.
             const int status = -EBUSY;
             return std::vector<Bytes>{MessageBuilder(NLMSG_DONE, NLM_F_MULTI).header(status).finish(s)};
         },
         "rtnetlink error: Device or resource busy (os error 16)"},
    };
    for (const Case& c : dumps) {
        SCOPED_TRACE(c.label);
        {
            std::lock_guard lock(answer_mutex);
            answer = c.answer;
        }
        auto listed = run_for(rt_, api->load4());
        ASSERT_TRUE(listed.has_value()) << "no answer in time";
        ASSERT_FALSE(listed->has_value());
        EXPECT_EQ(listed->error().to_string(), c.want);
    }
}

TEST_F(RouteApiTest, LookUpFailures) {
    auto base = simple_kernel();
    enum class Link { Refused, Empty, Silent };
    // Atomic because the test thread changes it while the handler may be reading it on a runtime
    // thread.
    std::atomic<Link> link{Link::Refused};
    kernel_->handler = [&, base](const Message& msg) -> std::vector<Bytes> {
        if (msg.type != RTM_GETLINK)
            return base(msg);
        switch (link.load()) {
            case Link::Refused:
                return base(msg);  // the scripted kernel knows only tw0
            // The dump ends at once without a link, which is not an error from the kernel and
            // therefore needs a message of its own.
            case Link::Empty:
                return {done(msg.seq)};
            case Link::Silent:
                return {};
        }
        return {};
    };
    auto api = make_api("nosuch0");
    ASSERT_TRUE(api.has_value());  // creation looks no interface up

    // The device does not exist: every operation fails with the look-up's error.
    const std::string enodev = "rtnetlink error: No such device (os error 19)";
    // The look-up comes first in each of these operations, so its error is returned and no route
    // request is made.
    EXPECT_EQ(run_for(rt_, api->add(ip("10.1.0.0"), 16, ip("10.8.0.2"), 0))->error().to_string(), enodev);
    EXPECT_EQ(run_for(rt_, api->delete_(ip("10.1.0.0"), 16, std::nullopt))->error().to_string(), enodev);
    EXPECT_EQ(run_for(rt_, api->load4())->error().to_string(), enodev);
    EXPECT_EQ(run_for(rt_, api->get_if_index("nosuch0"))->error().to_string(), enodev);

    link = Link::Empty;
    EXPECT_EQ(run_for(rt_, api->load4())->error().to_string(), "get link failed: rtnetlink no response");

    // No answer: the wait ends after 5 s of the clock, not before.
    link = Link::Silent;
    // Run as a task with a promise, because run_for would hold up this thread, which has to move
    // the clock for the call to end.
    auto promise = std::make_shared<std::promise<std::expected<void, Error>>>();
    auto future = promise->get_future();
    runtime::spawn(rt_.executor(), runtime::detail::run_into(api->delete_(ip("10.1.0.0"), 16, std::nullopt), promise));
    // The call must be waiting on the clock before it moves; time advanced earlier would not count
    // towards its 5 s.
    ASSERT_TRUE(tarnwick_testing::eventually([&] { return clock_->waiters() == 1; }));
    clock_->advance(std::chrono::milliseconds(4999));
    // At 4999 ms the waiter is still there; one more millisecond reaches the limit and releases
    // it.
    EXPECT_EQ(clock_->waiters(), 1u);
    clock_->advance(std::chrono::milliseconds(1));
    // These 10 seconds are real time, a bound on how long the released task may take to run, and
    // no part of the limit under test.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get().error().to_string(), "rtnetlink request timed out");
}

}  // namespace

namespace {

TEST_F(RouteApiTest, RemoveRulesDeletesOursByTheirSelectorAndLeavesOthers) {
    auto base = simple_kernel();
    kernel_->handler = [base](const Message& m) -> std::vector<Bytes> {
        if (m.type != RTM_GETRULE)
            return base(m);
        // Both stops refuse traffic at the same priority; the mark alone tells ours from the other
        // program's.
        const RuleMessage stop{.priority = 8030, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .action = FR_ACT_UNREACHABLE};
        const RuleMessage other_stop{.priority = 8030, .fwmark = 0x1234, .action = FR_ACT_UNREACHABLE};
        return {join({rule_message(m.seq, {.priority = 8000, .fwmark = 0xB9223374, .fwmask = 0xFFFFFFFF, .table = 254}),
                      rule_message(m.seq, other_stop),  // another program's
                      rule_message(m.seq, stop), rule_message(m.seq, {.priority = 8060, .table = 95}),
                      rule_message(m.seq, {.priority = 8060, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .table = 95,
                                           .invert = true}),
                      rule_message(m.seq, {.priority = 8060, .table = 100}),  // another program's
                      rule_message(m.seq, {.priority = 8040, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .table = 95,
                                           .invert = true, .suppress = 0}),
                      rule_message(m.seq, {.priority = 8050, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .table = 254,
                                           .invert = true, .suppress = 0}),
                      // Another program's beside them: not inverted, another table.
                      rule_message(m.seq, {.priority = 8050, .fwmark = 38200, .fwmask = 0xFFFFFFFF, .table = 254,
                                           .suppress = 0}),
                      rule_message(m.seq, {.priority = 8040, .table = 100}),
                      rule_message(m.seq, {.priority = 32766, .table = 254}), done(m.seq)})};
    };
    ApiOptions options;
    options.socket = std::make_unique<KernelSocket>(kernel_);
    options.clock = clock_;
    // Removal works without an interface name or an Api: it lists the rules, picks ours and
    // deletes them, and adds nothing even though the wanted set is incomplete.
    auto removed = run_for(rt_, os::route::linux::remove_rules(std::move(options)));
    ASSERT_TRUE(removed && removed->has_value());
    std::vector<std::string> deleted;  // "priority table action", from the request
    for (const auto& m : kernel_->requests()) {
        EXPECT_NE(m.type, RTM_NEWRULE);
        if (m.type != RTM_DELRULE)
            continue;
        // Table and action are read from the fixed header, the priority and the mark from the
        // attributes. The mark starts at 0, so a deletion that names no mark prints 0x0, as the
        // plain 8060 does.
        const auto h = *os::netlink::read_header<fib_rule_hdr>(m.payload);
        std::uint32_t priority = 0;
        std::uint32_t mark = 0;
        for (const Attr& a : attrs_of(m, sizeof(fib_rule_hdr))) {
            if (a.type == FRA_PRIORITY)
                std::memcpy(&priority, a.data.data(), 4);
            if (a.type == FRA_FWMARK)
                std::memcpy(&mark, a.data.data(), 4);
        }
        deleted.push_back(fmt::format("{} {}{:#x} table {} action {}", priority,
                                      (h.flags & FIB_RULE_INVERT) ? "not " : "", mark, h.table, h.action));
    }
    // Marked selectors first: the plain 8060's deletion could take the inverted one.
    EXPECT_EQ(deleted, (std::vector<std::string>{"8000 0xb9223374 table 254 action 1", "8030 0x9538 table 0 action 7",
                                                 "8060 not 0x9538 table 95 action 1", "8040 not 0x9538 table 95 action 1",
                                                 "8050 not 0x9538 table 254 action 1", "8060 0x0 table 95 action 1"}));
}

}  // namespace
