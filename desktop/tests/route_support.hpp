/*
 * Lets route code run with no kernel and no root, at two levels. At the lower one a KernelSocket
 * passes each request to its Kernel's handler and queues the replies on a channel that receive()
 * drains, so a reply exists only after a send. At the upper one a FakeApi changes a FakeTable and
 * a FakeExitRules, which tests share by pointer to read results and plant errors. The code under
 * test runs on runtime threads while the test thread looks on, so the recorded state sits behind
 * mutexes.
 */
#pragma once
// Doubles for the route tests: a scripted kernel behind the netlink socket seam
// (records every request, answers through a handler), a fake route access that
// keeps its table in memory, answer builders, and a bounded run of one task.

#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/netlink.hpp"
#include "os/route.hpp"
#include "os/route_linux.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace route_test {

using os::netlink::Bytes;
using os::netlink::Message;
using os::netlink::MessageBuilder;
using os::route::Entry;
using os::route::EntrySet;
using os::route::Error;
using os::route::ErrorKind;
using os::route::IpAddr;

// Takes IPv4 or IPv6 text; malformed text throws, which fails the test at the literal.
inline IpAddr ip(const char* text) {
    return boost::asio::ip::make_address(text);
}

inline Entry entry(const char* destination, int prefix, const char* next_hop, std::uint32_t metric = 0) {
    return Entry{ip(destination), static_cast<std::uint8_t>(prefix), ip(next_hop), metric};
}

// Runs `task` on the runtime for at most `limit`; none when it did not finish.
template <class T>
std::optional<T> run_for(runtime::Runtime& rt, runtime::Task<T> task,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Shared, because after a timeout this function returns while the spawned wrapper may still
    // hold the promise.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto handle = runtime::spawn(rt.executor(), runtime::detail::run_into<T>(std::move(task), promise));
    // Blocks the calling thread, so call it from the test thread and not from a task on the same
    // runtime.
    if (future.wait_for(limit) != std::future_status::ready) {
        handle.abort();
        return std::nullopt;
    }
    // The outer optional tells only whether the task finished in time. A task that yields an
    // expected keeps its own outcome inside, so callers check both layers.
    return future.get();
}

// The same for a task without a result: whether it finished in time.
inline bool run_for(runtime::Runtime& rt, runtime::Task<void> task,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // std::optional<void> cannot exist, hence a separate overload with a bool; as a non-template
    // it is preferred for Task<void>.
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    auto handle = runtime::spawn(rt.executor(), runtime::detail::run_into<void>(std::move(task), promise));
    if (future.wait_for(limit) != std::future_status::ready) {
        handle.abort();
        return false;
    }
    // There is no value to fetch, but get() rethrows an exception if one was stored in the
    // promise.
    future.get();
    return true;
}

// --- answers as the kernel builds them ------------------------------------------

inline Bytes ack(std::uint32_t seq, int errno_value = 0) {
    // Netlink uses NLMSG_ERROR for success too: error 0 is the acknowledgement, and failures carry
    // the negated errno, so ENODEV (19) is sent as -19. The embedded request header stays zero;
    // the reply is tied to its request by `seq`.
    nlmsgerr e{};
    e.error = -errno_value;
    return MessageBuilder(NLMSG_ERROR, 0).header(e).finish(seq);
}

// Ends a multipart dump. Sent alone, it is an empty listing.
inline Bytes done(std::uint32_t seq) {
    const int status = 0;
    return MessageBuilder(NLMSG_DONE, NLM_F_MULTI).header(status).finish(seq);
}

inline Bytes link(std::uint32_t seq, int index) {
    ifinfomsg h{};
    h.ifi_index = index;
    return MessageBuilder(RTM_NEWLINK, 0).header(h).attr_str(IFLA_IFNAME, "tw0").finish(seq);
}

// The defaults describe a route that belongs to the test interface: index 7 is what simple_kernel
// reports for "tw0". An empty optional leaves the attribute out instead of sending zero; no
// destination with prefix 0 is how a default route is listed.
struct RouteMessage {
    std::uint8_t table = 95;
    std::optional<std::uint32_t> oif = 7;
    std::optional<const char*> destination{};
    std::uint8_t prefix = 0;
    std::optional<const char*> gateway{};
    std::optional<std::uint32_t> metric{};
};

