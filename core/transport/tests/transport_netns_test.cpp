// UDP transport behaviour that needs root and private network namespaces: the
// socket mark and forced buffer sizes, sources across a veth link (IPv4 and
// IPv6 link-local), and errors for destinations without a route.

#include <chrono>
#include <filesystem>
#include <cerrno>
#include <optional>
#include <vector>

#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "os/bind.hpp"
#include "tarnwick_core/transport.hpp"
#include "tarnwick_core/transport/udp.hpp"
#include "tarnwick_testing/netns.hpp"
#include "tarnwick_testing/run.hpp"

namespace {

namespace asio = boost::asio;
using tarnwick_core::IoResult;
using tarnwick_core::SocketAddr;
using tarnwick_core::UdpTransport;
using tarnwick_protocol::Buff;
using tarnwick_testing::NetNs;
using Bytes = std::vector<std::uint8_t>;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test body; inside a helper function it would leave the helper and the test would carry on.
#define SKIP_UNLESS_ROOT()            \
    if (!tarnwick_testing::is_root()) \
    GTEST_SKIP() << "needs root for network namespaces"

// Empty when the task did not finish in time, which keeps a timeout apart from an error that the
// transport itself returned.
template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> task) {
    return tarnwick_testing::run_bounded(io, std::move(task));
}

// `bytes` is taken by value so that the coroutine frame owns the payload while the send is
// suspended; `from` is a reference and must outlive the task.
asio::awaitable<IoResult<std::size_t>> send_one(UdpTransport& from, Bytes bytes, SocketAddr to) {
    IoResult<std::size_t> sent = co_await from.send(bytes, to);
    co_return sent;
}

// The buffers, lengths and sources stay with the caller and are reached through references, so
// they must live until the task has finished.
asio::awaitable<IoResult<std::size_t>> recv_batch(UdpTransport& rx, std::vector<Buff>& buffs,
                                                  std::span<std::size_t> lens, std::vector<SocketAddr>& sources) {
    IoResult<std::size_t> got = co_await rx.recv_many(buffs, lens, sources);
    co_return got;
}

// Identifies the calling thread's network namespace by the inode behind its proc entry. It reads
// `thread-self`, not `self`, because threads of one process can be in different namespaces.
// Returns 0 when the lookup fails.
ino_t net_ns_inode() {
    struct stat st {};
    if (::stat("/proc/thread-self/ns/net", &st) != 0)
        return 0;
    return st.st_ino;
}

// Returns -1 on failure, a value that no expectation in the test below accepts.
int int_option(int fd, int option) {
    int value = -1;
    socklen_t len = sizeof(value);
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0)
        return -1;
    return value;
}

// Binds a transport from inside the namespace; `device` gives a link-local
// address its scope.
std::optional<UdpTransport> bind_in(const NetNs& ns, asio::io_context& io, std::string_view ip,
                                    const char* device = nullptr) {
    auto made = ns.run([&]() -> IoResult<UdpTransport> {
        asio::ip::address addr = asio::ip::make_address(ip);
        if (device != nullptr) {
            auto v6 = addr.to_v6();
            // Interface indexes are numbered per namespace, so the name has to be resolved here,
            // inside the callable, and not by the caller.
            v6.scope_id(::if_nametoindex(device));
            addr = v6;
        }
        return UdpTransport::create(io.get_executor(), {addr, 0});
    });
    if (!made) {
        ADD_FAILURE() << made.error();
        return std::nullopt;
    }
    if (!*made) {
        ADD_FAILURE() << "bind " << ip << ": " << made->error().message();
        return std::nullopt;
    }
    return std::move(**made);
}

TEST(UdpTransportNetns, MarkAndForcedBufferSizes) {
    SKIP_UNLESS_ROOT();
    auto ns = NetNs::create();
    ASSERT_TRUE(ns.has_value()) << ns.error();
    asio::io_context io;
    auto t = bind_in(*ns, io, "0.0.0.0");
    ASSERT_TRUE(t.has_value());
    const int fd = t->native_handle();

    EXPECT_EQ(int_option(fd, SO_MARK), 0);
    t->rebind_default();
    EXPECT_EQ(int_option(fd, SO_MARK), 38200);
    // 0x9538 is 9*4096 + 5*256 + 3*16 + 8 = 38200, which ties the constant to the mark read back
    // above.
    EXPECT_EQ(os::kDefaultInterfaceMark, 0x9538u);

    // The kernel reports twice the size it was asked for; the forced options lift
    // the host's cap (a few hundred KiB by default).
    EXPECT_EQ(int_option(fd, SO_RCVBUF), 2 * tarnwick_core::SOCKET_BUFF_SIZE);
    EXPECT_EQ(int_option(fd, SO_SNDBUF), 2 * tarnwick_core::SOCKET_BUFF_SIZE);
}

