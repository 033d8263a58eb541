// The plain resolver: c-ares on the fixed server list, one channel per lookup
// driven on the lookup's own thread.

#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <array>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "blocking.hpp"

namespace resolver {

namespace detail {

std::optional<IpAddr> literal(const std::string& name) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(name, ec);
    if (ec)
        return std::nullopt;
    return a;
}

}  // namespace detail

namespace {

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
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<IpAddr> addresses;
};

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
    if (info)
        ares_freeaddrinfo(info);
}

void drive(ares_channel ch, const Outcome& out) {
    while (!out.done) {
        std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
        const int bits = ares_getsock(ch, socks.data(), ARES_GETSOCK_MAXNUM);
        std::array<pollfd, ARES_GETSOCK_MAXNUM> fds{};
        nfds_t n = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short ev = 0;
            if (ARES_GETSOCK_READABLE(bits, i))
                ev |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i))
                ev |= POLLOUT;
            if (ev)
                fds[n++] = pollfd{socks[static_cast<std::size_t>(i)], ev, 0};
        }
        timeval tv{};
        timeval* tvp = ares_timeout(ch, nullptr, &tv);
        const int ms = tvp ? static_cast<int>(tvp->tv_sec * 1000 + tvp->tv_usec / 1000) : 1000;
        if (n == 0 && !tvp)
            break;
        ::poll(fds.data(), n, ms);
        bool any = false;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            any = true;
            const bool rd = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
            const bool wr = fds[i].revents & POLLOUT;
            ares_process_fd(ch, rd ? fds[i].fd : ARES_SOCKET_BAD, wr ? fds[i].fd : ARES_SOCKET_BAD);
        }
        if (!any)
            ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
}

class DnsResolver final : public Resolver {
public:
    explicit DnsResolver(DnsSettings s) : settings_(std::move(s)) {
        static std::once_flag once;
        std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
        for (const auto& srv : settings_.servers) {
            if (!servers_csv_.empty())
                servers_csv_ += ',';
            servers_csv_ += srv.address.is_v6() ? fmt::format("[{}]:{}", srv.address.to_string(), srv.port)
                                                : fmt::format("{}:{}", srv.address.to_string(), srv.port);
        }
    }

    runtime::Task<LookupResult> lookup(std::string name) override {
        if (auto a = detail::literal(name))
            co_return std::vector<IpAddr>{*a};
        std::function<LookupResult()> work = [settings = settings_, csv = servers_csv_,
                                              name = std::move(name)]() -> LookupResult {
            auto v4 = query(settings, csv, name, AF_INET);
            if (v4 || v4.error() != Error::NoData)
                return v4;
            return query(settings, csv, name, AF_INET6);
        };
        auto r = co_await detail::run_blocking(std::move(work));
        co_return r;
    }

private:
    static LookupResult query(const DnsSettings& s, const std::string& csv, const std::string& name, int family) {
        ares_options opts{};
        opts.timeout = static_cast<int>(s.timeout.count());
        opts.tries = s.tries;
        opts.ndots = 0;
        opts.ndomains = 0;
        opts.domains = nullptr;
        opts.flags = ARES_FLAG_NOSEARCH;
        ares_channel ch = nullptr;
        const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_DOMAINS | ARES_OPT_FLAGS;
        if (ares_init_options(&ch, &opts, mask) != ARES_SUCCESS)
            return std::unexpected(Error::Failed);
        if (ares_set_servers_ports_csv(ch, csv.c_str()) != ARES_SUCCESS) {
            ares_destroy(ch);
            return std::unexpected(Error::Failed);
        }
        Outcome out;
        ares_addrinfo_hints hints{};
        hints.ai_family = family;
        hints.ai_flags = ARES_AI_NOSORT;
        ares_getaddrinfo(ch, name.c_str(), nullptr, &hints, &on_answer, &out);
        drive(ch, out);
        ares_destroy(ch);
        if (!out.done)
            return std::unexpected(Error::Failed);
        if (out.status != ARES_SUCCESS)
            return std::unexpected(from_ares(out.status));
        if (out.addresses.empty())
            return std::unexpected(Error::NoData);
        return out.addresses;
    }

    DnsSettings settings_;
    std::string servers_csv_;
};

}  // namespace

std::shared_ptr<Resolver> resolver(DnsSettings settings) {
    return std::make_shared<DnsResolver>(std::move(settings));
}

}  // namespace resolver
