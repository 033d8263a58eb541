/*
 * Turns the control server's URL into an Endpoint and keeps one gRPC channel to it, made on
 * demand. parse_endpoint checks the URL, create loads the trust roots, and get hands out the
 * current channel or runs open, which resolves the host, settles on one address family and builds
 * a new channel. The state lives in a shared Inner, where a mutex guards the current channel. A
 * channel that reports a transient failure is replaced at the next get, with a fresh lookup.
 */
#include "channel.hpp"
#include "dial.hpp"
#include "socket_mutator.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace tarnwick_config::detail {

namespace {

// Accepts letters, digits and hyphens in labels of 1 to 63 characters that neither start nor end
// with a hyphen. One trailing dot is allowed.
bool dns_name_ok(std::string_view host) {
    if (host.empty() || host.size() > 253)
        return false;
    if (host.back() == '.')
        host.remove_suffix(1);
    std::size_t start = 0;
    // The bound includes host.size() so that an empty last label is still looked at: "a.." loses
    // one dot, "a" passes, then start is 2, equal to the size, and the empty label is refused. A
    // lone "." fails the same way.
    while (start <= host.size()) {
        std::size_t dot = host.find('.', start);
        std::string_view label =
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok)
                return false;
        }
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return true;
}

}  // namespace

std::string Endpoint::authority() const {
    // Only an IPv6 literal contains a colon, as dns_name_ok refuses one in a name. It needs
    // brackets to keep the port apart: "::1" with port 443 gives "[::1]:443".
    if (host.find(':') != std::string::npos)
        return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string Endpoint::uri() const {
    return fmt::format("{}://{}", scheme, authority());
}

std::expected<Endpoint, Error> parse_endpoint(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return std::unexpected(Error::Other(fmt::format("invalid uri: {}", parsed.error().message())));
    const boost::urls::url_view& u = *parsed;
    Endpoint ep;
    ep.scheme = std::string(u.scheme());
    if (u.has_port()) {
        std::string_view digits = u.port();
        if (!digits.empty()) {
            // The length test comes first and keeps std::stoul within range. "70000" passes it but
            // fails the value test; "000443" is refused for its six digits.
            if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535)
                return std::unexpected(Error::Other("invalid uri: invalid port"));
            ep.port = u.port_number();
        }
    }
    if (!u.has_authority())
        return std::unexpected(Error::Transport("the URL has no host"));
    switch (u.host_type()) {
        // The address is printed back from its parsed form, so open can hand the text to
        // make_address. host_is_ip makes open skip the connector's lookup.
        case boost::urls::host_type::ipv4:
            ep.host = u.host_ipv4_address().to_string();
            ep.host_is_ip = true;
            break;
        case boost::urls::host_type::ipv6:
            ep.host = u.host_ipv6_address().to_string();
            ep.host_is_ip = true;
            break;
        case boost::urls::host_type::name: {
            ep.host = u.host_name();  // percent-decoded
            if (ep.host.empty())
                return std::unexpected(Error::Transport("the URL has no host"));
            // The check sees the decoded name: "a%2Fb" is judged as "a/b" and refused.
            if (!dns_name_ok(ep.host))
                return std::unexpected(Error::Transport("the URL's host is not a valid TLS server name"));
            break;
        }
        default:
            return std::unexpected(Error::Transport("the URL has no host"));
    }
    return ep;
}

std::expected<std::string, std::string> trust_roots() {
    const char* file = std::getenv("TARNWICK_CA_FILE");
    // Only an unset variable selects the built-in list. Once it is set, a file that cannot be
    // opened or holds no certificate is an error, with no fallback to the built-in roots.
    if (file == nullptr)
        return std::string(builtin_roots());
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in)
        return std::unexpected(fmt::format("cannot read TARNWICK_CA_FILE {}", file));
    std::string pem = text.str();
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return std::unexpected(fmt::format("TARNWICK_CA_FILE {} holds no certificate", file));
    return pem;
}

// What all users of one channel share. The endpoint, connector, settings and roots are filled in
// by create and only read afterwards, so they need no lock.
struct Channel::Inner {
    Endpoint endpoint;
    std::shared_ptr<Connector> connector;
    CallSettings settings;
    std::string roots;
    mutable std::mutex mu;
    std::shared_ptr<grpc::Channel> current;  // guarded by mu
    std::atomic<std::uint64_t> succeeded{0};
    runtime::WatchSender<std::uint64_t> successes = runtime::watch<std::uint64_t>(0).first;
};

std::expected<Channel, Error> Channel::create(Endpoint endpoint, std::shared_ptr<Connector> connector,
                                              CallSettings settings) {
    // Read once per Channel: later channels made by open reuse this text, so a changed file has no
    // effect on them. Unusable roots fail here, before any connection.
    auto roots = trust_roots();
    if (!roots)
        return std::unexpected(Error::Transport(roots.error()));
    auto inner = std::make_shared<Inner>();
    inner->endpoint = std::move(endpoint);
    inner->connector = std::move(connector);
    inner->settings = settings;
    inner->roots = std::move(*roots);
    return Channel(std::move(inner));
}

const Endpoint& Channel::endpoint() const {
    return inner_->endpoint;
}

