/*
 * Decides which addresses a lookup returns. The plain resolver is asked first, and if its answer
 * holds an address that the tables here do not count as globally routable, the name is asked again
 * over HTTPS within a time bound. A lookup of both families runs as two tasks that report over one
 * channel and are merged with IPv4 in front. The process-wide resolvers are built on first use
 * from the default server lists and share one socket hook, guarded by a mutex.
 */
#include "resolver/resolver.hpp"

#include "blocking.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace resolver {

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using boost::asio::ip::make_address;

// make_address throws on malformed text, so this is for the literals in the code, not for input.
IpAddr ip(const char* text) {
    return make_address(text);
}

// The first `bits` bits of `a` and `b` match.
bool in_prefix(const address_v6::bytes_type& a, const address_v6::bytes_type& b, unsigned bits) {
    for (unsigned i = 0; i < 16 && bits > 0; ++i) {
        const unsigned take = bits >= 8 ? 8 : bits;
        // The cast keeps the low byte of the shifted value: for take = 7, 0xFF00 >> 7 is 0x1FE,
        // cut to 0xFE. A /23 therefore compares two full bytes and then seven bits.
        const auto mask = static_cast<std::uint8_t>(0xFF00u >> take);
        if ((a[i] & mask) != (b[i] & mask))
            return false;
        bits -= take;
    }
    return true;
}

bool in_v6(const address_v6& a, const char* net, unsigned bits) {
    return in_prefix(a.to_bytes(), make_address(net).to_v6().to_bytes(), bits);
}

bool in_v4(std::uint32_t a, std::uint32_t net, unsigned bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == (net & mask);
}

bool real_v4(const address_v4& address) {
    const std::uint32_t a = address.to_uint();
    constexpr auto v4 = [](unsigned x, unsigned y, unsigned z, unsigned w) {
        return static_cast<std::uint32_t>((x << 24) | (y << 16) | (z << 8) | w);
    };
    if (a == v4(192, 0, 0, 9) || a == v4(192, 0, 0, 10))
        return true;
    struct Block {
        std::uint32_t net;
        unsigned bits;
    };
    static constexpr std::array<Block, 13> blocks{{
        {v4(0, 0, 0, 0), 8},
        {v4(10, 0, 0, 0), 8},
        {v4(100, 64, 0, 0), 10},
        {v4(127, 0, 0, 0), 8},
        {v4(169, 254, 0, 0), 16},
        {v4(172, 16, 0, 0), 12},
        {v4(192, 0, 0, 0), 24},
        {v4(192, 0, 2, 0), 24},
        {v4(192, 168, 0, 0), 16},
        {v4(198, 18, 0, 0), 15},
        {v4(198, 51, 100, 0), 24},
        {v4(203, 0, 113, 0), 24},
        {v4(240, 0, 0, 0), 4},
    }};
    for (const auto& b : blocks)
        if (in_v4(a, b.net, b.bits))
            return false;
    return true;
}

bool real_v6(const address_v6& a) {
    if (a.is_unspecified() || a.is_loopback() || a.is_v4_mapped())
        return false;
    // The block is refused except for the ranges named here, and the result is final. 2001:20::/27
    // reaches to 2001:3f, so 2001:20::1 passes and 2001:40::1 does not. 2001:db8:: lies outside
    // the /23 and is left to the table.
    if (in_v6(a, "2001::", 23)) {
        return a == ip("2001:1::1").to_v6() || a == ip("2001:1::2").to_v6() || in_v6(a, "2001:3::", 32) ||
               in_v6(a, "2001:4:112::", 48) || in_v6(a, "2001:20::", 27);
    }
    struct Block {
        const char* net;
        unsigned bits;
    };
    // The first entry covers 64:ff9b:1:: only, so 64:ff9b::808:808 stays real. The texts are
    // parsed at each call, and a malformed one would throw there.
    static constexpr std::array<Block, 9> blocks{{
        {"64:ff9b:1::", 48},
        {"100::", 64},
        {"2001:db8::", 32},
        {"2002::", 16},
        {"3fff::", 20},
        {"5f00::", 16},
        {"fc00::", 7},
        {"fe80::", 10},
        {"::ffff:0:0", 96},
    }};
    for (const auto& b : blocks)
        if (in_v6(a, b.net, b.bits))
            return false;
    return true;
}

