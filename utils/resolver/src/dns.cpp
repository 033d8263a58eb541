// The plain resolver: c-ares on the fixed server list, one channel per server,
// all driven together on the lookup's own thread.

#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "blocking.hpp"

namespace resolver {

namespace detail {

// Resolves names by asking several DNS servers at once through c-ares and taking the first
// decisive answer. A lookup returns an address literal as it is, splits Family::Both through
// lookup_both, and otherwise runs query on a thread of its own. In each round query starts one
// request per channel, drive polls the sockets of all channels, and on_answer fills the Outcome
// slot that query reads afterwards. Those slots are shared by pointer with c-ares, so they must
// outlive the channels.
std::optional<IpAddr> literal(const std::string& name) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(name, ec);
    if (ec)
        return std::nullopt;
    return a;
}

}  // namespace detail

namespace {

// ARES_SUCCESS has no case and would come out as Failed, so a successful answer must be handled
// before calling this.
Error from_ares(int status) {
    switch (status) {
        case ARES_ENOTFOUND:
            return Error::NotFound;
        case ARES_ENODATA:
            return Error::NoData;
        case ARES_ETIMEOUT:
            return Error::Timeout;
        case ARES_ESERVFAIL:
            return Error::ServerFailure;
        case ARES_EREFUSED:
            return Error::Refused;
        case ARES_EBADNAME:
            return Error::BadName;
        case ARES_EBADRESP:
            return Error::BadResponse;
        case ARES_ECONNREFUSED:
            return Error::Unreachable;
        default:
            return Error::Failed;
    }
}

struct Outcome {
    // Tells a pending query from a finished one, since status already starts as ARES_SUCCESS.
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<IpAddr> addresses;
};

// c-ares calls this once per query, also when a channel is destroyed with the query pending; arg
// is the query's slot in the outcomes vector.
void on_answer(void* arg, int status, int /*timeouts*/, struct ares_addrinfo* info) {
    auto* out = static_cast<Outcome*>(arg);
    out->done = true;
    out->status = status;
    if (status == ARES_SUCCESS && info) {
        for (auto* n = info->nodes; n; n = n->ai_next) {
            if (n->ai_family == AF_INET) {
                const auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
                out->addresses.emplace_back(boost::asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)));
            } else if (n->ai_family == AF_INET6) {
                const auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
                boost::asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), &sa->sin6_addr, 16);
                out->addresses.emplace_back(boost::asio::ip::address_v6(b));
            }
        }
    }
    // The callback owns the result and must free it whatever the status.
    if (info)
        ares_freeaddrinfo(info);
}

// One c-ares channel per server: a channel asks its servers one after another
// and doubles its timeout every round, so servers are given a channel each, with
// one attempt per query, and the rounds are counted here.
class Channels {
public:
    Channels() = default;
    // A copy would destroy every channel a second time.
    Channels(const Channels&) = delete;
    Channels& operator=(const Channels&) = delete;
    ~Channels() {
        for (ares_channel ch : list)
            ares_destroy(ch);
    }
    std::vector<ares_channel> list;
};

// Rounds up to whole milliseconds: 1 s and 200 us give 1001. Rounding down would yield 0 just
// before a deadline and make the poll loop spin.
int poll_ms(const timeval& tv) {
    return static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
}

