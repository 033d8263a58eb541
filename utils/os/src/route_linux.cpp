/*
 * Talks rtnetlink to the kernel to keep a set of policy rules in place and to manage one
 * interface's routes in the overlay's table. An operation builds a request and hands it to the
 * connection's exchange, which numbers it, sends it and gathers the messages that answer that
 * number; the operation then decodes them. Creating an Api lists the rules, plans the changes
 * without touching the kernel and applies them in planned order. Exit rules are handled apart,
 * under a process-wide lock taken before the connection's own. A failure stops an operation at
 * once, and the steps already applied stay applied.
 */
#include "os/route_linux.hpp"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logger/logger.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"
#include "os_log.hpp"

namespace os::route::linux {

namespace asio = boost::asio;
using netlink::Message;
using netlink::MessageBuilder;

namespace {

Error malformed() {
    return Error::of(ErrorKind::Malformed);
}

// Large enough for any dump datagram the kernel builds (it sizes them after the
// reader's buffer, up to 32 KiB).
constexpr std::size_t kReceiveBuffer = 64 * 1024;

// Owns the descriptor, which the stream_descriptor closes on destruction. receive fills the one
// shared buffer, so two receives must not run at the same time; exchange sees to that with its
// lock.
class KernelSocket final : public NetlinkSocket {
public:
    KernelSocket(runtime::Executor executor, int fd) : fd_(std::move(executor), fd), buffer_(kReceiveBuffer) {}

    // Sends to port id 0, which is the kernel. A datagram goes out whole or not at all, so a
    // non-negative result is success. Only EINTR is tried again, at most eight times; a full send
    // buffer comes back as an error instead of a wait.
    std::expected<void, Error> send(std::span<const std::uint8_t> datagram) override {
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        for (int attempt = 0; attempt < 8; ++attempt) {
            const auto n = ::sendto(fd_.native_handle(), datagram.data(), datagram.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (n >= 0)
                return {};
            if (errno != EINTR)
                return std::unexpected(Error::socket(errno));
        }
        return std::unexpected(Error::socket(EINTR));
    }

    runtime::Task<std::expected<netlink::Bytes, Error>> receive() override {
        for (;;) {
            auto [ec] =
                co_await fd_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return std::unexpected(Error::socket(ec.value()));
            sockaddr_nl from{};
            iovec iov{buffer_.data(), buffer_.size()};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            // MSG_DONTWAIT because readiness is only a hint: if the datagram is gone by now, the
            // call gives EAGAIN and the loop waits again instead of blocking the executor's
            // thread.
            const auto n = ::recvmsg(fd_.native_handle(), &msg, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    continue;
                co_return std::unexpected(Error::socket(errno));
            }
            // A datagram longer than the buffer has lost its end, so its last messages cannot be
            // rebuilt. Failing here keeps a cut dump from passing as a full one.
            if (msg.msg_flags & MSG_TRUNC)
                co_return std::unexpected(malformed());
            // Only the kernel answers requests; anything else on the socket is not ours to read.
            if (from.nl_pid != 0)
                continue;
            // Copies out just the bytes read, so the next receive may overwrite the buffer while
            // the caller still works on this datagram.
            co_return netlink::Bytes(buffer_.begin(), buffer_.begin() + n);
        }
    }

private:
    asio::posix::stream_descriptor fd_;
    netlink::Bytes buffer_;
};

// How a request's answer ends.
enum class Reply {
    Ack,     // an acknowledgement (or a refusal)
    Dump,    // messages up to NLMSG_DONE
    Single,  // the first message (or a refusal)
};

// Without NLM_F_ACK the kernel stays silent when a change succeeds, and exchange would wait until
// its limit and report a timeout.
constexpr std::uint16_t kAck = NLM_F_REQUEST | NLM_F_ACK;

// A message's fixed header and the attributes after it.
template <class Header>
struct Parsed {
    Header header;
    std::vector<netlink::Attribute> attrs;
};

// Reads the fixed header and then the attributes behind its padding; either one being malformed
// fails the message. The attribute data is cut as subspans of m.payload, so use the result only
// while the message lives.
template <class Header>
std::expected<Parsed<Header>, Error> parse_message(const Message& m) {
    auto header = netlink::read_header<Header>(m.payload);
    if (!header)
        return std::unexpected(header.error());
    auto attrs = netlink::parse_attributes(m.payload, sizeof(Header));
    if (!attrs)
        return std::unexpected(attrs.error());
    return Parsed<Header>{*header, std::move(*attrs)};
}

// Stores a 4-byte attribute in `field`; without a field the attribute is not kept.
std::expected<void, Error> store_u32(const netlink::Attribute& a, std::uint32_t* field) {
    // Tested before the length, so an attribute nobody wants may have any size: a 16-byte one
    // passes here, while with a field it would be Malformed.
    if (!field)
        return {};
    auto v = netlink::attr_u32(a);
    if (!v)
        return std::unexpected(v.error());
    *field = *v;
    return {};
}

}  // namespace

// The state behind an Api: one socket and what is needed to match answers to requests. The Api's
// coroutines copy the shared pointer first, so the connection outlives an Api that is moved or
// destroyed while they wait.
struct Api::Connection {
    std::unique_ptr<NetlinkSocket> socket;
    std::shared_ptr<const runtime::Clock> clock;
    // Time allowed for one whole answer, not for each datagram of it.
    runtime::Duration limit;
    runtime::AsyncMutex lock;  // one exchange at a time
    std::uint32_t seq = 0;     // under `lock`

