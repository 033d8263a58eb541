#pragma once
// The local account behind a TCP socket, from the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag). These queries need no privilege.
//
//   os::sock_diag::kernel().tcp_owner(peer, local)   // the account of the peer's socket
//   os::sock_diag::kernel().tcp_listeners(7141)      // who listens on a port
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
#include <system_error>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace os::sock_diag {

using Uid = std::uint32_t;

inline constexpr Uid kRoot = 0;

// A TCP listener and the account that owns it.
struct Listener {
    boost::asio::ip::tcp::endpoint local;
    Uid uid = 0;
};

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
};

// The kernel's answers.
Lookup& kernel();

}  // namespace os::sock_diag
