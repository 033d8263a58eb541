#include "os/sock_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

namespace os::sock_diag {
namespace {

namespace ip = boost::asio::ip;
using ip::tcp;
using ip::udp;

// The state bit that asks the kernel to list TCP sockets that are bound but
// neither listen nor connect (TCP_BOUND_INACTIVE, newer than the C library's
// headers). The kernel answers them as TCP_CLOSE; an older kernel ignores the
// bit and lists none.
constexpr int kTcpBoundInactive = 13;

std::error_code last_error() {
    return {errno, std::system_category()};
}

std::error_code not_found() {
    return std::make_error_code(std::errc::no_such_file_or_directory);
}

// A v4-mapped IPv6 address as the IPv4 address it stands for.
ip::address plain(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

void put_address(const ip::address& a, __be32 (&out)[4]) {
    std::memset(out, 0, sizeof out);
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::memcpy(out, b.data(), b.size());
    } else {
        const auto b = a.to_v6().to_bytes();
        std::memcpy(out, b.data(), b.size());
    }
}

ip::address get_address(std::uint8_t family, const __be32 (&in)[4]) {
    if (family == AF_INET) {
        ip::address_v4::bytes_type b;
        std::memcpy(b.data(), in, b.size());
        return ip::address_v4(b);
    }
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), in, b.size());
    return ip::address_v6(b);
}

// One netlink socket towards the kernel's socket diagnostics.
class Socket {
public:
    Socket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        if (fd_ < 0)
            return;
        const timeval limit{1, 0};
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool ok() const { return fd_ >= 0; }

    std::expected<void, std::error_code> send(std::uint16_t flags, const inet_diag_req_v2& req, std::uint32_t seq) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 body;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
        message.header.nlmsg_seq = seq;
        message.body = req;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
            return std::unexpected(last_error());
        return {};
    }

    // Reads the answers to `seq`, calling on_socket for each socket record
    // (with whether the socket is IPv6-only), until the kernel says it is done
    // (a dump) or after the first record (`single`). Datagrams from anyone but
    // the kernel are dropped.
    template <class OnSocket>
    std::expected<void, std::error_code> receive(std::uint32_t seq, bool single, OnSocket&& on_socket) {
        alignas(nlmsghdr) static thread_local std::array<char, 64 * 1024> buffer;
        for (int datagrams = 0; datagrams < 4096; ++datagrams) {
            sockaddr_nl from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(last_error());
            }
            if (from.nl_pid != 0)
                continue;
            if (static_cast<std::size_t>(n) > buffer.size())
                return std::unexpected(std::make_error_code(std::errc::message_size));
            auto remaining = static_cast<int>(n);
            for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, remaining);
                 h = NLMSG_NEXT(h, remaining)) {
                if (h->nlmsg_seq != seq)
                    continue;
                if (h->nlmsg_type == NLMSG_DONE)
                    return {};
                if (h->nlmsg_type == NLMSG_ERROR) {
                    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                        return std::unexpected(std::make_error_code(std::errc::bad_message));
                    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                    if (e->error == 0)
                        return {};
                    return std::unexpected(std::error_code(-e->error, std::system_category()));
                }
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    return std::unexpected(std::make_error_code(std::errc::bad_message));
                on_socket(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)), v6_only(h));
                if (single)
                    return {};
            }
        }
        return std::unexpected(std::make_error_code(std::errc::bad_message));
    }

private:
    // The kernel adds INET_DIAG_SKV6ONLY to every answer about an IPv6 socket
    // without a connection (listening, bound, or an unconnected UDP socket),
    // unasked: no idiag_ext bit selects it.
    static bool v6_only(const nlmsghdr* h) {
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->idiag_family != AF_INET6)
            return false;
        auto remaining = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
        for (auto* a =
                 reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(m) + NLMSG_ALIGN(sizeof(inet_diag_msg)));
             RTA_OK(a, remaining); a = RTA_NEXT(a, remaining)) {
            if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1)
                return *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0;
        }
        return false;
    }

    int fd_;
};

std::uint32_t next_seq() {
    static std::atomic<std::uint32_t> seq{1};
    return seq.fetch_add(1, std::memory_order_relaxed);
}