    // Sends the request and collects its answer, within the limit.
    runtime::Task<std::expected<std::vector<Message>, Error>> exchange(MessageBuilder request, Reply mode) {
        using namespace asio::experimental::awaitable_operators;
        // Held until the answer is complete. Without it a second exchange could read this one's
        // datagrams from the socket and drop them as having a foreign sequence number.
        auto guard = co_await lock.lock();
        // A fresh number for each request keeps late answers apart: if request 5 times out and its
        // answer arrives while request 6 waits, 5 differs from 6 and the message is skipped.
        const std::uint32_t my_seq = ++seq;
        const netlink::Bytes bytes = request.finish(my_seq);
        if (auto sent = socket->send(bytes); !sent)
            co_return std::unexpected(sent.error());
        // Taken after the lock and the send, so waiting for another exchange does not use up the
        // limit. It stays fixed across the loop, so a stream of unrelated messages cannot put the
        // timeout off.
        const runtime::TimePoint deadline = clock->now() + limit;
        std::vector<Message> out;
        for (;;) {
            // Whichever ends first cancels the other: index 0 is a datagram (or a socket error),
            // index 1 means the deadline passed. A dump of several datagrams runs this race once
            // for each, against the same deadline.
            auto race = socket->receive() || runtime::sleep_until(*clock, deadline);
            auto got = co_await std::move(race);
            if (got.index() == 1)
                co_return std::unexpected(Error::of(ErrorKind::Timeout));
            auto datagram = std::get<0>(std::move(got));
            if (!datagram)
                co_return std::unexpected(datagram.error());
            auto messages = netlink::split_messages(*datagram);
            if (!messages)
                co_return std::unexpected(messages.error());
            for (Message& m : *messages) {
                if (m.seq != my_seq)
                    continue;  // the late answer of an earlier request that gave up
                switch (m.type) {
                    case NLMSG_NOOP:
                        continue;
                    case NLMSG_OVERRUN:
                        co_return std::unexpected(malformed());
                    case NLMSG_ERROR: {
                        const auto code = netlink::error_code(m);
                        // error_code has turned the sign already, so a negative value here means
                        // the kernel sent a positive one, which is no valid error. Zero is the
                        // acknowledgement and ends the exchange; 17, for example, is returned as a
                        // netlink error with errno 17.
                        if (!code || *code < 0)
                            co_return std::unexpected(malformed());
                        if (*code != 0)
                            co_return std::unexpected(Error::netlink(*code));
                        co_return out;
                    }
                    case NLMSG_DONE: {
                        // A dump that failed midway still ends with NLMSG_DONE but carries a
                        // negative status, so -16 becomes netlink error 16 and the partial list is
                        // dropped. A payload too short for a status counts as success.
                        if (m.payload.size() >= sizeof(int)) {
                            int status = 0;
                            std::memcpy(&status, m.payload.data(), sizeof status);
                            if (status < 0)
                                co_return std::unexpected(Error::netlink(-status));
                        }
                        co_return out;
                    }
                    default:
                        out.push_back(std::move(m));
                        // Only Single ends on an ordinary message. Ack and Dump both read on until
                        // NLMSG_ERROR or NLMSG_DONE, so a request that leads to neither ends by
                        // timeout.
                        if (mode == Reply::Single)
                            co_return out;
                }
            }
        }
    }

    // Asks for one link by name: the header's index stays 0, so the kernel looks the interface up
    // by IFLA_IFNAME. An unknown name comes back as the kernel's netlink error; NoResponse is for
    // an answer that holds no RTM_NEWLINK message.
    runtime::Task<std::expected<std::uint32_t, Error>> if_index(std::string_view name) {
        ifinfomsg h{};
        h.ifi_family = AF_UNSPEC;
        MessageBuilder request(RTM_GETLINK, NLM_F_REQUEST);
        request.header(h).attr_str(IFLA_IFNAME, name);
        auto answer = co_await exchange(std::move(request), Reply::Single);
        if (!answer)
            co_return std::unexpected(answer.error());
        for (const Message& m : *answer) {
            if (m.type != RTM_NEWLINK)
                continue;
            auto link = netlink::read_header<ifinfomsg>(m.payload);
            if (!link)
                co_return std::unexpected(link.error());
            co_return static_cast<std::uint32_t>(link->ifi_index);
        }
        co_return std::unexpected(Error::of(ErrorKind::NoResponse));
    }