// The table travels only in the header's 8-bit field, so numbers above 255 cannot be expressed
// here.
inline Bytes route_message(std::uint32_t seq, const RouteMessage& r) {
    rtmsg h{};
    h.rtm_family = AF_INET;
    h.rtm_dst_len = r.prefix;
    h.rtm_table = r.table;
    MessageBuilder b(RTM_NEWROUTE, NLM_F_MULTI);
    b.header(h);
    if (r.destination)
        b.attr_addr(RTA_DST, ip(*r.destination));
    if (r.gateway)
        b.attr_addr(RTA_GATEWAY, ip(*r.gateway));
    if (r.oif)
        b.attr_u32(RTA_OIF, *r.oif);
    if (r.metric)
        b.attr_u32(RTA_PRIORITY, *r.metric);
    return b.finish(seq);
}

// For the priority, mark, mask and goto target, zero means that the attribute is left out. The
// action is not derived from the other fields: a goto rule needs both `action` set to FR_ACT_GOTO
// and `goto_target`.
struct RuleMessage {
    std::uint32_t priority = 0;
    std::uint32_t fwmark = 0;
    std::uint32_t fwmask = 0;
    std::uint8_t table = 0;
    std::uint8_t action = FR_ACT_TO_TBL;
    const char* iifname = nullptr;
    bool invert = false;  // "not fwmark ..."
    std::uint32_t goto_target = 0;
    // As the kernel lists it: always, -1 when nothing is suppressed.
    std::uint32_t suppress = 0xFFFFFFFF;
};

inline Bytes rule_message(std::uint32_t seq, const RuleMessage& r) {
    fib_rule_hdr h{};
    h.family = AF_INET;
    h.table = r.table;
    h.action = r.action;
    if (r.invert)
        h.flags |= FIB_RULE_INVERT;
    MessageBuilder b(RTM_NEWRULE, NLM_F_MULTI);
    b.header(h).attr_u32(FRA_TABLE, r.table);
    if (r.priority)
        b.attr_u32(FRA_PRIORITY, r.priority);
    if (r.fwmark)
        b.attr_u32(FRA_FWMARK, r.fwmark);
    if (r.fwmask)
        b.attr_u32(FRA_FWMASK, r.fwmask);
    if (r.iifname)
        b.attr_str(FRA_IIFNAME, r.iifname);
    if (r.goto_target)
        b.attr_u32(FRA_GOTO, r.goto_target);
    // Written unconditionally because zero has a meaning of its own here: it suppresses matches of
    // prefix length 0, that is, default routes.
    b.attr_u32(FRA_SUPPRESS_PREFIXLEN, r.suppress);
    return b.finish(seq);
}