using Answer = std::pair<Family, LookupResult>;

// The name is taken by value because the task keeps it across its suspension; the resolver is only
// referenced and must outlive the task.
runtime::Task<void> one_family(Resolver& r, std::string name, Family family, runtime::Sender<Answer> tx) {
    auto got = co_await r.lookup(std::move(name), family);
    (void)tx.try_send(Answer{family, std::move(got)});  // room for both answers
}

}  // namespace

namespace detail {

runtime::Task<LookupResult> lookup_both(Resolver& r, std::string name) {
    using namespace runtime::operators;
    auto [tx, rx] = runtime::channel<Answer>(2);
    runtime::Executor ex = co_await boost::asio::this_coro::executor;
    // Whichever is still running when this frame goes is stopped with it.
    runtime::ScopedTask v4 = runtime::spawn(ex, one_family(r, name, Family::Ipv4, tx));
    runtime::ScopedTask v6 = runtime::spawn(ex, one_family(r, name, Family::Ipv6, tx));
    // Gives up this frame's own sender, so that recv can report a closed channel if a task ends
    // without sending, instead of waiting on a sender held here.
    tx = {};
    std::optional<LookupResult> a;
    std::optional<LookupResult> aaaa;
    const auto keep = [&](Answer answer) {
        (answer.first == Family::Ipv4 ? a : aaaa) = std::move(answer.second);
    };
    auto first = co_await rx.recv();
    if (!first)
        co_return std::unexpected(Error::Failed);
    // A success without addresses counts as nothing found, so the other family is then waited for
    // in full.
    const bool found = first->second.has_value() && !first->second->empty();
    keep(std::move(*first));
    if (found) {
        // Addresses are in hand, so the other family gets only kOtherFamilyWait more. Index 0
        // means recv finished first, and even then it may hold nothing.
        auto more = co_await (rx.recv() || runtime::sleep(kOtherFamilyWait));
        if (more.index() == 0 && std::get<0>(more))
            keep(std::move(*std::get<0>(more)));
    } else {
        // No time limit here: the other family is the only remaining source of addresses.
        auto second = co_await rx.recv();
        if (second)
            keep(std::move(*second));
    }
    std::vector<IpAddr> addresses;
    // The order is fixed, not that of arrival. The first test asks whether the family answered at
    // all, the second whether it succeeded.
    for (const auto* part : {&a, &aaaa})
        if (*part && **part)
            addresses.insert(addresses.end(), (**part)->begin(), (**part)->end());
    if (!addresses.empty())
        co_return addresses;
    // No address: the IPv4 query's failure decides, as it does for Ipv4First.
    if (a && !*a && a->error() != Error::NoData)
        co_return *a;
    // If IPv4 gave NoData and IPv6 a Timeout, the Timeout is returned, since IPv6 addresses may
    // still exist.
    if (aaaa && !*aaaa)
        co_return *aaaa;
    co_return std::unexpected(Error::NoData);
}

}  // namespace detail

std::string_view message(Error e) {
    switch (e) {
        case Error::NotFound:
            return "no such name";
        case Error::NoData:
            return "no address records";
        case Error::Timeout:
            return "query timed out";
        case Error::ServerFailure:
            return "server failure";
        case Error::Refused:
            return "query refused";
        case Error::BadName:
            return "malformed name";
        case Error::BadResponse:
            return "malformed response";
        case Error::Unreachable:
            return "no server reachable";
        case Error::Failed:
            return "lookup failed";
    }
    return "lookup failed";
}

bool is_real_ip(const IpAddr& address) {
    return address.is_v4() ? real_v4(address.to_v4()) : real_v6(address.to_v6());
}