    // Lists the IPv4 rules only, in the kernel's order, which plan_rules relies on. One unreadable
    // rule fails the whole list, so that no plan is made from a partial one.
    runtime::Task<std::expected<std::vector<Rule>, Error>> list_rules() {
        fib_rule_hdr h{};
        h.family = AF_INET;
        MessageBuilder request(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP);
        request.header(h);
        auto answer = co_await exchange(std::move(request), Reply::Dump);
        if (!answer)
            co_return std::unexpected(answer.error());
        std::vector<Rule> rules;
        for (const Message& m : *answer) {
            if (m.type != RTM_NEWRULE)
                continue;
            auto rule = parse_rule_message(m);
            if (!rule)
                co_return std::unexpected(rule.error());
            rules.push_back(*rule);
        }
        co_return rules;
    }

    // Whether table 95 holds an IPv4 default route, through any interface.
    runtime::Task<std::expected<bool, Error>> overlay_default_route() {
        rtmsg h{};
        h.rtm_family = AF_INET;
        MessageBuilder request(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
        request.header(h);
        auto answer = co_await exchange(std::move(request), Reply::Dump);
        if (!answer)
            co_return std::unexpected(answer.error());
        for (const Message& m : *answer) {
            if (m.type != RTM_NEWROUTE)
                continue;
            auto header = netlink::read_header<rtmsg>(m.payload);
            if (!header)
                co_return std::unexpected(header.error());
            // The dump covers all tables, so the table is tested here. A destination length of 0
            // is the default route, and one match is enough whatever its interface or gateway.
            if (header->rtm_family == AF_INET && header->rtm_table == kTable && header->rtm_dst_len == 0)
                co_return true;
        }
        co_return false;
    }

    // Sends one change and waits for its acknowledgement. An addition reads only change.wanted and
    // a deletion only change.rule, so callers leave the other one empty where they have nothing to
    // put there.
    runtime::Task<std::expected<void, Error>> apply(const RuleChange& change) {
        if (change.kind == RuleChange::Kind::Add) {
            fib_rule_hdr h{};
            h.family = AF_INET;
            h.table = change.wanted.table;
            h.action = change.wanted.action;
            if (change.wanted.invert)
                h.flags |= FIB_RULE_INVERT;
            // NLM_F_EXCL makes the kernel refuse a rule it already holds (EEXIST) instead of
            // adding a twin, so callers look through the listed rules before they ask for an
            // addition.
            MessageBuilder request(RTM_NEWRULE, kAck | NLM_F_CREATE | NLM_F_EXCL);
            request.header(h);
            // No FRA_FWMASK: the kernel then matches the whole mark.
            if (change.wanted.fwmark)
                request.attr_u32(FRA_FWMARK, change.wanted.fwmark);
            request.attr_u32(FRA_PRIORITY, change.wanted.priority);
            if (change.wanted.goto_target)
                request.attr_u32(FRA_GOTO, change.wanted.goto_target);
            // Needs its own marker for "none", because 0 is a real length here: it suppresses
            // routes of prefix length 0, that is, default routes.
            if (change.wanted.suppress_prefixlength != kNoSuppress)
                request.attr_u32(FRA_SUPPRESS_PREFIXLEN, change.wanted.suppress_prefixlength);
            auto answer = co_await exchange(std::move(request), Reply::Ack);
            if (!answer)
                co_return std::unexpected(answer.error());
            co_return std::expected<void, Error>{};
        }
        // The listed rule's whole selector, so that the kernel deletes this rule
        // and not merely the first one of its priority.
        const Rule& r = change.rule;
        // Starts from the header as listed, which brings the action, the flags and the one-byte
        // table number along; the attributes below add what the header cannot hold.
        fib_rule_hdr h = r.header;
        MessageBuilder request(RTM_DELRULE, kAck);
        request.header(h);
        request.attr_u32(FRA_PRIORITY, r.priority);
        if (r.fwmark)
            request.attr_u32(FRA_FWMARK, r.fwmark);
        if (r.fwmask)
            request.attr_u32(FRA_FWMASK, r.fwmask);
        // Table numbers above 255 do not fit the header's byte and are found only in this
        // attribute.
        if (r.table_attribute)
            request.attr_u32(FRA_TABLE, r.table_attribute);
        // The kernel refuses a jump's selector without its target.
        if (r.goto_target)
            request.attr_u32(FRA_GOTO, r.goto_target);
        if (r.suppress_prefixlength != kNoSuppress)
            request.attr_u32(FRA_SUPPRESS_PREFIXLEN, r.suppress_prefixlength);
        auto answer = co_await exchange(std::move(request), Reply::Ack);
        if (!answer)
            co_return std::unexpected(answer.error());
        co_return std::expected<void, Error>{};
    }
};

// --- rules ----------------------------------------------------------------------

bool is_ours(const Rule& rule, const WantedRule& wanted) {
    // Comes before the other tests: a rule at another priority, or one that also selects by
    // source, interface, port or the like, is not ours even if its mark and table fit.
    if (rule.priority != wanted.priority || rule.other_selectors)
        return false;
    // At 8060 the overlay's table is ours whatever the selector's mark (an
    // older 8060 looked up table 95 for every packet), and no other: every
    // 8060 of ours looked up table 95, so another table there is another
    // program's, our mark in its selector or not.
    if (wanted.table == kTable && wanted.invert)
        return rule.effective_table() == kTable;
    // Elsewhere our mark and our table: every one of ours there looked up the
    // table it looks up now, so a rule on our mark that looks up another table
    // is another program's.
    if (wanted.fwmark) {
        // Compares the mark but not its mask, so a rule with our mark under a partial mask still
        // counts as ours; matches then rejects it and plan_rules replaces it.
        if (rule.fwmark != wanted.fwmark)
            return false;
        if (wanted.any_table)
            return true;
        // A jump or a suppressed prefix (8059, 8061): every one of ours there
        // had the action and suppression it has now, so one on our mark with
        // others (a blackhole, a lookup that suppresses nothing) is another
        // program's. A jump elsewhere counts as ours: the kernel holds one
        // jump per mark and priority whatever its target (ours is refused
        // beside it, and a deletion takes either), so ours stands only in its
        // place. 8000 suppressed nothing in earlier versions: ours there is
        // our mark and main, whatever it suppresses.
        if (!wanted.any_suppression &&
            (wanted.action != FR_ACT_TO_TBL || wanted.suppress_prefixlength != kNoSuppress) &&
            (rule.header.action != wanted.action || rule.suppress_prefixlength != wanted.suppress_prefixlength))
            return false;
    }
    return rule.effective_table() == wanted.table;
}

// The strict test beside is_ours: the rule must be what apply would have added. A marked rule must
// list the whole mask 0xFFFFFFFF, as the kernel fills that in when no FRA_FWMASK is sent, and an
// unmarked one must list none. So a rule added in one run is recognised in the next, and nothing
// is changed again.
bool matches(const Rule& rule, const WantedRule& wanted) {
    return rule.priority == wanted.priority && !rule.other_selectors && rule.fwmark == wanted.fwmark &&
           rule.fwmask == (wanted.fwmark ? 0xFFFFFFFFu : 0u) && rule.effective_table() == wanted.table &&
           rule.header.action == wanted.action && rule.inverted() == wanted.invert &&
           rule.goto_target == wanted.goto_target && rule.suppress_prefixlength == wanted.suppress_prefixlength;
}

bool is_any_of_ours(const Rule& rule) {
    const auto ours = [&](const WantedRule& wanted) { return is_ours(rule, wanted); };
    // No version put in anything else at 8040 or 8050: only the rules
    // themselves are ours there.
    const auto exit_rule = [&](const WantedRule& wanted) { return matches(rule, wanted); };
    return std::any_of(std::begin(kRules), std::end(kRules), ours) ||
           std::any_of(std::begin(kExitRules), std::end(kExitRules), exit_rule) ||
           std::any_of(std::begin(kRetiredRules), std::end(kRetiredRules), ours);
}

namespace {

// Another program's rule with exactly the wanted rule's selector (its whole
// mark, not inverted) that looks up another table: it does that rule's part
// its own way, so the wanted rule is not added beside it.
bool stands_in_for(const Rule& rule, const WantedRule& wanted) {
    return wanted.fwmark && !wanted.invert && wanted.action == FR_ACT_TO_TBL &&
           (wanted.suppress_prefixlength == kNoSuppress || wanted.any_suppression) &&
           rule.priority == wanted.priority && !rule.other_selectors && !rule.inverted() &&
           rule.fwmark == wanted.fwmark && rule.fwmask == 0xFFFFFFFFu && rule.header.action == FR_ACT_TO_TBL &&
           !is_ours(rule, wanted);
}

// Whether the kernel, deleting by `selector`'s whole selector (as apply sends
// it), may take `rule`: it compares only what the request carries, and not the
// inversion.
bool deletion_may_take(const Rule& selector, const Rule& rule) {
    // A marked rule without a listed mask means the whole mask: mark 5 with mask 0 gives
    // 0xFFFFFFFF, while mark 0 with mask 0 gives 0.
    const auto mask = [](const Rule& r) { return r.fwmask ? r.fwmask : (r.fwmark ? 0xFFFFFFFFu : 0u); };
    // A zero field in the selector restricts nothing. A selector without mark and mask at some
    // priority can therefore take a marked rule there with the same action and table, while a
    // marked selector cannot take an unmarked rule.
    return rule.priority == selector.priority &&
           (!selector.header.action || rule.header.action == selector.header.action) &&
           (!selector.effective_table() || rule.effective_table() == selector.effective_table()) &&
           (!selector.fwmark || rule.fwmark == selector.fwmark) && (!mask(selector) || mask(rule) == mask(selector));
}

}  // namespace

// Works out the changes that turn the listed rules into the wanted ones, in the order they must be
// applied. With W the wanted rule and S a stale one, [S] gives delete S, add W; [W] gives nothing;
// [S, W] gives delete S. For [W, S], where deleting S could take W, both are deleted and W is
// added again.
std::vector<RuleChange> plan_rules(const std::vector<Rule>& listed) {
    std::vector<RuleChange> changes;
    for (const WantedRule& wanted : kRules) {
        std::vector<Rule> ours;  // in listed order
        bool present = false;
        bool stale = false;
        bool shadowed = false;  // a stale one's deletion could take a wanted one listed before it
        for (const Rule& rule : listed) {
            if (!is_ours(rule, wanted))
                continue;
            if (!matches(rule, wanted)) {
                stale = true;
                // Only rules listed before the stale one matter, because the kernel deletes the
                // first rule that fits the request. A wanted rule further down is reached only
                // after the stale one.
                for (const Rule& earlier : ours)
                    shadowed = shadowed || (matches(earlier, wanted) && deletion_may_take(rule, earlier));
            }
            present = present || matches(rule, wanted);
            ours.push_back(rule);
        }
        if (shadowed) {
            // Every one of ours at this priority goes, marked selectors first (an
            // unmarked one's deletion could take a marked one), then the wanted
            // rule comes back.
            std::stable_partition(ours.begin(), ours.end(), [](const Rule& r) { return r.fwmark != 0; });
            for (const Rule& rule : ours)
                changes.push_back({RuleChange::Kind::Delete, rule, wanted});
            // The wanted rule is among those deleted above, so it must count as missing for the
            // addition below to be queued.
            present = false;
        } else if (stale) {
            for (const Rule& rule : ours) {
                if (!matches(rule, wanted))
                    changes.push_back({RuleChange::Kind::Delete, rule, wanted});
            }
        }
        // Looks through all listed rules, since another program's rule is not in `ours`. While
        // such a rule stands, a missing wanted rule stays out, but the stale ones are still
        // deleted.
        const bool stood_in =
            std::any_of(listed.begin(), listed.end(), [&](const Rule& rule) { return stands_in_for(rule, wanted); });
        // Queued after this priority's deletions, because a stale rule still in place could make
        // the kernel refuse the new one as already existing.
        if (!present && !stood_in)
            changes.push_back({RuleChange::Kind::Add, Rule{}, wanted});
    }
    // Retired rules are deleted and not replaced. They come last, when the wanted rules of the
    // loop above are already in place.
    for (const WantedRule& retired : kRetiredRules) {
        for (const Rule& rule : listed) {
            if (is_ours(rule, retired))
                changes.push_back({RuleChange::Kind::Delete, rule, retired});
        }
    }
    return changes;
}

// Turns a listed rule into the fields that is_ours, matches and apply work with. An attribute the
// message lacks leaves its field at the default of Rule, and a known one of the wrong size fails
// the whole rule.
std::expected<Rule, Error> parse_rule_message(const Message& m) {
    auto parsed = parse_message<fib_rule_hdr>(m);
    if (!parsed)
        return std::unexpected(parsed.error());
    const fib_rule_hdr& header = parsed->header;
    Rule rule;
    rule.header = header;
    // Source and destination prefixes and the type of service stand in the fixed header, so they
    // are tested here; the other foreign selectors are found as attributes below.
    rule.other_selectors = header.src_len || header.dst_len || header.tos;
    for (const netlink::Attribute& a : parsed->attrs) {
        // Stays null for attributes that are ignored or only set other_selectors, and store_u32
        // then skips them without looking at their size.
        std::uint32_t* field = nullptr;
        switch (a.type) {
            case FRA_PRIORITY:
                field = &rule.priority;
                break;
            case FRA_FWMARK:
                field = &rule.fwmark;
                break;
            case FRA_FWMASK:
                field = &rule.fwmask;
                break;
            case FRA_TABLE:
                field = &rule.table_attribute;
                break;
            case FRA_GOTO:
                field = &rule.goto_target;
                break;
            case FRA_SUPPRESS_PREFIXLEN:
                field = &rule.suppress_prefixlength;
                break;
            case FRA_SRC:
            case FRA_DST:
            case FRA_IIFNAME:
            case FRA_OIFNAME:
            case FRA_TUN_ID:
            case FRA_L3MDEV:
            case FRA_UID_RANGE:
            case FRA_IP_PROTO:
            case FRA_SPORT_RANGE:
            case FRA_DPORT_RANGE:
                rule.other_selectors = true;
                break;
            default:
                break;
        }
        if (auto stored = store_u32(a, field); !stored)
            return std::unexpected(stored.error());
    }
    return rule;
}

// --- routes ---------------------------------------------------------------------

std::expected<std::optional<std::pair<Entry, std::uint32_t>>, Error> decode_route_message(const Message& m) {
    auto parsed = parse_message<rtmsg>(m);
    if (!parsed)
        return std::unexpected(parsed.error());
    std::optional<IpAddr> destination;
    std::optional<IpAddr> gateway;
    std::optional<std::uint32_t> oif;
    std::uint32_t metric = 0;
    for (const netlink::Attribute& a : parsed->attrs) {
        std::uint32_t* field = nullptr;
        switch (a.type) {
            case RTA_DST:
                // An address of an odd size is treated as absent, not as an error. For the gateway
                // this means that the route is left out.
                if (auto addr = netlink::attr_addr(a))
                    destination = *addr;
                break;
            case RTA_GATEWAY:
                if (auto addr = netlink::attr_addr(a))
                    gateway = *addr;
                break;
            case RTA_OIF:
                // emplace makes the value that store_u32 then overwrites. If the attribute has the
                // wrong size the function returns at once, so the placeholder 0 is not taken for
                // an index.
                field = &oif.emplace();
                break;
            case RTA_PRIORITY:
                field = &metric;
                break;
            default:
                break;
        }
        if (auto stored = store_u32(a, field); !stored)
            return std::unexpected(stored.error());
    }
    if (!oif || !gateway)
        return std::nullopt;
    // The kernel leaves RTA_DST out for a default route. The gateway's family then picks the any
    // address, which together with a header length of 0 gives the usual form of a default route.
    if (!destination)
        destination = gateway->is_v4() ? IpAddr(asio::ip::address_v4::any()) : IpAddr(asio::ip::address_v6::any());
    return std::pair{Entry{*destination, parsed->header.rtm_dst_len, *gateway, metric}, *oif};
}

// Folds a malformed message and a route without gateway or interface into the same empty result.
// load4 calls decode_route_message itself because it must tell the two apart.
std::optional<std::pair<Entry, std::uint32_t>> parse_route_message(const Message& m) {
    auto decoded = decode_route_message(m);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

// --- the socket -----------------------------------------------------------------

std::expected<std::unique_ptr<NetlinkSocket>, Error> open_socket(runtime::Executor executor) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return std::unexpected(Error::socket(errno));
    // The port id stays 0, so the kernel picks a free one at bind, and the group mask stays 0, so
    // no multicast notices are asked for.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(Error::socket(err));
    }
    // From here on the KernelSocket owns the descriptor and closes it.
    return std::make_unique<KernelSocket>(std::move(executor), fd);
}

// --- Api ------------------------------------------------------------------------

Api::Api(std::string name, std::shared_ptr<Connection> connection)
    : name_(std::move(name)), connection_(std::move(connection)) {}
Api::Api(Api&&) noexcept = default;
Api& Api::operator=(Api&&) noexcept = default;
Api::~Api() = default;

runtime::Task<std::expected<Api, Error>> Api::new_(std::string name, ApiOptions options) {
    auto connection = std::make_shared<Connection>();
    // The fallback pointer is built on an empty owner: it points at the shared steady clock but
    // keeps no count and deletes nothing when it goes.
    connection->clock = options.clock ? std::move(options.clock)
                                      : std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>{},
                                                                              &runtime::SteadyClock::instance());
    connection->limit = options.answer_limit;
    connection->socket = std::move(options.socket);
    if (!connection->socket) {
        // Without a given socket, one is opened on the executor this coroutine runs on.
        auto opened = open_socket(co_await asio::this_coro::executor);
        if (!opened)
            co_return std::unexpected(opened.error());
        connection->socket = std::move(*opened);
    }
    auto rules = co_await connection->list_rules();
    if (!rules)
        co_return std::unexpected(rules.error());
    // The order of the plan is part of its meaning, so the changes go out one at a time, each
    // acknowledged before the next. After a failure no Api is returned and the earlier changes
    // remain; a later call lists the rules anew and plans from there.
    for (const RuleChange& change : plan_rules(*rules)) {
        auto applied = co_await connection->apply(change);
        if (!applied)
            co_return std::unexpected(applied.error());
    }
    co_return Api(std::move(name), std::move(connection));
}

// Deletes every rule that is_any_of_ours recognises: wanted, exit and retired ones alike. It needs
// no Api, so the connection lives in this coroutine's own frame and is closed when it ends.
runtime::Task<std::expected<void, Error>> remove_rules(ApiOptions options) {
    Api::Connection connection;
    connection.clock = options.clock ? std::move(options.clock)
                                     : std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>{},
                                                                             &runtime::SteadyClock::instance());
    connection.limit = options.answer_limit;
    connection.socket = std::move(options.socket);
    if (!connection.socket) {
        auto opened = open_socket(co_await asio::this_coro::executor);
        if (!opened)
            co_return std::unexpected(opened.error());
        connection.socket = std::move(*opened);
    }
    auto rules = co_await connection.list_rules();
    if (!rules)
        co_return std::unexpected(rules.error());
    std::vector<Rule> ours;
    std::copy_if(rules->begin(), rules->end(), std::back_inserter(ours), is_any_of_ours);
    // Marked selectors first: the kernel could take a marked rule for an
    // unmarked one's deletion (it does not compare the inversion).
    std::stable_partition(ours.begin(), ours.end(), [](const Rule& r) { return r.fwmark != 0; });
    for (const Rule& rule : ours) {
        auto applied = co_await connection.apply({RuleChange::Kind::Delete, rule, WantedRule{}});
        if (!applied)
            co_return std::unexpected(applied.error());
    }
    co_return std::expected<void, Error>{};
}