// Runs the channels' queries until `settled()` holds, no query is left or the
// cancel fires.
void drive(const std::vector<ares_channel>& channels, const std::function<bool()>& settled,
           const detail::Cancel& cancel) {
    // Rebuilt on every pass because c-ares opens and closes sockets as it works. owner[i] is the
    // channel of fds[i]; entry 0 is the cancel descriptor and has no channel.
    std::vector<pollfd> fds;
    std::vector<ares_channel> owner;
    while (!settled() && !cancel.fired()) {
        fds.clear();
        owner.clear();
        fds.push_back(pollfd{cancel.fd(), POLLIN, 0});
        owner.push_back(nullptr);
        int wait = -1;
        for (ares_channel ch : channels) {
            std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
            const int bits = ares_getsock(ch, socks.data(), ARES_GETSOCK_MAXNUM);
            for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
                short ev = 0;
                if (ARES_GETSOCK_READABLE(bits, i))
                    ev |= POLLIN;
                if (ARES_GETSOCK_WRITABLE(bits, i))
                    ev |= POLLOUT;
                if (ev) {
                    fds.push_back(pollfd{socks[static_cast<std::size_t>(i)], ev, 0});
                    owner.push_back(ch);
                }
            }
            timeval tv{};
            // The earliest deadline of any channel bounds the poll: 5000 ms and 3200 ms give 3200.
            // A null result means the channel has no query waiting.
            if (ares_timeout(ch, nullptr, &tv) != nullptr)
                wait = wait < 0 ? poll_ms(tv) : std::min(wait, poll_ms(tv));
        }
        // Without this return, poll would block with no limit, and only a cancel could wake it.
        if (wait < 0 && fds.size() == 1)
            return;  // nothing pending
        // With no descriptor to signal a cancel, poll wakes at least every 50 ms so that the loop
        // condition can look at the flag.
        if (cancel.fd() < 0)
            wait = wait < 0 ? 50 : std::min(wait, 50);
        ::poll(fds.data(), fds.size(), wait);
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            // Errors and hang-ups are passed on as readable, so that c-ares reads the socket and
            // finds the failure itself.
            const bool rd = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
            const bool wr = fds[i].revents & POLLOUT;
            ares_process_fd(owner[i], rd ? fds[i].fd : ARES_SOCKET_BAD, wr ? fds[i].fd : ARES_SOCKET_BAD);
        }
        // Runs for every channel, since a silent server's socket never shows up in the loop above
        // and its query would otherwise never expire.
        for (ares_channel ch : channels)
            ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
    }
}

// c-ares calls this with every socket it opens, before it connects.
int configure_ares_socket(ares_socket_t fd, int /*type*/, void* arg) {
    (*static_cast<const SocketHook*>(arg))(fd);
    // Zero lets c-ares keep the socket; a nonzero value would make it give the socket up.
    return 0;
}

// An answer to trust: addresses, or that the name has none.
bool decisive(const Outcome& o) {
    // Server failures, refusals and timeouts do not count, so another server can still win the
    // round.
    return o.done && (o.status == ARES_SUCCESS || o.status == ARES_ENOTFOUND || o.status == ARES_ENODATA);
}

class DnsResolver final : public Resolver {
public:
    explicit DnsResolver(DnsSettings s) : settings_(std::move(s)) {
        static std::once_flag once;
        // The c-ares library setup is process-wide, so resolvers built concurrently must not run
        // it twice.
        std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
        for (const auto& srv : settings_.servers) {
            if (servers_.size() == settings_.concurrency)
                break;
            // IPv6 needs brackets to set the port apart from the address: [2001:db8::1]:53.
            servers_.push_back(srv.address.is_v6() ? fmt::format("[{}]:{}", srv.address.to_string(), srv.port)
                                                   : fmt::format("{}:{}", srv.address.to_string(), srv.port));
        }
    }