std::shared_ptr<Connector> Channel::connector() const {
    return inner_->connector;
}

void Channel::call_succeeded() const {
    // fetch_add returns the count before the addition, so the first success publishes 1.
    inner_->successes.send(inner_->succeeded.fetch_add(1, std::memory_order_relaxed) + 1);
}

runtime::WatchReceiver<std::uint64_t> Channel::successes() const {
    return inner_->successes.subscribe();
}

std::chrono::milliseconds Channel::deadline() const {
    return inner_->settings.deadline;
}

runtime::Task<std::expected<std::shared_ptr<grpc::Channel>, grpc::Status>> Channel::get() const {
    auto got = co_await get(runtime::SteadyClock::instance().now() + inner_->settings.deadline);
    co_return got;
}

runtime::Task<std::expected<std::shared_ptr<grpc::Channel>, grpc::Status>> Channel::get(runtime::TimePoint until) const {
    using namespace runtime::operators;
    {
        // The block releases the lock before the co_await below; open takes the same mutex when it
        // stores its result.
        std::lock_guard lock(inner_->mu);
        // GetState(false) only reads the state and does not start a connection, so an idle channel
        // is reused as it is.
        if (inner_->current && inner_->current->GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE)
            co_return inner_->current;
    }
    // The losing branch is cancelled: a lookup or a connection attempt still
    // running when the time is up stops with it.
    auto race = open(inner_) || runtime::sleep_until(until);
    auto won = co_await std::move(race);
    // Index 1 is the timer. Otherwise index 0 holds open's own result, which may itself be an
    // error.
    if (won.index() == 1)
        co_return std::unexpected(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"));
    co_return std::move(std::get<0>(won));
}

// Takes the shared pointer by value, so Inner, and the ep reference into it, stay alive for as
// long as this task runs.
runtime::Task<std::expected<std::shared_ptr<grpc::Channel>, grpc::Status>> Channel::open(std::shared_ptr<Inner> inner) {
    const Endpoint& ep = inner->endpoint;
    std::vector<boost::asio::ip::address> addresses;
    if (ep.host_is_ip) {
        addresses.push_back(boost::asio::ip::make_address(ep.host));
    } else {
        if (!inner->connector)
            co_return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no connector"));
        auto resolved = co_await inner->connector->resolve_server(ep.host);
        if (!resolved)
            co_return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                                   fmt::format("resolve {} failed: {}", ep.host, resolved.error())));
        addresses = std::move(*resolved);
        if (addresses.empty())
            co_return std::unexpected(
                grpc::Status(grpc::StatusCode::UNAVAILABLE, fmt::format("{} has no address", ep.host)));
    }
    // Both families: the one that connects first (gRPC takes one family per target).
    if (has_both_families(addresses)) {
        // The test connections get the channel's socket options: a route that
        // only those make usable must not lose the race.
        std::shared_ptr<Connector> connector = inner->connector;
        PrepareSocket prepare;
        // The lambda holds its own reference to the connector for the length of the race. Without
        // a connector, prepare stays empty.
        if (connector)
            prepare = [connector](int fd) { return connector->configure_socket(fd); };
        auto winner = co_await race_families(addresses, ep.port, kFamilyFallbackDelay, std::move(prepare));
        if (!winner)
            co_return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                                   fmt::format("connect to {} failed: {}", ep.host, winner.error())));
        // Only the winning address is kept, which also leaves a single family for the target.
        addresses = {*winner};
    }
    // The addresses of one family, tried in order.
    const bool v6 = addresses.front().is_v6();
    std::string target = v6 ? "ipv6:" : "ipv4:";
    bool first = true;
    for (const auto& a : addresses) {
        if (!first)
            target += ',';
        first = false;
        // Builds "ipv4:a:443,b:443" or "ipv6:[a]:443,[b]:443", with the family prefix once and the
        // port on each address.
        target += v6 ? fmt::format("[{}]:{}", a.to_string(), ep.port) : fmt::format("{}:{}", a.to_string(), ep.port);
    }

    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = inner->roots;
    grpc::ChannelArguments args;
    // The certificate is checked against the URL's host, whatever address was dialled.
    args.SetSslTargetNameOverride(ep.host);
    // The target holds only IP addresses, so the authority sent with calls is set from the URL's
    // host and port.
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, ep.authority());
    // No retries of the platform's own: a failed call is the caller's to handle.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    // The connector's socket options on every connection, IP literals included.
    if (inner->connector)
        add_socket_mutator(args, inner->connector);
    // This does not connect yet; a refused connection or a failed TLS handshake shows up in the
    // calls made on the channel.
    auto channel = grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), args);

    std::lock_guard lock(inner->mu);
    // Replaces an earlier channel. Calls still running on that one hold their own reference, so it
    // lives until they end.
    inner->current = channel;
    co_return channel;
}

// The code is carried as a plain int, UNAVAILABLE as 14 for example, which keeps gRPC types out of
// the public error header.
error::RpcStatus to_rpc_status(const grpc::Status& status) {
    return error::RpcStatus{static_cast<int>(status.error_code()), status.error_message(), status.error_details()};
}

}  // namespace tarnwick_config::detail