namespace {

// Orders the additions and deletions of the exit rules across every network's
// route access: a deletion lists the routes and deletes the rules in one turn,
// so an addition (which follows its default route) comes either before it,
// and its route is seen, or after it, and puts the rules back.
runtime::AsyncMutex& exit_rules_lock() {
    // One lock for the whole process, made on first use. A lock inside each Api would not order
    // two networks against each other, as each has its own connection.
    static runtime::AsyncMutex lock;
    return lock;
}

}  // namespace

runtime::Task<std::expected<void, Error>> Api::add_exit_rules() {
    auto connection = connection_;
    // Held through the listing and all additions, so no removal can come in between. The
    // connection's own lock is taken inside it, once for each exchange; keep that order.
    auto turn = co_await exit_rules_lock().lock();
    auto rules = co_await connection->list_rules();
    if (!rules)
        co_return std::unexpected(rules.error());
    for (const WantedRule& wanted : kExitRules) {
        // Rules already there are skipped, since adding them again would be refused. A repeated
        // call therefore only lists, and one made after a partial failure fills in what is
        // missing.
        if (std::any_of(rules->begin(), rules->end(), [&](const Rule& r) { return matches(r, wanted); }))
            continue;
        auto applied = co_await connection->apply({RuleChange::Kind::Add, Rule{}, wanted});
        if (!applied)
            co_return std::unexpected(applied.error());
    }
    co_return std::expected<void, Error>{};
}

