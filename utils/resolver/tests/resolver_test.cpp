// The routability table, and the lookup policy against a local DNS server and a
// local DNS-over-HTTPS server, both on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <resolver/resolver.hpp>
#include <runtime/clock.hpp>
#include <runtime/task.hpp>
#include <tarnwick_testing/eventually.hpp>
#include <tarnwick_testing/silent_dns.hpp>
#include <tarnwick_testing/test_pki.hpp>

namespace {

using boost::asio::ip::make_address;
using resolver::IpAddr;

TEST(IsRealIp, Table) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"192.0.0.9", true},
        {"192.0.0.10", true},
        {"192.0.0.8", false},
        {"100.63.255.255", true},
        {"100.64.0.1", false},
        {"198.19.255.255", false},
        {"198.20.0.0", true},
        {"224.0.0.1", true},
        {"255.255.255.255", false},
        {"0.1.2.3", false},
        {"10.1.2.3", false},
        {"127.0.0.1", false},
        {"169.254.1.1", false},
        {"172.31.255.255", false},
        {"172.32.0.0", true},
        {"192.0.2.1", false},
        {"192.168.1.1", false},
        {"198.51.100.7", false},
        {"203.0.113.9", false},
        {"240.0.0.1", false},
        {"8.8.8.8", true},
        {"::", false},
        {"::1", false},
        {"::ffff:8.8.8.8", false},
        {"64:ff9b:1::1", false},
        {"64:ff9b::808:808", true},
        {"100::1", false},
        {"2001:1::1", true},
        {"2001:1::2", true},
        {"2001:1::3", false},
        {"2001:3::1", true},
        {"2001:4:112::1", true},
        {"2001:4:113::1", false},
        {"2001:20::1", true},
        {"2001:40::1", false},
        {"2001:db8::1", false},
        {"2002::1", false},
        {"3fff:0fff::1", false},
        {"3fff:1000::1", true},
        {"5f00::1", false},
        {"fd00::1", false},
        {"fe80::1", false},
        {"ff02::1", true},
        {"2606:4700::1111", true},
    };
    for (const auto& [text, real] : cases)
        EXPECT_EQ(resolver::is_real_ip(make_address(text)), real) << text;
}

using tarnwick_testing::Zone;
using tarnwick_testing::Zones;

// Serves `zones` over UDP on 127.0.0.1 and counts the queries.
class LocalDns : public tarnwick_testing::ZoneDns {
public:
    explicit LocalDns(Zones zones) : ZoneDns(std::move(zones)) { EXPECT_TRUE(bound()); }
};

// Serves `zones` as RFC 8484 POST /dns-query over TLS on 127.0.0.1 with a test
// certificate for "localhost", and counts the requests.
class LocalDoh {
public:
    LocalDoh(Zones zones, const tarnwick_testing::TestPki& pki) : zones_(std::move(zones)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        BIO* cb = BIO_new_mem_buf(pki.server_cert_pem.data(), static_cast<int>(pki.server_cert_pem.size()));
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        BIO_free(cb);
        BIO* kb = BIO_new_mem_buf(pki.server_key_pem.data(), static_cast<int>(pki.server_key_pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        BIO_free(kb);
        EXPECT_EQ(SSL_CTX_use_certificate(ctx_, cert), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, key), 1);
        X509_free(cert);
        EVP_PKEY_free(key);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ::listen(fd_, 8);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LocalDoh() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return port_; }
    int requests() const { return requests_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            timeval tv{2, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1)
                handle(ssl);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(c);
        }
    }

    void handle(SSL* ssl) {
        std::string in;
        char buf[4096];
        std::size_t header_end = std::string::npos;
        std::size_t need = 0;
        for (int rounds = 0; rounds < 64; ++rounds) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                return;
            in.append(buf, static_cast<std::size_t>(n));
            if (header_end == std::string::npos && (header_end = in.find("\r\n\r\n")) != std::string::npos) {
                const auto cl = in.find("Content-Length: ");
                need = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
            }
            if (header_end != std::string::npos && in.size() >= header_end + 4 + need)
                break;
        }
        if (header_end == std::string::npos || in.rfind("POST /dns-query ", 0) != 0)
            return;
        ++requests_;
        const auto out = tarnwick_testing::dns_answer(in.substr(header_end + 4, need), zones_);
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " +
                                  std::to_string(out.size()) + "\r\nConnection: close\r\n\r\n" + out;
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    }

    Zones zones_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

