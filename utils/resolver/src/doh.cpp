// The DNS-over-HTTPS resolver: RFC 8484 POST of a wire-format query with
// libcurl; every provider address is contacted under the provider's TLS name,
// and the certificate is verified against that name.

#include <arpa/nameser.h>
#include <ares.h>
#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "blocking.hpp"

namespace resolver {

namespace {

// The DohResolver constructor flattens the provider list into these, so a retry moves on by
// address, not by provider.
struct Target {
    std::string tls_name;
    IpAddr address;
    std::uint16_t port;
};

// One exchange's outcome: an answer, or a fault that moves on to the next server.
using Exchange = std::expected<std::vector<IpAddr>, Error>;

// libcurl may deliver the body in many pieces. Returning less than was offered makes it abandon
// the transfer, which exchange() reports as Unreachable. The cap is the largest size a DNS message
// can have: with 65000 bytes held, a piece of 535 still fits and one of 536 is refused.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* arg) {
    auto* body = static_cast<std::string*>(arg);
    constexpr std::size_t kMaxAnswer = 65535;
    if (body->size() + size * n > kMaxAnswer)
        return 0;
    body->append(data, size * n);
    return size * n;
}

Exchange parse(const std::string& body, int type) {
    // A DNS header is 12 bytes long; the check must come before buf[3] is read.
    if (body.size() < 12)
        return std::unexpected(Error::BadResponse);
    const auto* buf = reinterpret_cast<const unsigned char*>(body.data());
    const int len = static_cast<int>(body.size());
    // The low four bits of the fourth byte are the response code, so 0x83 gives 3, NotFound. That
    // ends the lookup in query(), while Refused and ServerFailure let it try the next target.
    switch (buf[3] & 0x0F) {
        case 0:
            break;
        case 3:
            return std::unexpected(Error::NotFound);
        case 5:
            return std::unexpected(Error::Refused);
        default:
            return std::unexpected(Error::ServerFailure);
    }
    std::vector<IpAddr> out;
    if (type == ns_t_a) {
        std::array<ares_addrttl, 64> ttls{};
        // c-ares takes the array's capacity in n and hands back the number filled in, so addresses
        // beyond 64 are dropped.
        int n = static_cast<int>(ttls.size());
        const int st = ares_parse_a_reply(buf, len, nullptr, ttls.data(), &n);
        if (st == ARES_ENODATA)
            return std::unexpected(Error::NoData);
        if (st != ARES_SUCCESS)
            return std::unexpected(Error::BadResponse);
        // s_addr is in network order and address_v4 takes a host-order integer, hence ntohl. The
        // IPv6 branch copies bytes instead, which need no swap.
        for (int i = 0; i < n; ++i)
            out.emplace_back(boost::asio::ip::address_v4(ntohl(ttls[static_cast<std::size_t>(i)].ipaddr.s_addr)));
    } else {
        std::array<ares_addr6ttl, 64> ttls{};
        int n = static_cast<int>(ttls.size());
        const int st = ares_parse_aaaa_reply(buf, len, nullptr, ttls.data(), &n);
        if (st == ARES_ENODATA)
            return std::unexpected(Error::NoData);
        if (st != ARES_SUCCESS)
            return std::unexpected(Error::BadResponse);
        for (int i = 0; i < n; ++i) {
            boost::asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &ttls[static_cast<std::size_t>(i)].ip6addr, 16);
            out.emplace_back(boost::asio::ip::address_v6(b));
        }
    }
    if (out.empty())
        return std::unexpected(Error::NoData);
    return out;
}

// libcurl asks this about once a second and on every transfer step; non-zero
// ends the transfer, so a lookup whose caller has gone stops within a second.
int keep_going(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // An ended transfer comes back from exchange() as Unreachable, so query() tests the same flag
    // itself before each further attempt.
    return static_cast<const detail::Cancel*>(arg)->fired() ? 1 : 0;
}

// libcurl calls this with every connection's socket, before it connects.
int configure_curl_socket(void* arg, curl_socket_t fd, curlsocktype /*purpose*/) {
    (*static_cast<const SocketHook*>(arg))(fd);
    return CURL_SOCKOPT_OK;
}

