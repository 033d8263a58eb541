// The account behind loopback TCP and UDP sockets, asked of the kernel, and
// the holder of a UDP port on a table of sockets.

#include "os/sock_diag.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <optional>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using os::sock_diag::kernel;
using os::sock_diag::Uid;

struct Pair {
    asio::io_context io;
    tcp::acceptor listener{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    tcp::socket client{io};
    tcp::socket server{io};

    Pair() {
        client.connect(listener.local_endpoint());
        listener.accept(server);
    }
};

TEST(SockDiag, OwnerOfAnEstablishedSocketByItsFourTuple) {
    Pair p;
    const auto me = static_cast<os::sock_diag::Uid>(::geteuid());
    // The client's socket as the server sees it: its remote, then its local end.
    auto owner = kernel().tcp_owner(p.server.remote_endpoint(), p.server.local_endpoint());
    ASSERT_TRUE(owner.has_value()) << owner.error().message();
    EXPECT_EQ(*owner, me);

    // Ends swapped name the server's own socket; a port nobody uses names nothing.
    EXPECT_EQ(kernel().tcp_owner(p.server.local_endpoint(), p.server.remote_endpoint()).value_or(~0U), me);
    const tcp::endpoint nowhere(asio::ip::make_address("127.0.0.1"), 1);
    EXPECT_EQ(kernel().tcp_owner(nowhere, p.server.local_endpoint()).error(), std::errc::no_such_file_or_directory);

    // A socket its process closed is nobody's, not root's.
    const auto client_end = p.server.remote_endpoint();
    p.client.close();
    EXPECT_FALSE(kernel().tcp_owner(client_end, p.server.local_endpoint()).has_value());
}

// An IPv6 socket that talks IPv4 (v4-mapped addresses) is named like any
// other, at either end: a client connecting to ::ffff:127.0.0.1, and a
// dual-stack server that took an IPv4 client.
TEST(SockDiag, OwnerOfAV4MappedSocket) {
    struct Case {
        const char* label;
        const char* listen_on;
        const char* connect_to;  // the address the client connects to
    };
    const Case cases[] = {
        {"mapped client, IPv4 server", "127.0.0.1", "::ffff:127.0.0.1"},
        {"IPv4 client, dual-stack server", "::", "127.0.0.1"},
    };
    const auto me = static_cast<os::sock_diag::Uid>(::geteuid());
    for (const Case& c : cases) {
        asio::io_context io;
        const auto bind_at = asio::ip::make_address(c.listen_on);
        tcp::acceptor listener(io);
        listener.open(bind_at.is_v4() ? tcp::v4() : tcp::v6());
        if (bind_at.is_v6())
            listener.set_option(asio::ip::v6_only(false));
        listener.bind(tcp::endpoint(bind_at, 0));
        listener.listen();
        const tcp::endpoint to(asio::ip::make_address(c.connect_to), listener.local_endpoint().port());
        tcp::socket client(io);
        client.connect(to);
        tcp::socket server(io);
        listener.accept(server);
        // The client's socket, as the server asks for it, and the server's own.
        auto client_owner = kernel().tcp_owner(server.remote_endpoint(), server.local_endpoint());
        EXPECT_EQ(client_owner.value_or(~0U), me) << c.label;
        auto server_owner = kernel().tcp_owner(server.local_endpoint(), server.remote_endpoint());
        EXPECT_EQ(server_owner.value_or(~0U), me) << c.label;
    }
}

TEST(SockDiag, ListenersOfAPort) {
    Pair p;
    const std::uint16_t port = p.listener.local_endpoint().port();
    auto listeners = kernel().tcp_listeners(port);
    ASSERT_TRUE(listeners.has_value()) << listeners.error().message();
    ASSERT_EQ(listeners->size(), 1u);
    EXPECT_EQ((*listeners)[0].local, p.listener.local_endpoint());
    EXPECT_EQ((*listeners)[0].uid, static_cast<os::sock_diag::Uid>(::geteuid()));

    p.listener.close();
    auto none = kernel().tcp_listeners(port);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

// Sockets that hold a port without listening are listed apart from the
// listeners, and IPv6 ones of either kind say whether they are IPv6-only.
TEST(SockDiag, BoundWithoutListeningAndIPv6Only) {
    asio::io_context io;
    const auto me = static_cast<Uid>(::geteuid());
    tcp::socket v4(io, tcp::v4());
    v4.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = v4.local_endpoint().port();
    tcp::socket v6(io, tcp::v6());
    v6.set_option(asio::ip::v6_only(true));
    v6.bind(tcp::endpoint(asio::ip::address_v6::any(), port));

    auto bound = kernel().tcp_bound_inactive(port);
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    ASSERT_EQ(bound->size(), 2u);
    for (const auto& s : *bound) {
        EXPECT_EQ(s.uid, me);
        EXPECT_EQ(s.local, s.local.address().is_v4() ? v4.local_endpoint() : v6.local_endpoint());
        EXPECT_EQ(s.v6_only, s.local.address().is_v6());
    }
    EXPECT_TRUE(kernel().tcp_listeners(port).value_or(std::vector<os::sock_diag::Listener>{{}}).empty());
    v4.close();
    v6.close();
    EXPECT_TRUE(kernel().tcp_bound_inactive(port).value_or(std::vector<os::sock_diag::Listener>{{}}).empty());

    // Listeners on `::`, IPv6-only or taking IPv4 too; bound sockets are not listeners.
    for (const bool only : {true, false}) {
        tcp::acceptor listener(io);
        listener.open(tcp::v6());
        listener.set_option(asio::ip::v6_only(only));
        listener.bind(tcp::endpoint(asio::ip::address_v6::any(), 0));
        listener.listen();
        const std::uint16_t at = listener.local_endpoint().port();
        auto listeners = kernel().tcp_listeners(at);
        ASSERT_TRUE(listeners.has_value()) << listeners.error().message();
        ASSERT_EQ(listeners->size(), 1u);
        EXPECT_EQ((*listeners)[0].v6_only, only);
        EXPECT_TRUE(kernel().tcp_bound_inactive(at).value_or(std::vector<os::sock_diag::Listener>{{}}).empty());
    }
}

TEST(SockDiag, UdpSocketsOfAPort) {
    asio::io_context io;
    udp::socket v4(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = v4.local_endpoint().port();
    udp::socket v6(io);
    v6.open(udp::v6());
    v6.set_option(asio::ip::v6_only(true));
    v6.bind(udp::endpoint(asio::ip::address_v6::any(), port));
    const auto me = static_cast<Uid>(::geteuid());

    auto sockets = kernel().udp_sockets(port);
    ASSERT_TRUE(sockets.has_value()) << sockets.error().message();
    ASSERT_EQ(sockets->size(), 2u);
    for (const auto& s : *sockets) {
        EXPECT_EQ(s.uid, me);
        if (s.local.address().is_v4()) {
            EXPECT_EQ(s.local, v4.local_endpoint());
            EXPECT_FALSE(s.v6_only);
        } else {
            EXPECT_EQ(s.local, v6.local_endpoint());
            EXPECT_TRUE(s.v6_only);
        }
    }
    EXPECT_EQ(os::sock_diag::udp_port_holder(kernel(), port), me);

    v4.close();
    v6.close();
    auto none = kernel().udp_sockets(port);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

// UDP sockets as the kernel would list them.
class ListedUdp final : public os::sock_diag::Lookup {
public:
    std::expected<std::vector<os::sock_diag::UdpSocket>, std::error_code> sockets;

    std::expected<Uid, std::error_code> tcp_owner(const tcp::endpoint&, const tcp::endpoint&) override {
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    std::expected<std::vector<os::sock_diag::Listener>, std::error_code> tcp_listeners(std::uint16_t) override {
        return std::vector<os::sock_diag::Listener>{};
    }
    std::expected<std::vector<os::sock_diag::Listener>, std::error_code> tcp_bound_inactive(std::uint16_t) override {
        return std::vector<os::sock_diag::Listener>{};
    }
    std::expected<std::vector<os::sock_diag::UdpSocket>, std::error_code> udp_sockets(std::uint16_t) override {
        return sockets;
    }
};

// Whose socket keeps 0.0.0.0:port from being bound: any IPv4 one, else an
// IPv6 one that takes IPv4 (on `::` and not IPv6-only, or v4-mapped); an
// IPv6-only or plain IPv6 address never, nor a failed query.
TEST(SockDiag, UdpPortHolderOfATable) {
    constexpr std::uint16_t kPort = 41641;
    const auto at = [](const char* address, Uid uid, bool v6_only = false) {
        return os::sock_diag::UdpSocket{{asio::ip::make_address(address), kPort}, uid, v6_only};
    };
    using Listed = std::expected<std::vector<os::sock_diag::UdpSocket>, std::error_code>;
    struct Case {
        const char* label;
        Listed listed;
        std::optional<Uid> holder;
    };
    const Case cases[] = {
        {"IPv4 wildcard", Listed{{at("0.0.0.0", 7)}}, 7},
        {"an IPv4 address", Listed{{at("198.18.0.1", 8)}}, 8},
        {"dual-stack IPv6 wildcard", Listed{{at("::", 9)}}, 9},
        {"v4-mapped address", Listed{{at("::ffff:198.18.0.1", 10)}}, 10},
        {"IPv6-only wildcard", Listed{{at("::", 11, true)}}, std::nullopt},
        {"an IPv6 address", Listed{{at("::1", 12), at("fd00::1", 13)}}, std::nullopt},
        {"IPv6-only wildcard beside an IPv4 socket", Listed{{at("::", 11, true), at("127.0.0.1", 14)}}, 14},
        {"none", Listed{std::vector<os::sock_diag::UdpSocket>{}}, std::nullopt},
        {"no answer", Listed{std::unexpected(std::make_error_code(std::errc::timed_out))}, std::nullopt},
    };
    for (const auto& c : cases) {
        ListedUdp accounts;
        accounts.sockets = c.listed;
        EXPECT_EQ(os::sock_diag::udp_port_holder(accounts, kPort), c.holder) << c.label;
    }
}

}  // namespace