resolver::DnsSettings dns_at(std::uint16_t port) {
    resolver::DnsSettings s;
    s.retries = 0;
    s.timeout = std::chrono::milliseconds(300);
    s.servers = {{make_address("127.0.0.1"), port}};
    return s;
}

resolver::DohSettings doh_at(std::uint16_t port, std::string ca_pem) {
    resolver::DohSettings s;
    s.retries = 0;
    s.timeout = std::chrono::milliseconds(2000);
    s.servers = {{"localhost", {make_address("127.0.0.1")}, port}};
    s.ca_pem = std::move(ca_pem);
    return s;
}

std::vector<IpAddr> ips(std::initializer_list<const char*> texts) {
    std::vector<IpAddr> out;
    for (const char* t : texts)
        out.push_back(make_address(t));
    return out;
}

class LookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pki = tarnwick_testing::TestPki::create();
        ASSERT_TRUE(pki) << pki.error();
        pki_ = *pki;
    }

    resolver::LookupResult lookup(resolver::Resolver& plain, resolver::Resolver& doh, std::string name) {
        auto doh_ref = [&doh]() -> resolver::Resolver& {
            return doh;
        };
        return rt_.block_on(resolver::lookup_ip(plain, doh_ref, std::move(name)));
    }

    runtime::Runtime rt_{2};
    tarnwick_testing::TestPki pki_;
};

const Zones kPlain = {
    {"private.test", {0, {"10.1.2.3"}, {}}},
    {"mixed.test", {0, {"1.2.3.4", "192.168.1.1"}, {}}},
    {"public.test", {0, {"1.2.3.4", "5.6.7.8"}, {}}},
    {"v6only.test", {0, {}, {"2606:4700::1111"}}},
    {"dual.test", {0, {"1.2.3.4"}, {"2606:4700::1111", "2606:4700::1001"}}},
    {"broken.test", {2, {}, {}}},
};
const Zones kDoh = {
    {"private.test", {0, {"10.1.2.3"}, {}}},
    {"mixed.test", {0, {"172.16.0.1", "9.9.9.9"}, {}}},
    {"public.test", {0, {"7.7.7.7"}, {}}},
};

TEST_F(LookupTest, Policy) {
    LocalDns dns(kPlain);
    LocalDoh dohs(kDoh, pki_);
    auto plain = resolver::resolver(dns_at(dns.port()));
    auto doh = resolver::doh_resolver(doh_at(dohs.port(), pki_.ca_pem));

    struct Case {
        const char* name;
        std::vector<IpAddr> want;
        int doh_requests;  // requests the HTTPS server sees for this case
    };
    const std::vector<Case> cases = {
        // Private answer asked again; the same answer over HTTPS is returned.
        {"private.test", ips({"10.1.2.3"}), 1},
        // A mixed answer is replaced whole and the HTTPS answer is not tested.
        {"mixed.test", ips({"172.16.0.1", "9.9.9.9"}), 1},
        // Globally routable only: no HTTPS query.
        {"public.test", ips({"1.2.3.4", "5.6.7.8"}), 0},
        // IPv6 asked only when there is no IPv4 address.
        {"v6only.test", ips({"2606:4700::1111"}), 0},
        // Literals need no query at all.
        {"192.168.1.10", ips({"192.168.1.10"}), 0},
        {"8.8.8.8", ips({"8.8.8.8"}), 0},
        {"2001:db8::5", ips({"2001:db8::5"}), 0},
    };
    for (const auto& c : cases) {
        const int before = dohs.requests();
        auto r = lookup(*plain, *doh, c.name);
        ASSERT_TRUE(r) << c.name << ": " << resolver::message(r.error());
        EXPECT_EQ(*r, c.want) << c.name;
        EXPECT_EQ(dohs.requests() - before, c.doh_requests) << c.name;
    }
}

