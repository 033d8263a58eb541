// The holder of a UDP port as the kernel lists it, checked against the bind it
// is asked about: in a private namespace, another account's socket on the port
// is named exactly when it keeps 0.0.0.0:port from being bound.

#include "os/sock_diag.hpp"
#include "tarnwick_testing/netns.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace {

using os::sock_diag::Uid;
using tarnwick_testing::NetNs;

constexpr Uid kNobody = 65534;

// A UDP socket of `account` bound to `address` (IPv4 or IPv6 text) on an
// ephemeral port; its descriptor and port, or -1.
std::pair<int, std::uint16_t> bound_as(Uid account, const char* address, bool v6_only) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, address, &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        len = sizeof(sockaddr_in);
    } else {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        if (::inet_pton(AF_INET6, address, &a6->sin6_addr) != 1)
            return {-1, 0};
        a6->sin6_family = AF_INET6;
        family = AF_INET6;
        len = sizeof(sockaddr_in6);
    }
    // The socket belongs to the file-system uid of the thread that makes it.
    const auto previous = static_cast<uid_t>(::setfsuid(account));
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    (void)::setfsuid(previous);
    const int only = v6_only ? 1 : 0;
    if (fd < 0 || (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return {-1, 0};
    }
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        ::close(fd);
        return {-1, 0};
    }
    const std::uint16_t port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return {fd, port};
}

// The errno of binding a plain UDP socket to 0.0.0.0:port, 0 when it binds.
int bind_any(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const int got = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
    ::close(fd);
    return got;
}

TEST(SockDiagNetns, UdpPortHolderIsTheSocketThatKeepsTheWildcardBindFromSucceeding) {
    if (!tarnwick_testing::is_root())
        GTEST_SKIP() << "needs root";
    auto ns = NetNs::create();
    ASSERT_TRUE(ns.has_value()) << ns.error();
    const auto added = ns->exec({"ip", "address", "add", "198.18.0.1/15", "dev", "lo"});
    ASSERT_EQ(added.status, 0) << added.output;

    struct Case {
        const char* address;
        bool v6_only;
        bool holds;
    };
    const Case cases[] = {
        {"0.0.0.0", false, true},           {"198.18.0.1", false, true}, {"::", false, true},
        {"::ffff:198.18.0.1", false, true}, {"::", true, false},         {"::1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + (c.v6_only ? " IPv6-only" : ""));
        struct Seen {
            std::optional<Uid> holder;
            int bind_error = 0;
            std::optional<Uid> after_close;
        };
        auto seen = ns->run([&c]() -> std::optional<Seen> {
            const auto [fd, port] = bound_as(kNobody, c.address, c.v6_only);
            if (fd < 0)
                return std::nullopt;
            Seen s;
            s.holder = os::sock_diag::udp_port_holder(os::sock_diag::kernel(), port);
            s.bind_error = bind_any(port);
            ::close(fd);
            s.after_close = os::sock_diag::udp_port_holder(os::sock_diag::kernel(), port);
            return s;
        });
        ASSERT_TRUE(seen.has_value()) << seen.error();
        ASSERT_TRUE(seen->has_value()) << "could not bind the other account's socket";
        const Seen& s = **seen;
        EXPECT_EQ(s.bind_error, c.holds ? EADDRINUSE : 0);
        EXPECT_EQ(s.holder, c.holds ? std::optional<Uid>(kNobody) : std::nullopt);
        EXPECT_EQ(s.after_close, std::nullopt);
    }
}

}  // namespace