// Makes one blocking POST to one target. Everything handed to libcurl by pointer here (request,
// body, lists, settings, cancel) must stay alive until the handle is cleaned up.
Exchange exchange(const DohSettings& s, const Target& t, const std::string& name, int type,
                  const detail::Cancel& cancel) {
    unsigned char* query = nullptr;
    int query_len = 0;
    // The id is 0, as RFC 8484 advises, so that equal queries are equal bytes to an HTTP cache;
    // the HTTP exchange itself pairs answer with query. The 1 asks for recursion and the last 0
    // leaves out EDNS.
    if (ares_create_query(name.c_str(), ns_c_in, type, 0, 1, &query, &query_len, 0) != ARES_SUCCESS)
        return std::unexpected(Error::BadName);
    std::string request(reinterpret_cast<const char*>(query), static_cast<std::size_t>(query_len));
    ares_free_string(query);

    CURL* curl = curl_easy_init();
    if (!curl)
        return std::unexpected(Error::Failed);
    // The pin's own fields are separated by colons, so an IPv6 address goes in brackets.
    const std::string host = t.address.is_v6() ? fmt::format("[{}]", t.address.to_string()) : t.address.to_string();
    const std::string pin = fmt::format("{}:{}:{}", t.tls_name, t.port, host);
    const std::string url = fmt::format("https://{}:{}/dns-query", t.tls_name, t.port);
    curl_slist* resolve = curl_slist_append(nullptr, pin.c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/dns-message");
    headers = curl_slist_append(headers, "Accept: application/dns-message");
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.data());
    // The length must be given: a DNS message holds zero bytes, the first of them in its id, and
    // libcurl would otherwise measure it with strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect could name a host that has no pinned address; unfollowed, it ends as a status
    // other than 200.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Lookups run on several threads, where libcurl's signal-based timeouts must not be used.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Covers the whole transfer, connection and TLS handshake included. libcurl reads 0 as no
    // limit.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Progress reporting is off by default, and keep_going is not called unless it is on.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &keep_going);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<detail::Cancel*>(&cancel));
    // configure_curl_socket calls the hook without testing it, so it is installed only when there
    // is one.
    if (s.socket_hook) {
        curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &configure_curl_socket);
        curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, const_cast<SocketHook*>(&s.socket_hook));
    }
    curl_blob roots{};
    if (!s.ca_pem.empty()) {
        roots.data = const_cast<char*>(s.ca_pem.data());
        roots.len = s.ca_pem.size();
        // libcurl reads the PEM text in place, so s.ca_pem must not change before cleanup. With an
        // empty ca_pem its default roots stay in force.
        roots.flags = CURL_BLOB_NOCOPY;
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots);
    }
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // The status has to be read before the handle is cleaned up; it stays 0 if no response came.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(resolve);
    curl_slist_free_all(headers);
    if (rc == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected(Error::Timeout);
    if (rc != CURLE_OK)
        return std::unexpected(Error::Unreachable);
    if (status != 200)
        return std::unexpected(Error::ServerFailure);
    return parse(body, type);
}

class DohResolver final : public Resolver {
public:
    explicit DohResolver(DohSettings s) : settings_(std::move(s)) {
        static std::once_flag once;
        // Both libraries need their global setup before other use. exchange() is reached only
        // through an instance, so doing it here is early enough, and constructors running at once
        // wait for the first.
        std::call_once(once, [] {
            curl_global_init(CURL_GLOBAL_DEFAULT);
            ares_library_init(ARES_LIB_INIT_ALL);
        });
        for (const auto& p : settings_.servers)
            for (const auto& a : p.addresses)
                targets_.push_back(Target{p.tls_name, a, p.port});
    }

    runtime::Task<LookupResult> lookup(std::string name, Family family) override {
        if (auto a = detail::literal(name))
            co_return std::vector<IpAddr>{*a};
        // lookup_both calls this method again, once with Ipv4 and once with Ipv6, so each family
        // gets its own blocking job.
        if (family == Family::Both) {
            auto both = co_await detail::lookup_both(*this, std::move(name));
            co_return both;
        }
        // The job owns copies of all it needs and refers to neither this object nor the coroutine
        // frame, either of which may go while it runs.
        detail::Work work = [settings = settings_, targets = targets_, name = std::move(name),
                             family](const detail::Cancel& cancel) -> LookupResult {
            return detail::by_family(
                family, [&](bool aaaa) { return query(settings, targets, name, aaaa ? ns_t_aaaa : ns_t_a, cancel); });
        };
        auto r = co_await detail::run_blocking(std::move(work));
        co_return r;
    }

private:
    // Servers in turn, one attempt and `retries` more in all; a negative answer is trusted.
    static LookupResult query(const DohSettings& s, const std::vector<Target>& targets, const std::string& name,
                              int type, const detail::Cancel& cancel) {
        if (targets.empty())
            return std::unexpected(Error::Unreachable);
        Error last = Error::Unreachable;
        // A negative retries still gives one attempt. With two targets and retries = 3 the order
        // is 0, 1, 0, 1; with more targets than attempts, the later ones are not contacted.
        for (int attempt = 0; attempt <= std::max(0, s.retries); ++attempt) {
            if (cancel.fired())
                return std::unexpected(Error::Failed);
            const auto& t = targets[static_cast<std::size_t>(attempt) % targets.size()];
            auto r = exchange(s, t, name, type, cancel);
            // Another server would not change these outcomes, so they end the loop. Other errors
            // are kept in last, and only the latest one is reported.
            if (r || r.error() == Error::NotFound || r.error() == Error::NoData || r.error() == Error::BadName)
                return r;
            last = r.error();
        }
        return std::unexpected(last);
    }

    DohSettings settings_;
    std::vector<Target> targets_;
};

}  // namespace

std::shared_ptr<Resolver> doh_resolver(DohSettings settings) {
    return std::make_shared<DohResolver>(std::move(settings));
}

}  // namespace resolver
