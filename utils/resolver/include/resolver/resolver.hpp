#pragma once
// The daemon's own name resolution. Names the control-plane client needs are not
// resolved through the host's configured servers: a plain DNS resolver (c-ares,
// UDP and TCP on a fixed server list) is asked first, and a DNS-over-HTTPS
// resolver (libcurl, RFC 8484 POST) is asked again when the plain answer holds an
// address that is not globally routable.
//
//   resolver::lookup_ip(name)     the lookup policy on the process-wide resolvers
//   resolver::is_real_ip(address) the routability test
//   DEFAULT_RESOLVER()/DEFAULT_DOH_RESOLVER()
//                                 the process-wide resolvers, built once on first use
//                                 from default_dns_settings()/default_doh_settings()
//
// A name that is an IPv4 or IPv6 literal resolves to itself without any query.
// Lookups ask for IPv4 first and for IPv6 only when the name has no IPv4 address,
// unless the caller asks for both families (Family::Both: a connection that races
// them needs the addresses of each); names are looked up exactly as passed (no
// domain, no search list).
//
// Bounds: the plain resolver sends each query to its first ten servers at the
// same time, and again (up to `retries` more rounds) only when none of them
// answered within the per-query timeout, which never grows; with the defaults a
// query gives up after 16 rounds of 5 s, 80 s. The first answer wins; a negative
// answer (no such name, no records) is trusted. The HTTPS resolver tries its
// provider addresses one after another with the same timeout and attempts; in
// lookup_ip its check of a plain answer is bounded by kHttpsCheckBound.
//
// Sockets: every socket a resolver opens (the plain resolver's UDP and TCP
// sockets, the HTTPS resolver's connections) is handed to its settings'
// socket_hook before it sends or connects. The daemon marks them there, so that
// its own lookups keep off the overlay's routes (an exit node's default route
// included) like its overlay socket. The process-wide resolvers use the hook
// given to set_default_socket_hook.
//
// Each lookup runs on a thread of its own (named kLookupThreadName) that belongs
// to the waiting task: when that task goes (aborted, or beaten by its caller's
// deadline) the lookup stops and its thread ends at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include <runtime/clock.hpp>
#include <runtime/task.hpp>

namespace resolver {

using IpAddr = boost::asio::ip::address;

enum class Error {
    NotFound,       // "no such name"
    NoData,         // "no address records"
    Timeout,        // "query timed out"
    ServerFailure,  // "server failure"
    Refused,        // "query refused"
    BadName,        // "malformed name"
    BadResponse,    // "malformed response"
    Unreachable,    // "no server reachable"
    Failed,         // "lookup failed"
};

[[nodiscard]] std::string_view message(Error e);

// One plain DNS server, asked over UDP and TCP.
struct DnsServer {
    IpAddr address;
    std::uint16_t port = 53;
};

// One DNS-over-HTTPS provider: its addresses are all contacted with `tls_name`
// as the TLS server name (and HTTP host), at https://<tls_name>:<port>/dns-query.
struct DohServer {
    std::string tls_name;
    std::vector<IpAddr> addresses;
    std::uint16_t port = 443;
};

// Called on the lookup's thread with each new socket, before it is used; it may
// set socket options and reports nothing (a setting the system refuses leaves
// the socket as it is).
using SocketHook = std::function<void(int fd)>;

struct Settings {
    int retries = 15;                         // rounds after the first while no server answered
    std::chrono::milliseconds timeout{5000};  // per round, the same every round
    SocketHook socket_hook;                   // empty: sockets as the system makes them
};

struct DnsSettings : Settings {
    std::vector<DnsServer> servers;
    std::size_t concurrency = 10;  // servers (the first ones of the list) asked at the same time
};

struct DohSettings : Settings {
    std::vector<DohServer> servers;
    // PEM trust roots for the providers' certificates; empty: the system's roots.
    std::string ca_pem;
};

// The fixed public server lists with the default settings.
[[nodiscard]] DnsSettings default_dns_settings();
[[nodiscard]] DohSettings default_doh_settings();

using LookupResult = std::expected<std::vector<IpAddr>, Error>;

// The address records a lookup asks for.
enum class Family {
    Ipv4First,  // A; AAAA only when the name has no IPv4 address
    Ipv4,       // A only
    Ipv6,       // AAAA only
    // A and AAAA at the same time; the IPv4 addresses come first. Once one family
    // has given addresses, the other is waited for at most kOtherFamilyWait, so a
    // server that never answers one kind of query does not hold the lookup. A
    // failure of one family is no failure while the other has addresses.
    Both,
};

// How long lookup_ip waits for the HTTPS lookup that checks a plain answer that is
// not globally routable; then the plain answer is used as it is when HTTPS fails.
// The HTTPS resolver's own attempts would take far longer (16 of 5 s), and where
// TCP 443 is silently dropped they would use up the whole deadline of the caller
// (a login's 30 s) for a check whose failure changes nothing. Five seconds leave
// a reachable provider time for a TLS handshake and one exchange.
inline constexpr std::chrono::seconds kHttpsCheckBound{5};

// How long a Family::Both lookup waits for the second family's answer.
inline constexpr std::chrono::milliseconds kOtherFamilyWait{300};

// The name of every lookup thread (what /proc/self/task/*/comm shows).
inline constexpr const char* kLookupThreadName = "tw-lookup";

// A resolver shared by all tasks; lookups may run concurrently.
class Resolver {
public:
    virtual ~Resolver() = default;
    [[nodiscard]] virtual runtime::Task<LookupResult> lookup(std::string name, Family family = Family::Ipv4First) = 0;
};

// Building a resolver does not fail.
[[nodiscard]] std::shared_ptr<Resolver> resolver(DnsSettings settings = default_dns_settings());
[[nodiscard]] std::shared_ptr<Resolver> doh_resolver(DohSettings settings = default_doh_settings());

// The process-wide resolvers, each built exactly once on first use.
Resolver& DEFAULT_RESOLVER();
Resolver& DEFAULT_DOH_RESOLVER();
// The socket hook of the process-wide resolvers, for every socket they open
// from now on (set it before the first lookup to cover them all). Empty: none.
void set_default_socket_hook(SocketHook hook);

// The lookup policy on the process-wide resolvers; both lookups ask for `family`.
[[nodiscard]] runtime::Task<LookupResult> lookup_ip(std::string name, Family family = Family::Ipv4First);
// The same policy on given resolvers; `doh` is called only when the second
// lookup is needed. `clock` times the bound of that second lookup (and must
// outlive the call).
[[nodiscard]] runtime::Task<LookupResult> lookup_ip(Resolver& plain, std::function<Resolver&()> doh, std::string name,
                                                    Family family = Family::Ipv4First,
                                                    const runtime::Clock& clock = runtime::SteadyClock::instance());

// False exactly for the blocks that are not globally routable.
[[nodiscard]] bool is_real_ip(const IpAddr& address);

}  // namespace resolver
