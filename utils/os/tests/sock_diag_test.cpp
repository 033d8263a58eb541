// The account behind loopback TCP sockets, asked of the kernel.

#include "os/sock_diag.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using os::sock_diag::kernel;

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

}  // namespace