runtime::Task<std::expected<void, Error>> Api::remove_exit_rules_unless_used() {
    auto connection = connection_;
    auto turn = co_await exit_rules_lock().lock();
    // The routes are read under the lock and before any deletion. A default route in the overlay's
    // table through any interface keeps the rules, because another network may be the one that
    // uses them.
    auto used = co_await connection->overlay_default_route();
    if (!used)
        co_return std::unexpected(used.error());
    if (*used)
        co_return std::expected<void, Error>{};
    auto rules = co_await connection->list_rules();
    if (!rules)
        co_return std::unexpected(rules.error());
    for (const Rule& rule : *rules) {
        // Exact matches only: a rule at the same priority that differs in any compared field is
        // left in place.
        const bool exit_rule = std::any_of(std::begin(kExitRules), std::end(kExitRules),
                                           [&](const WantedRule& w) { return matches(rule, w); });
        if (!exit_rule)
            continue;
        auto applied = co_await connection->apply({RuleChange::Kind::Delete, rule, WantedRule{}});
        if (!applied)
            co_return std::unexpected(applied.error());
    }
    co_return std::expected<void, Error>{};
}

runtime::Task<std::expected<std::uint32_t, Error>> Api::get_if_index(std::string_view name) const {
    auto connection = connection_;
    auto index = co_await connection->if_index(name);
    co_return index;
}

