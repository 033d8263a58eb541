// The control-plane client's TCP side as the daemon sets it up.
//
// connector() gives the tarnwick_config::Connector of every login: host names
// are resolved with resolver::lookup_ip (plain DNS first, DNS over HTTPS again
// when the answer holds an address that is not globally routable); an IP
// literal in the URL is connected without asking it. The control server's name
// is asked for both address families (relay hosts for IPv4 first), and an answer
// that holds both has them raced by the channel (the second family 300 ms after
// the first); the lookup counts against each call's deadline. Every
// connection gets TCP no-delay and keep-alive (idle 5 s, probes every 5 s, 2
// probes), so a silent dead connection is noticed after about 15 s. Keep-alive
// probes wait while data is unacknowledged, and the relay-status stream writes on
// the same connection, so a TCP user timeout of the same 15 s bounds that case
// too: otherwise the kernel's retransmissions would keep a cut connection for
// many minutes while the configuration long poll waits on it.
//
// The daemon's own connections keep off the overlay's routes: the channel's
// sockets (and the test connections of its race between address families)
// and, once bypass_overlay_for_lookups() has run, the sockets of the
// process-wide resolvers (plain DNS and DNS over HTTPS) carry the overlay
// socket's mark, which the policy rules send to the main table ahead of the
// overlay's table 95. Otherwise an exit node's default route there would take
// the control connection into the overlay, and with it the one path on which
// the daemon learns where that exit node went after it logged in again.
//
// connect() creates the login's client: the connector, the client metadata,
// the given URL or the built-in one, and Config::init_with_connector.
#pragma once

#include "resolver/resolver.hpp"
#include "runtime/task.hpp"
#include "tarnwick_config/auth.hpp"
#include "tarnwick_config/config.hpp"
#include "tarnwick_config/error.hpp"
#include "tarnwick_identity/identity.hpp"

#include <boost/asio/ip/address.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::config {

// The socket settings of the control channel's connections.
struct SocketOptions {
    bool no_delay = true;
    int keepalive_idle_s = 5;
    int keepalive_interval_s = 5;
    int keepalive_count = 2;
    // How long sent data may stay unacknowledged before the connection is dropped.
    int user_timeout_ms = 15000;
};

// Sets `options` on the TCP socket `fd`; false when the system refuses one.
[[nodiscard]] bool apply_socket_options(int fd, const SocketOptions& options);

// Marks `fd` as the daemon's own socket (SO_MARK os::kDefaultInterfaceMark).
// Without the capability to set marks the socket stays as it is.
void bypass_overlay(int fd) noexcept;
// The process-wide resolvers mark their sockets with bypass_overlay from now on
// (the daemon's start-up).
void bypass_overlay_for_lookups();

using LookupResult = std::expected<std::vector<boost::asio::ip::address>, std::string>;
// The resolution policy, asked for the given address records; tests give their own.
using Lookup = std::function<runtime::Task<LookupResult>(std::string host, resolver::Family family)>;

// The connector over resolver::lookup_ip.
[[nodiscard]] std::shared_ptr<tarnwick_config::Connector> connector();
// The connector over another lookup (tests).
[[nodiscard]] std::shared_ptr<tarnwick_config::Connector> connector(Lookup lookup);

// The login's control-plane client; the error is the client's, unchanged.
[[nodiscard]] runtime::Task<std::expected<tarnwick_config::Config, tarnwick_config::Error>> connect(
    tarnwick_config::Credential credential, std::shared_ptr<const tarnwick_identity::Identity> identity,
    std::optional<std::string> url);

}  // namespace tarnwick::config