// Every socket a resolver opens goes to its settings' hook before it is
// connected (the daemon marks its sockets there to keep its lookups off the
// overlay's routes): one case for each resolver.
TEST_F(LookupTest, EverySocketGoesToTheHookBeforeItConnects) {
    LocalDns dns(kPlain);
    LocalDoh dohs(kDoh, pki_);
    struct Seen {
        std::atomic<int> sockets{0};
        std::atomic<int> connected{0};  // already connected when handed over
    };
    const auto hook_into = [](Seen& seen) {
        return [&seen](int fd) {
            ++seen.sockets;
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
                ++seen.connected;
        };
    };
    struct Case {
        const char* label;
        std::function<std::shared_ptr<resolver::Resolver>(Seen&)> make;
        std::vector<IpAddr> want;
    };
    const std::vector<Case> cases = {
        {"plain DNS",
         [&](Seen& seen) {
             auto settings = dns_at(dns.port());
             settings.socket_hook = hook_into(seen);
             return resolver::resolver(settings);
         },
         ips({"1.2.3.4", "5.6.7.8"})},
        {"DNS over HTTPS",
         [&](Seen& seen) {
             auto settings = doh_at(dohs.port(), pki_.ca_pem);
             settings.socket_hook = hook_into(seen);
             return resolver::doh_resolver(settings);
         },
         ips({"7.7.7.7"})},
    };
    for (const auto& c : cases) {
        Seen seen;
        auto r = c.make(seen);
        EXPECT_EQ(rt_.block_on(r->lookup("public.test")), resolver::LookupResult(c.want)) << c.label;
        EXPECT_GE(seen.sockets, 1) << c.label;
        EXPECT_EQ(seen.connected, 0) << c.label;
    }
}

// A connection that races the address families asks for both: every address of
// each, IPv4 first; one family's failure is none while the other has addresses.
TEST_F(LookupTest, BothFamilies) {
    LocalDns dns(kPlain);
    LocalDoh dohs(kDoh, pki_);
    auto plain = resolver::resolver(dns_at(dns.port()));
    auto doh = resolver::doh_resolver(doh_at(dohs.port(), pki_.ca_pem));
    const auto both = [&](std::string name) {
        auto doh_ref = [&doh]() -> resolver::Resolver& {
            return *doh;
        };
        return rt_.block_on(resolver::lookup_ip(*plain, doh_ref, std::move(name), resolver::Family::Both));
    };

    struct Case {
        const char* name;
        resolver::LookupResult want;
    };
    const std::vector<Case> cases = {
        {"dual.test", ips({"1.2.3.4", "2606:4700::1111", "2606:4700::1001"})},
        {"public.test", ips({"1.2.3.4", "5.6.7.8"})},
        {"v6only.test", ips({"2606:4700::1111"})},
        // Asked again over HTTPS, for both families there too.
        {"mixed.test", ips({"172.16.0.1", "9.9.9.9"})},
        {"2001:db8::5", ips({"2001:db8::5"})},
        {"missing.test", std::unexpected(resolver::Error::NotFound)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(both(c.name), c.want) << c.name;
    // The lookup that asks IPv6 only when IPv4 has nothing is unchanged.
    EXPECT_EQ(lookup(*plain, *doh, "dual.test"), resolver::LookupResult(ips({"1.2.3.4"})));
}

// A server that answers A and never AAAA: a lookup of both families gives the
// IPv4 answer soon after it came, not after the AAAA query's attempts.
TEST_F(LookupTest, BothFamiliesDoNotWaitForAFamilyThatIsNeverAnswered) {
    const Zones zones = {{"dual.test", {0, {"1.2.3.4"}, {"2606:4700::1111"}}}};
    tarnwick_testing::LoopbackDns dns([&zones](std::string_view query) {
        const std::string q(query);
        std::size_t pos = 12;  // the question's name, then its type
        while (pos < q.size() && q[pos] != 0)
            pos += 1 + static_cast<unsigned char>(q[pos]);
        const bool aaaa = pos + 2 < q.size() && static_cast<unsigned char>(q[pos + 2]) == 28;
        return aaaa ? std::string() : tarnwick_testing::dns_answer(q, zones);
    });
    ASSERT_TRUE(dns.bound());
    resolver::DnsSettings settings = dns_at(dns.port());
    settings.timeout = std::chrono::seconds(60);  // one unanswered round outlasts the test
    auto plain = resolver::resolver(settings);
    const auto started = std::chrono::steady_clock::now();
    auto r = rt_.block_on(plain->lookup("dual.test", resolver::Family::Both));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(r, resolver::LookupResult(ips({"1.2.3.4"})));
    EXPECT_EQ(dns.queries(), 2);
    EXPECT_TRUE(
        tarnwick_testing::eventually([] { return tarnwick_testing::threads_named(resolver::kLookupThreadName) == 0; }));
}

TEST_F(LookupTest, PlainFailureIsReturnedWithoutHttps) {
    LocalDns dns(kPlain);
    LocalDoh dohs(kDoh, pki_);
    auto plain = resolver::resolver(dns_at(dns.port()));
    auto doh = resolver::doh_resolver(doh_at(dohs.port(), pki_.ca_pem));

    auto missing = lookup(*plain, *doh, "missing.test");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), resolver::Error::NotFound);
    EXPECT_EQ(dns.queries(), 1);  // a negative answer is trusted, not retried

    auto broken = lookup(*plain, *doh, "broken.test");
    ASSERT_FALSE(broken);  // the resolver library reports a failing server as unreachable
    EXPECT_EQ(broken.error(), resolver::Error::Unreachable);
    EXPECT_EQ(dohs.requests(), 0);

    // No server answers: the lookup fails after its attempts, still no HTTPS query.
    const auto silent_port = [] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        return std::pair{fd, ntohs(sa.sin_port)};
    }();
    auto silent = resolver::resolver(dns_at(silent_port.second));
    auto timed_out = lookup(*silent, *doh, "public.test");
    ::close(silent_port.first);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), resolver::Error::Timeout);
    EXPECT_EQ(dohs.requests(), 0);
}