runtime::Task<std::expected<void, Error>> Api::add(IpAddr destination, std::uint8_t prefix,
                                                   std::optional<IpAddr> next_hop, std::uint32_t metric) {
    auto connection = connection_;
    const std::string name = name_;  // the Api may move while this waits
    // Looked up on each call and not remembered, so an interface that was removed and made again
    // is found under its new index.
    auto index = co_await connection->if_index(name);
    if (!index)
        co_return std::unexpected(index.error());
    // A gateway must be of the destination's family. The test follows the lookup, so a missing
    // interface is reported before a mismatch, and nothing has been changed yet in either case.
    if (next_hop && next_hop->is_v4() != destination.is_v4()) {
        kLog.warn("invalid route: destination and next_hop must be same type");
        co_return std::unexpected(Error::of(ErrorKind::InvalidRoute));
    }
    rtmsg h{};
    h.rtm_family = destination.is_v4() ? AF_INET : AF_INET6;
    h.rtm_dst_len = prefix;
    h.rtm_table = static_cast<unsigned char>(kTable);
    h.rtm_protocol = kRouteProtocol;
    h.rtm_scope = RT_SCOPE_UNIVERSE;
    h.rtm_type = RTN_UNICAST;
    // With NLM_F_EXCL a route that is already there is left as it is and the call fails with the
    // kernel's EEXIST.
    MessageBuilder request(RTM_NEWROUTE, kAck | NLM_F_CREATE | NLM_F_EXCL);
    request.header(h).attr_u32(RTA_OIF, *index).attr_u32(RTA_PRIORITY, metric).attr_addr(RTA_DST, destination);
    if (next_hop)
        request.attr_addr(RTA_GATEWAY, *next_hop);
    auto answer = co_await connection->exchange(std::move(request), Reply::Ack);
    if (!answer)
        co_return std::unexpected(answer.error());
    co_return std::expected<void, Error>{};
}