class KernelLookup final : public Lookup {
public:
    std::expected<Uid, std::error_code> tcp_owner(const tcp::endpoint& source,
                                                  const tcp::endpoint& destination) override {
        const ip::address src = plain(source.address());
        const ip::address dst = plain(destination.address());
        if (src.is_v4() != dst.is_v4())
            return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
        Socket socket;
        if (!socket.ok())
            return std::unexpected(last_error());
        inet_diag_req_v2 req{};
        req.sdiag_family = src.is_v4() ? AF_INET : AF_INET6;
        req.sdiag_protocol = IPPROTO_TCP;
        req.idiag_states = ~0U;
        req.id.idiag_sport = htons(source.port());
        req.id.idiag_dport = htons(destination.port());
        put_address(src, req.id.idiag_src);
        put_address(dst, req.id.idiag_dst);
        req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        const std::uint32_t seq = next_seq();
        if (auto sent = socket.send(0, req, seq); !sent)
            return std::unexpected(sent.error());
        // An IPv6 socket that talks IPv4 (a v4-mapped peer, ::ffff:127.0.0.1)
        // is found by the IPv4 query but answers as itself: family AF_INET6,
        // its addresses in the mapped form.
        inet_diag_sockid mapped{};
        if (src.is_v4()) {
            put_address(ip::make_address_v6(ip::v4_mapped, src.to_v4()), mapped.idiag_src);
            put_address(ip::make_address_v6(ip::v4_mapped, dst.to_v4()), mapped.idiag_dst);
        }
        std::optional<Uid> owner;
        auto got = socket.receive(seq, true, [&](const inet_diag_msg& m, bool) {
            const inet_diag_sockid* want = nullptr;
            if (m.idiag_family == req.sdiag_family)
                want = &req.id;
            else if (req.sdiag_family == AF_INET && m.idiag_family == AF_INET6)
                want = &mapped;
            // The exact four-tuple, established, still held by a process (an
            // orphaned socket has no inode, and its account reads as root's).
            const bool same = want != nullptr && m.id.idiag_sport == req.id.idiag_sport &&
                              m.id.idiag_dport == req.id.idiag_dport &&
                              std::memcmp(m.id.idiag_src, want->idiag_src, sizeof want->idiag_src) == 0 &&
                              std::memcmp(m.id.idiag_dst, want->idiag_dst, sizeof want->idiag_dst) == 0;
            if (same && m.idiag_state == TCP_ESTABLISHED && m.idiag_inode != 0)
                owner = m.idiag_uid;
        });
        if (!got)
            return std::unexpected(got.error());
        if (!owner)
            return std::unexpected(not_found());
        return *owner;
    }

    std::expected<std::vector<Listener>, std::error_code> tcp_listeners(std::uint16_t port) override {
        return dump<tcp>(IPPROTO_TCP, 1U << TCP_LISTEN, port,
                         [](const inet_diag_msg& m) { return m.idiag_state == TCP_LISTEN; });
    }

    std::expected<std::vector<Listener>, std::error_code> tcp_bound_inactive(std::uint16_t port) override {
        return dump<tcp>(IPPROTO_TCP, 1U << kTcpBoundInactive, port, [](const inet_diag_msg& m) {
            return m.idiag_state == TCP_CLOSE || m.idiag_state == kTcpBoundInactive;
        });
    }

    std::expected<std::vector<UdpSocket>, std::error_code> udp_sockets(std::uint16_t port) override {
        // An unconnected UDP socket reads as TCP_CLOSE, a connected one as
        // TCP_ESTABLISHED; both hold their port.
        return dump<udp>(IPPROTO_UDP, ~0U, port, [](const inet_diag_msg&) { return true; });
    }

private:
    // Every socket of `protocol` in `states` (a mask of 1 << state) whose
    // local port is `port` and that `wanted` keeps, IPv4 and IPv6.
    template <class Protocol, class Wanted>
    static std::expected<std::vector<Bound<Protocol>>, std::error_code> dump(std::uint8_t protocol,
                                                                             std::uint32_t states, std::uint16_t port,
                                                                             Wanted wanted) {
        std::vector<Bound<Protocol>> out;
        for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
            Socket socket;
            if (!socket.ok())
                return std::unexpected(last_error());
            inet_diag_req_v2 req{};
            req.sdiag_family = family;
            req.sdiag_protocol = protocol;
            req.idiag_states = states;
            const std::uint32_t seq = next_seq();
            if (auto sent = socket.send(NLM_F_DUMP, req, seq); !sent)
                return std::unexpected(sent.error());
            auto got = socket.receive(seq, false, [&](const inet_diag_msg& m, bool v6_only) {
                if (ntohs(m.id.idiag_sport) != port || !wanted(m))
                    return;
                out.push_back(
                    Bound<Protocol>{typename Protocol::endpoint(get_address(m.idiag_family, m.id.idiag_src), port),
                                    m.idiag_uid, v6_only});
            });
            // No IPv6 in this kernel (or its diagnostics): nothing is bound there.
            if (!got && !(family == AF_INET6 && (got.error().value() == ENOENT || got.error().value() == EAFNOSUPPORT)))
                return std::unexpected(got.error());
        }
        return out;
    }
};

}  // namespace

Lookup& kernel() {
    static KernelLookup lookup;
    return lookup;
}

std::optional<Uid> udp_port_holder(Lookup& accounts, std::uint16_t port) {
    auto sockets = accounts.udp_sockets(port);
    if (!sockets)
        return std::nullopt;
    // Any IPv4 address of the port clashes with the IPv4 wildcard.
    for (const auto& s : *sockets)
        if (s.local.address().is_v4())
            return s.uid;
    // An IPv6 socket clashes only where it takes IPv4: on `::` unless it is
    // IPv6-only, or on a v4-mapped address.
    for (const auto& s : *sockets) {
        const auto a = s.local.address();
        if (a.is_v6() && !s.v6_only && (a.is_unspecified() || a.to_v6().is_v4_mapped()))
            return s.uid;
    }
    return std::nullopt;
}

}  // namespace os::sock_diag