// Packs several messages into one datagram, as a dump delivers them. Nothing is padded between the
// parts.
inline Bytes join(std::vector<Bytes> parts) {
    Bytes out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Goes through the wire bytes and the real parser, so the result has exactly what the parser would
// make of a listed rule. Neither step is checked, so `r` must describe a rule that parses.
inline os::route::linux::Rule as_rule(const RuleMessage& r) {
    auto messages = os::netlink::split_messages(rule_message(1, r));
    return *os::route::linux::parse_rule_message(messages->front());
}

// --- the scripted kernel --------------------------------------------------------

// Answers requests through `handler` (datagrams to deliver); records them all.
struct Kernel {
    using Handler = std::function<std::vector<Bytes>(const Message& request)>;

    // Room for 64 unread datagrams. KernelSocket::send() queues with try_send and ignores its
    // result, so a handler's replies have to fit.
    Kernel() {
        auto [t, r] = runtime::channel<Bytes>(64);
        tx = t;
        rx = r;
    }

    // Returns a copy, so a test can inspect it while runtime threads go on sending.
    std::vector<Message> requests() const {
        std::lock_guard lock(mutex);
        return sent;
    }

    // Guards `sent` and `handler`; the channel ends are used without it.
    mutable std::mutex mutex;
    std::vector<Message> sent;
    Handler handler;
    runtime::Sender<Bytes> tx;
    runtime::Receiver<Bytes> rx;
};

class KernelSocket final : public os::route::linux::NetlinkSocket {
public:
    explicit KernelSocket(std::shared_ptr<Kernel> kernel) : kernel_(std::move(kernel)) {}

    std::expected<void, Error> send(std::span<const std::uint8_t> datagram) override {
        auto messages = os::netlink::split_messages(datagram);
        EXPECT_TRUE(messages.has_value());
        EXPECT_EQ(messages->size(), 1u);
        Kernel::Handler handler;
        {
            // The handler is copied under the lock and called after it is released, so it may call
            // requests() without deadlocking; the current request is already recorded by then.
            std::lock_guard lock(kernel_->mutex);
            kernel_->sent.push_back(messages->front());
            handler = kernel_->handler;
        }
        // Without a handler the request is recorded but gets no reply, and the send still
        // succeeds.
        if (handler) {
            for (Bytes& reply : handler(messages->front()))
                (void)kernel_->tx.try_send(std::move(reply));
        }
        return {};
    }

    runtime::Task<std::expected<Bytes, Error>> receive() override {
        auto rx = kernel_->rx;
        auto got = co_await rx.recv();
        // A closed channel shows up as a socket error, EPIPE.
        if (!got)
            co_return std::unexpected(Error::socket(EPIPE));
        co_return std::move(*got);
    }

private:
    std::shared_ptr<Kernel> kernel_;
};

// A kernel that knows interface "tw0" (index 7), holds no rules, acknowledges
// every change and lists `routes` (rebuilt for every dump).
inline Kernel::Handler simple_kernel(std::function<std::vector<RouteMessage>()> routes = {}) {
    return [routes](const Message& m) -> std::vector<Bytes> {
        switch (m.type) {
            case RTM_GETLINK: {
                auto attrs = os::netlink::parse_attributes(m.payload, sizeof(ifinfomsg));
                for (const auto& a : *attrs) {
                    if (a.type == IFLA_IFNAME && std::string(reinterpret_cast<const char*>(a.data.data())) == "tw0")
                        return {link(m.seq, 7)};
                }
                // Reached for another name and also for a request that carries no name.
                return {ack(m.seq, ENODEV)};
            }
            case RTM_GETRULE:
                return {done(m.seq)};
            case RTM_GETROUTE: {
                std::vector<Bytes> parts;
                // Every route from the callback is listed, whatever its table or interface, so
                // filtering is left to the code under test.
                if (routes) {
                    for (const auto& r : routes())
                        parts.push_back(route_message(m.seq, r));
                }
                parts.push_back(done(m.seq));
                return {join(std::move(parts))};
            }
            // Changes are acknowledged but not stored: an added route appears in a later dump only
            // if the callback supplies it.
            default:
                return {ack(m.seq)};
        }
    };
}

// --- a fake route access --------------------------------------------------------

// Keeps the interface's gateway routes in memory; records every call in order
// ("add 10.1.0.0/16 via 10.8.0.2 metric 0", "delete 10.1.0.0/16", "load4").
struct FakeTable {
    // Guards all the fields below.
    mutable std::mutex mutex;
    EntrySet routes;
    std::vector<std::string> calls;
    // Planted errors are copied when used, not consumed, so the matching call keeps failing until
    // the test clears the field.
    std::optional<Error> fail_load;
    std::optional<Error> fail_delete;
    std::optional<Error> fail_add;
    std::optional<Error> fail_exit_rules;

    EntrySet snapshot() const {
        std::lock_guard lock(mutex);
        return routes;
    }
    std::vector<std::string> take_calls() {
        std::lock_guard lock(mutex);
        // Empties the list, so each take returns just the calls since the previous one.
        return std::exchange(calls, {});
    }
};

// The host-wide exit rules as the fake keeps them: whether they stand, and the
// tables of the networks that share them (each one's default route keeps them).
struct FakeExitRules {
    // Lock order: this mutex first, then a table's.
    mutable std::mutex mutex;
    bool present = false;
    std::vector<std::shared_ptr<FakeTable>> tables;

    bool standing() const {
        std::lock_guard lock(mutex);
        return present;
    }
};

class FakeApi final : public os::route::RouteTableApi {
public:
    // `rules` shared by the fakes of several networks; none: rules of its own.
    explicit FakeApi(std::shared_ptr<FakeTable> table, std::shared_ptr<FakeExitRules> rules = {})
        : table_(std::move(table)), rules_(std::move(rules)) {
        // Only private rules register the table here. With shared rules the test must put each
        // table into `tables` itself, or that network's default route will not keep the rules.
        if (!rules_) {
            rules_ = std::make_shared<FakeExitRules>();
            rules_->tables.push_back(table_);
        }
    }

    // Exit-rule calls are not recorded among the table's calls; `fail_exit_rules`
    // of the table makes them fail.
    runtime::Task<std::expected<void, Error>> add_exit_rules() override {
        {
            // The inner scope releases the table's lock before the rules' lock is taken, which
            // keeps to the lock order.
            std::lock_guard lock(table_->mutex);
            if (table_->fail_exit_rules)
                co_return std::unexpected(*table_->fail_exit_rules);
        }
        std::lock_guard lock(rules_->mutex);
        rules_->present = true;
        co_return std::expected<void, Error>{};
    }

    runtime::Task<std::expected<void, Error>> remove_exit_rules_unless_used() override {
        {
            // Must be released before the loop below, which locks this same table again if it is
            // registered; std::mutex is not recursive.
            std::lock_guard lock(table_->mutex);
            if (table_->fail_exit_rules)
                co_return std::unexpected(*table_->fail_exit_rules);
        }
        std::lock_guard lock(rules_->mutex);
        for (const auto& table : rules_->tables) {
            std::lock_guard table_lock(table->mutex);
            for (const Entry& e : table->routes) {
                if (e.destination.is_v4() && e.destination.is_unspecified() && e.prefix == 0)
                    co_return std::expected<void, Error>{};
            }
        }
        rules_->present = false;
        co_return std::expected<void, Error>{};
    }

    runtime::Task<std::expected<void, Error>> add(IpAddr destination, std::uint8_t prefix,
                                                  std::optional<IpAddr> next_hop, std::uint32_t metric) override {
        // The lock is held to the end of the body, which has no co_await, so it never spans a
        // suspension.
        std::lock_guard lock(table_->mutex);
        // A route without a next hop is stored with the default address, 0.0.0.0. The call is
        // recorded before any planted failure, so failed attempts show in `calls` too.
        const Entry e{destination, prefix, next_hop.value_or(IpAddr()), metric};
        table_->calls.push_back(fmt::format("add {} metric {}", os::route::to_string(e), metric));
        if (table_->fail_add)
            co_return std::unexpected(*table_->fail_add);
        // A duplicate fails with EEXIST, as the kernel test expects of the real access.
        if (!table_->routes.insert(e).second)
            co_return std::unexpected(Error::netlink(EEXIST));
        co_return std::expected<void, Error>{};
    }

    runtime::Task<std::expected<void, Error>> delete_(IpAddr destination, std::uint8_t prefix,
                                                      std::optional<IpAddr> next_hop) override {
        std::lock_guard lock(table_->mutex);
        table_->calls.push_back(
            next_hop ? fmt::format("delete {}/{} via {}", destination.to_string(), prefix, next_hop->to_string())
                     : fmt::format("delete {}/{}", destination.to_string(), prefix));
        if (table_->fail_delete)
            co_return std::unexpected(*table_->fail_delete);
        for (auto it = table_->routes.begin(); it != table_->routes.end(); ++it) {
            // Without a next hop the first entry with this destination and prefix matches,
            // whatever its gateway; the metric is not compared. At most one entry goes per call,
            // and none found gives ESRCH.
            if (it->destination == destination && it->prefix == prefix && (!next_hop || it->next_hop == *next_hop)) {
                table_->routes.erase(it);
                co_return std::expected<void, Error>{};
            }
        }
        co_return std::unexpected(Error::netlink(ESRCH));
    }

    runtime::Task<std::expected<EntrySet, Error>> load4() override {
        std::lock_guard lock(table_->mutex);
        table_->calls.push_back("load4");
        if (table_->fail_load)
            co_return std::unexpected(*table_->fail_load);
        EntrySet out;
        // IPv6 entries stay in the table but are left out of the result.
        for (const Entry& e : table_->routes) {
            if (e.destination.is_v4())
                out.insert(e);
        }
        co_return out;
    }

private:
    std::shared_ptr<FakeTable> table_;
    std::shared_ptr<FakeExitRules> rules_;
};

}  // namespace route_test