runtime::Task<std::expected<void, Error>> Api::delete_(IpAddr destination, std::uint8_t prefix,
                                                       std::optional<IpAddr> next_hop) {
    auto connection = connection_;
    const std::string name = name_;  // the Api may move while this waits
    auto index = co_await connection->if_index(name);
    if (!index)
        co_return std::unexpected(index.error());
    // The protocol and type stay 0, which the kernel takes as "any" in a deletion, and no metric
    // is sent, so the route is found by table, destination, prefix, interface and, if given,
    // gateway.
    rtmsg h{};
    h.rtm_family = destination.is_v4() ? AF_INET : AF_INET6;
    h.rtm_dst_len = prefix;
    h.rtm_table = static_cast<unsigned char>(kTable);
    MessageBuilder request(RTM_DELROUTE, kAck);
    request.header(h).attr_addr(RTA_DST, destination).attr_u32(RTA_OIF, *index);
    // Unlike in add, a next hop of the other family is not an error here: it is left out, and the
    // deletion goes by the remaining fields.
    if (next_hop && next_hop->is_v4() == destination.is_v4())
        request.attr_addr(RTA_GATEWAY, *next_hop);
    auto answer = co_await connection->exchange(std::move(request), Reply::Ack);
    if (!answer)
        co_return std::unexpected(answer.error());
    co_return std::expected<void, Error>{};
}