DnsSettings default_dns_settings() {
    DnsSettings s;
    // The repeated address is an entry of its own; the ServerLists test expects nine servers, with
    // the sixth and seventh equal.
    for (const char* a : {"8.8.8.8", "8.8.4.4", "1.1.1.1", "1.0.0.1", "223.5.5.5", "114.114.114.114", "114.114.114.114",
                          "180.76.76.76", "119.29.29.29"})
        s.servers.push_back(DnsServer{ip(a), 53});
    return s;
}

DohSettings default_doh_settings() {
    DohSettings s;
    const auto provider = [](const char* name, std::initializer_list<const char*> addresses) {
        DohServer d{name, {}, 443};
        for (const char* a : addresses)
            d.addresses.push_back(ip(a));
        return d;
    };
    // DohResolver tries addresses in this order, so a fifth attempt is the first to leave the
    // first provider.
    s.servers = {
        provider("cloudflare-dns.com", {"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001"}),
        provider("dns.google", {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844"}),
        provider("dns.quad9.net", {"9.9.9.9", "149.112.112.112", "2620:fe::fe", "2620:fe::fe:9"}),
        provider("dns.alidns.com", {"223.5.5.5", "223.6.6.6"}),
        provider("doh.pub", {"1.12.12.21", "120.53.53.53"}),
    };
    return s;
}

namespace {

std::mutex default_hook_mutex;
SocketHook default_hook;

// The process-wide resolvers ask for the hook at each socket, so that one set
// after they were built still counts.
void apply_default_hook(int fd) {
    // The hook is copied under the lock and called outside it, so a slow hook does not hold up
    // other sockets, and one that calls set_default_socket_hook does not deadlock.
    SocketHook hook;
    {
        std::lock_guard lock(default_hook_mutex);
        hook = default_hook;
    }
    if (hook)
        hook(fd);
}

}  // namespace

void set_default_socket_hook(SocketHook hook) {
    std::lock_guard lock(default_hook_mutex);
    default_hook = std::move(hook);
}

Resolver& DEFAULT_RESOLVER() {
    // Initialisation of a local static is thread-safe, so callers arriving together get the same
    // resolver.
    static const std::shared_ptr<Resolver> r = [] {
        DnsSettings s = default_dns_settings();
        s.socket_hook = &apply_default_hook;
        return resolver(std::move(s));
    }();
    return *r;
}

Resolver& DEFAULT_DOH_RESOLVER() {
    static const std::shared_ptr<Resolver> r = [] {
        DohSettings s = default_doh_settings();
        s.socket_hook = &apply_default_hook;
        return doh_resolver(std::move(s));
    }();
    return *r;
}

runtime::Task<LookupResult> lookup_ip(std::string name, Family family) {
    // The HTTPS resolver is passed as a function, so it is not built until a plain answer needs
    // checking.
    auto r = co_await lookup_ip(DEFAULT_RESOLVER(), &DEFAULT_DOH_RESOLVER, std::move(name), family);
    co_return r;
}

runtime::Task<LookupResult> lookup_ip(Resolver& plain, std::function<Resolver&()> doh, std::string name, Family family,
                                      const runtime::Clock& clock) {
    // The name is copied, not moved, because the HTTPS lookup may need it again.
    auto first = co_await plain.lookup(name, family);
    if (!first)
        co_return first;
    bool all_real = true;
    for (const auto& a : *first)
        all_real = all_real && is_real_ip(a);
    if (all_real)
        co_return first;
    using namespace runtime::operators;
    Resolver& second_resolver = doh();
    // The check is bounded on its own: past kHttpsCheckBound the HTTPS lookup loses
    // the race, is cancelled with its thread, and the plain answer stands.
    auto race = second_resolver.lookup(std::move(name), family) || runtime::sleep(clock, kHttpsCheckBound);
    auto second = co_await std::move(race);
    // The HTTPS answer replaces the plain one whole and is not tested with is_real_ip, so a
    // private address confirmed there is returned. On an error or a timeout the plain answer is
    // used.
    if (second.index() == 0 && std::get<0>(second))
        co_return std::move(std::get<0>(second));
    co_return first;
}

}  // namespace resolver