TEST(UdpTransportNetns, SourcesAcrossAVethLink) {
    SKIP_UNLESS_ROOT();
    auto left = NetNs::create();
    auto right = NetNs::create();
    ASSERT_TRUE(left && right);
    auto ends = left->link(*right, "198.18.0.1/15", "198.18.0.2/15");
    ASSERT_TRUE(ends.has_value()) << ends.error();
    // These names refer into `ends`, which therefore has to stay alive as long as they are used.
    const auto& [left_dev, right_dev] = *ends;
    // Fixed link-local addresses without duplicate detection are usable at once.
    ASSERT_EQ(left->exec({"ip", "-6", "addr", "add", "fe80::1/64", "dev", left_dev, "nodad"}).status, 0);
    ASSERT_EQ(right->exec({"ip", "-6", "addr", "add", "fe80::2/64", "dev", right_dev, "nodad"}).status, 0);

    struct Case {
        const char* from;
        const char* to;
        bool link_local;
    };
    for (const Case c : {Case{"198.18.0.1", "198.18.0.2", false}, Case{"fe80::1", "fe80::2", true}}) {
        SCOPED_TRACE(c.from);
        asio::io_context io;
        auto tx = bind_in(*left, io, c.from, c.link_local ? left_dev.c_str() : nullptr);
        // The receiver listens on the wildcard address, which needs no scope even for IPv6 and
        // accepts what arrives on the veth device.
        auto rx = bind_in(*right, io, c.link_local ? "::" : "0.0.0.0");
        ASSERT_TRUE(tx && rx);

        SocketAddr to(asio::ip::make_address(c.to), *rx->local_port());
        if (c.link_local) {
            auto v6 = to.address().to_v6();
            // A link-local destination needs the index of the outgoing interface, which is the
            // sender's own. `bind_in` resolved it for `tx`; the index of the peer device in the
            // other namespace may differ.
            v6.scope_id(tx->local_address().address().to_v6().scope_id());
            to.address(v6);
        }
        const Bytes hello{1, 2, 3, 4};
        auto sent = run(io, send_one(*tx, hello, to));
        ASSERT_TRUE(sent.has_value() && sent->has_value()) << (sent ? sent->error().message() : "timeout");

        std::vector<Buff> buffs;
        for (int i = 0; i < 4; ++i)
            buffs.push_back(Buff::with_capacity(tarnwick_protocol::kRecvBuffSize));
        std::vector<std::size_t> lens(4, 0);
        std::vector<SocketAddr> sources;
        auto got = run(io, recv_batch(*rx, buffs, lens, sources));
        ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? got->error().message() : "timeout");
        ASSERT_EQ(**got, 1u);
        ASSERT_EQ(sources.size(), 1u);
        // `to_string` appends the scope to a link-local address when its id is not 0, so a plain
        // `fe80::1` matches just without one.
        EXPECT_EQ(sources[0].address().to_string(), c.from);
        EXPECT_EQ(sources[0].port(), *tx->local_port());
        if (c.link_local) {
            // The kernel names the arrival interface for a link-local source; the
            // transport reports the address with flow information and scope id 0.
            const auto* raw = reinterpret_cast<const sockaddr_in6*>(sources[0].data());
            EXPECT_EQ(raw->sin6_flowinfo, 0u);
            EXPECT_EQ(raw->sin6_scope_id, 0u);
        }
    }
}

TEST(UdpTransportNetns, NoRouteFailsAtOnce) {
    SKIP_UNLESS_ROOT();
    auto ns = NetNs::create();  // only `lo`: nothing outside is routable
    ASSERT_TRUE(ns.has_value()) << ns.error();
    asio::io_context io;
    auto t = bind_in(*ns, io, "0.0.0.0");
    ASSERT_TRUE(t.has_value());
    auto sent = run(io, send_one(*t, Bytes{1}, SocketAddr(asio::ip::make_address("198.18.0.1"), 41641)));
    // The outer optional shows that the send came back in time; the inner result then has to hold
    // the error.
    ASSERT_TRUE(sent.has_value());
    ASSERT_FALSE(sent->has_value());
    EXPECT_EQ(sent->error(), std::error_code(ENETUNREACH, std::system_category()));
}

TEST(NetNsFixture, RemovesNamespaceAndLinksWhenDone) {
    SKIP_UNLESS_ROOT();
    // The names are copied out of the block because the namespaces are destroyed at its end, and
    // the check for leftovers comes after that.
    std::string a_name, b_name;
    {
        auto a = NetNs::create();
        auto b = NetNs::create();
        ASSERT_TRUE(a && b);
        a_name = a->name();
        b_name = b->name();
        EXPECT_NE(a_name, b_name);
        ASSERT_TRUE(a->link(*b, "198.18.1.1/15", "198.18.1.2/15").has_value());
        EXPECT_EQ(a->exec({"ip", "link", "show", "veth0"}).status, 0);
        // The callable runs inside the namespace; the caller's thread stays where it was.
        const ino_t outside = net_ns_inode();
        // The pair carries two facts out of the namespace: its inode, which must differ from the
        // caller's, and the index of `veth0`, which is nonzero when the name is known there.
        auto inside = a->run([] { return std::pair{net_ns_inode(), ::if_nametoindex("veth0")}; });
        ASSERT_TRUE(inside.has_value()) << inside.error();
        EXPECT_NE(inside->first, outside);
        EXPECT_NE(inside->second, 0u);
        EXPECT_EQ(net_ns_inode(), outside);
    }
    // Named namespaces appear as entries under `/run/netns`, so a missing entry shows that the
    // name was removed.
    for (const auto& name : {a_name, b_name}) {
        EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name)) << name;
    }
}

}  // namespace