// Loads this interface's IPv4 routes from the overlay's table. The request names neither table nor
// interface, so the loop below filters the dump by both.
runtime::Task<std::expected<EntrySet, Error>> Api::load4() {
    auto connection = connection_;
    const std::string name = name_;  // the Api may move while this waits
    auto index = co_await connection->if_index(name);
    if (!index)
        co_return std::unexpected(index.error());
    rtmsg h{};
    h.rtm_family = AF_INET;
    MessageBuilder request(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
    request.header(h);
    auto answer = co_await connection->exchange(std::move(request), Reply::Dump);
    if (!answer)
        co_return std::unexpected(answer.error());
    EntrySet out;
    for (const Message& m : *answer) {
        if (m.type != RTM_NEWROUTE)
            continue;
        auto header = netlink::read_header<rtmsg>(m.payload);
        if (!header)
            co_return std::unexpected(header.error());
        // Tested on the fixed header before the attributes are decoded, so a malformed attribute
        // in another table's route does not fail the load.
        if (header->rtm_table != kTable)
            continue;
        auto decoded = decode_route_message(m);
        if (!decoded)
            co_return std::unexpected(decoded.error());
        // Routes without a gateway decode to an empty value and are skipped, so directly connected
        // ones do not appear. The index served only for this comparison and is dropped from the
        // result.
        if (*decoded && (*decoded)->second == *index)
            out.insert((*decoded)->first);
    }
    co_return out;
}

}  // namespace os::route::linux