TEST_F(LookupTest, HttpsFailureKeepsThePlainAnswer) {
    LocalDns dns(kPlain);
    auto plain = resolver::resolver(dns_at(dns.port()));
    // A certificate from another authority is refused, as is a server that is not there.
    auto other_ca = tarnwick_testing::TestPki::unrelated_ca();
    ASSERT_TRUE(other_ca);
    LocalDoh dohs(kDoh, pki_);
    auto untrusted = resolver::doh_resolver(doh_at(dohs.port(), *other_ca));
    auto r = lookup(*plain, *untrusted, "mixed.test");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, ips({"1.2.3.4", "192.168.1.1"}));
    EXPECT_EQ(dohs.requests(), 0);

    // The HTTPS server knows no such name: the plain list still stands.
    auto doh = resolver::doh_resolver(doh_at(dohs.port(), pki_.ca_pem));
    LocalDns dns2({{"only-plain.test", {0, {"10.9.9.9"}, {}}}});
    auto plain2 = resolver::resolver(dns_at(dns2.port()));
    auto r2 = lookup(*plain2, *doh, "only-plain.test");
    ASSERT_TRUE(r2);
    EXPECT_EQ(*r2, ips({"10.9.9.9"}));
    EXPECT_EQ(dohs.requests(), 1);
}

