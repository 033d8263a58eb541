#pragma once
// The local account behind a TCP or UDP socket, from the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG, inet_diag). These queries need no privilege.
//
//   os::sock_diag::kernel().tcp_owner(peer, local)   // the account of the peer's socket
//   os::sock_diag::kernel().tcp_listeners(7141)      // who listens on a port
//   os::sock_diag::kernel().tcp_bound_inactive(7141) // who holds it without listening
//   os::sock_diag::kernel().udp_sockets(port)        // who has a UDP socket on a port
//   os::sock_diag::udp_port_holder(kernel(), port)   // whose socket keeps 0.0.0.0:port from us
//
// An owner is given only for a socket that is established and still held by a
// process: a socket its process closed (orphaned, or in TIME_WAIT) reads as
// root's in the kernel's answer, so it is "not found" here rather than root.
// Every query opens a netlink socket of its own and waits at most 1 s for the
// kernel. `Lookup` is the seam: code that decides by account takes a Lookup,
// and tests give it a fake.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace os::sock_diag {

using Uid = std::uint32_t;

inline constexpr Uid kRoot = 0;

// A socket bound to a local address and port, and the account that owns it.
template <class Protocol>
struct Bound {
    typename Protocol::endpoint local;
    Uid uid = 0;
    // An IPv6 socket that takes no IPv4 (IPV6_V6ONLY): it holds no IPv4
    // address, not even as `::`. The kernel tells it for sockets without a
    // connection; a connected one reads as false.
    bool v6_only = false;
};

// A TCP socket that holds its port without a connection: a listener, or
// one bound without listening.
using Listener = Bound<boost::asio::ip::tcp>;
// A UDP socket bound to a port, connected or not.
using UdpSocket = Bound<boost::asio::ip::udp>;

class Lookup {
public:
    virtual ~Lookup() = default;

    // The account of the established TCP socket whose own address is `source`
    // and whose peer is `destination` (a server passes the accepted
    // connection's remote endpoint, then its local one, to learn the client's
    // account). ENOENT when there is no such socket held by a process.
    [[nodiscard]] virtual std::expected<Uid, std::error_code> tcp_owner(
        const boost::asio::ip::tcp::endpoint& source, const boost::asio::ip::tcp::endpoint& destination) = 0;

    // Every TCP listener (IPv4 and IPv6) on `port`, with its account.
    [[nodiscard]] virtual std::expected<std::vector<Listener>, std::error_code> tcp_listeners(std::uint16_t port) = 0;

    // Every TCP socket (IPv4 and IPv6) bound to `port` that neither listens
    // nor connects ("bound-inactive"), with its account. Such a socket keeps
    // another bind of its address from succeeding as a listener does, unless
    // both set SO_REUSEADDR (which the kernel does not report). A kernel that
    // cannot list them (before the bound-inactive dump) answers with none, so
    // an empty answer proves nothing.
    [[nodiscard]] virtual std::expected<std::vector<Listener>, std::error_code> tcp_bound_inactive(
        std::uint16_t port) = 0;

    // Every UDP socket (IPv4 and IPv6) bound to `port`, connected or not, with
    // its local address and account.
    [[nodiscard]] virtual std::expected<std::vector<UdpSocket>, std::error_code> udp_sockets(std::uint16_t port) = 0;
};

// The account whose UDP socket keeps a bind of 0.0.0.0:`port` (without
// SO_REUSEADDR or SO_REUSEPORT) from succeeding: an IPv4 socket on the port,
// whatever its address, else an IPv6 one on `::` or a v4-mapped address that
// is not IPv6-only. Nothing when no such socket is listed or the query fails:
// a caller then names no account rather than a wrong one.
std::optional<Uid> udp_port_holder(Lookup& accounts, std::uint16_t port);

// The kernel's answers.
Lookup& kernel();

}  // namespace os::sock_diag