    runtime::Task<LookupResult> lookup(std::string name, Family family) override {
        // The family is not checked here: an IPv6 literal is returned even for Family::Ipv4.
        if (auto a = detail::literal(name))
            co_return std::vector<IpAddr>{*a};
        if (family == Family::Both) {
            auto both = co_await detail::lookup_both(*this, std::move(name));
            co_return both;
        }
        // Captures copies, so the lookup thread never touches this object.
        detail::Work work = [settings = settings_, servers = servers_, name = std::move(name),
                             family](const detail::Cancel& cancel) -> LookupResult {
            return detail::by_family(
                family, [&](bool aaaa) { return query(settings, servers, name, aaaa ? AF_INET6 : AF_INET, cancel); });
        };
        auto r = co_await detail::run_blocking(std::move(work));
        co_return r;
    }

private:
    static LookupResult query(const DnsSettings& s, const std::vector<std::string>& servers, const std::string& name,
                              int family, const detail::Cancel& cancel) {
        // Also keeps outcomes.front() below from being called on an empty vector.
        if (servers.empty())
            return std::unexpected(Error::Unreachable);
        // Declared before the channels: destroying a channel answers its pending
        // queries, whose outcomes must still be there.
        std::vector<Outcome> outcomes(servers.size());
        Channels channels;
        for (const auto& server : servers) {
            ares_options opts{};
            opts.timeout = static_cast<int>(s.timeout.count());
            // One attempt makes a query end after a single timeout; the round loop below does the
            // repeating, with the timeout unchanged.
            opts.tries = 1;
            opts.ndots = 0;
            opts.ndomains = 0;
            opts.domains = nullptr;
            opts.flags = ARES_FLAG_NOSEARCH;
            ares_channel ch = nullptr;
            const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_DOMAINS | ARES_OPT_FLAGS;
            if (ares_init_options(&ch, &opts, mask) != ARES_SUCCESS)
                return std::unexpected(Error::Failed);
            // Stored before the remaining setup, so an early return still destroys the channel.
            channels.list.push_back(ch);
            if (s.socket_hook)
                ares_set_socket_configure_callback(ch, &configure_ares_socket,
                                                   const_cast<SocketHook*>(&s.socket_hook));
            if (ares_set_servers_ports_csv(ch, server.c_str()) != ARES_SUCCESS)
                return std::unexpected(Error::Failed);
        }
        ares_addrinfo_hints hints{};
        hints.ai_family = family;
        // Keeps c-ares from sorting the addresses, for which it would open further sockets towards
        // them.
        hints.ai_flags = ARES_AI_NOSORT;
        Error last = Error::Timeout;
        // With 15 retries this makes 16 rounds; a negative value still gives one.
        for (int round = 0; round <= std::max(0, s.retries); ++round) {
            // Safe to reset only because a round that failed has no query left that could write to
            // a slot.
            std::fill(outcomes.begin(), outcomes.end(), Outcome{});
            for (std::size_t i = 0; i < channels.list.size(); ++i)
                ares_getaddrinfo(channels.list[i], name.c_str(), nullptr, &hints, &on_answer, &outcomes[i]);
            drive(
                channels.list,
                [&outcomes] {
                    return std::any_of(outcomes.begin(), outcomes.end(), decisive) ||
                           std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.done; });
                },
                cancel);
            if (cancel.fired())
                return std::unexpected(Error::Failed);
            // If several decisive answers arrived in the same pass, the server earliest in the
            // list wins, even when its answer is negative.
            const auto won = std::find_if(outcomes.begin(), outcomes.end(), decisive);
            if (won != outcomes.end()) {
                if (won->status != ARES_SUCCESS)
                    return std::unexpected(from_ares(won->status));
                // Reported as NoData so that by_family can go on to AAAA under Ipv4First.
                if (won->addresses.empty())
                    return std::unexpected(Error::NoData);
                return won->addresses;
            }
            // Every server failed this round: say why (a silence first), then again.
            last = from_ares(outcomes.front().status);
            // Failures of refused, timeout and server failure give Timeout; without a timeout the
            // first server's error stands.
            for (const auto& o : outcomes)
                if (o.status == ARES_ETIMEOUT)
                    last = Error::Timeout;
        }
        return std::unexpected(last);
    }

    DnsSettings settings_;
    std::vector<std::string> servers_;  // "address:port" of the servers asked, at most `concurrency`
};

}  // namespace

std::shared_ptr<Resolver> resolver(DnsSettings settings) {
    // No channel or socket is opened here; each query makes its own.
    return std::make_shared<DnsResolver>(std::move(settings));
}

}  // namespace resolver