// An HTTPS endpoint whose connections are taken by the kernel and never answered,
// as behind a firewall that silently drops the provider's TLS: the check of a
// private answer gives up after its own bound (on a virtual clock here), not
// after the HTTPS resolver's attempts (one of 30 s, a login's whole deadline),
// keeps the plain answer, and leaves no lookup thread behind.
TEST_F(LookupTest, SilentHttpsCheckIsBoundedAndKeepsThePlainAnswer) {
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(silent, 16), 0);  // never accepted: the TLS handshake gets no answer
    socklen_t len = sizeof sa;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
    resolver::DohSettings doh_settings = doh_at(ntohs(sa.sin_port), pki_.ca_pem);
    doh_settings.timeout = std::chrono::seconds(30);
    auto doh = resolver::doh_resolver(doh_settings);
    LocalDns dns({{"control.test", {0, {"10.1.2.3"}, {"fd00::3"}}}});
    auto plain = resolver::resolver(dns_at(dns.port()));
    auto doh_ref = [&doh]() -> resolver::Resolver& {
        return *doh;
    };
    runtime::ManualClock clock;

    // Both families, as the control server's name is asked: two HTTPS lookups to stop.
    auto lookup = std::async(std::launch::async, [&] {
        return rt_.block_on(resolver::lookup_ip(*plain, doh_ref, "control.test", resolver::Family::Both, clock));
    });
    // The check has begun: one HTTPS lookup thread per family, waiting on the endpoint.
    EXPECT_TRUE(tarnwick_testing::eventually([&] {
        return clock.waiters() == 1 && tarnwick_testing::threads_named(resolver::kLookupThreadName) == 2;
    }));
    EXPECT_EQ(lookup.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    clock.advance(resolver::kHttpsCheckBound);
    ASSERT_EQ(lookup.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(lookup.get(), resolver::LookupResult(ips({"10.1.2.3", "fd00::3"})));
    EXPECT_TRUE(
        tarnwick_testing::eventually([] { return tarnwick_testing::threads_named(resolver::kLookupThreadName) == 0; }));
    ::close(silent);
}

// Servers that never answer: every server of a round is asked at once, a round
// lasts one timeout, and a lookup whose caller goes stops with its thread.
TEST_F(LookupTest, SilentServers) {
    tarnwick_testing::SilentDns first;
    tarnwick_testing::SilentDns second;
    resolver::DnsSettings settings;
    settings.servers = {{make_address("127.0.0.1"), first.port()}, {make_address("127.0.0.1"), second.port()}};
    settings.timeout = std::chrono::milliseconds(100);
    settings.retries = 3;
    auto plain = resolver::resolver(settings);
    auto r = rt_.block_on(plain->lookup("silent.test"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), resolver::Error::Timeout);
    // The first round and three more, each server asked once per round.
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return first.queries() == 4 && second.queries() == 4; }))
        << first.queries() << ' ' << second.queries();

    // A round's timeout far beyond the test: both servers still hear the query at
    // once, and aborting the waiting task ends the lookup thread there and then.
    tarnwick_testing::SilentDns third;
    tarnwick_testing::SilentDns fourth;
    settings.servers = {{make_address("127.0.0.1"), third.port()}, {make_address("127.0.0.1"), fourth.port()}};
    settings.timeout = std::chrono::minutes(10);
    auto slow = resolver::resolver(settings);
    auto wait = [](std::shared_ptr<resolver::Resolver> r) -> runtime::Task<void> {
        (void)co_await r->lookup("silent.test");
    };
    auto task = runtime::spawn(rt_.executor(), wait(slow));
    EXPECT_TRUE(tarnwick_testing::eventually([&] {
        return third.queries() == 1 && fourth.queries() == 1 &&
               tarnwick_testing::threads_named(resolver::kLookupThreadName) == 1;
    }));
    task.abort();
    EXPECT_TRUE(tarnwick_testing::eventually(
        [] { return tarnwick_testing::threads_named(resolver::kLookupThreadName) == 0; }));
}

TEST(DefaultSettings, ServerLists) {
    const auto dns = resolver::default_dns_settings();
    ASSERT_EQ(dns.servers.size(), 9u);
    EXPECT_EQ(dns.servers[5].address, dns.servers[6].address);
    EXPECT_EQ(dns.retries, 15);
    EXPECT_EQ(dns.concurrency, 10u);
    EXPECT_EQ(dns.timeout, std::chrono::seconds(5));
    const auto doh = resolver::default_doh_settings();
    ASSERT_EQ(doh.servers.size(), 5u);
    std::size_t addresses = 0;
    for (const auto& p : doh.servers) {
        EXPECT_FALSE(p.tls_name.empty());
        EXPECT_EQ(p.port, 443);
        addresses += p.addresses.size();
    }
    EXPECT_EQ(addresses, 16u);
}

}  // namespace
