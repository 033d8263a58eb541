// Transport behaviour on loopback, for the UDP socket and for the in-memory hub:
// batching, cut datagrams, waiting, errors as values; and the TARNWICK_PORT rules.

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tarnwick_core/transport.hpp"
#include "tarnwick_core/transport/memory.hpp"
#include "tarnwick_core/transport/udp.hpp"
#include "tarnwick_testing/run.hpp"

namespace {

namespace asio = boost::asio;
using tarnwick_core::IoResult;
using tarnwick_core::MemoryHub;
using tarnwick_core::MemoryTransport;
using tarnwick_core::SocketAddr;
using tarnwick_core::UdpTransport;
using tarnwick_protocol::Buff;
using Bytes = std::vector<std::uint8_t>;

// Marks a length slot that the transport has not written. It is 57005 in decimal, far above the
// longest datagram sent here (3000 bytes), so it cannot be mistaken for a real length.
constexpr std::size_t kUntouched = 0xdead;
constexpr auto kLimit = std::chrono::seconds(5);

// Runs the task on `io` for at most `kLimit`. An empty result means that time ran out, so a
// hanging receive becomes a failed assertion and not a stuck test.
template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> task) {
    return tarnwick_testing::run_bounded(io, std::move(task), kLimit);
}

// Byte i is seed + 7*i modulo 256, so `pattern(3, 1)` is 1, 8, 15. As 7 is odd, the values repeat
// only after 256 bytes, and a datagram shifted by a few bytes or mixed up with one of another seed
// does not compare equal.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

Bytes contents(const Buff& b) {
    return {b.bytes().begin(), b.bytes().end()};
}

// The buffers have room for `size` bytes but start with length 0, which is how a test can tell
// later that a slot was not used.
std::vector<Buff> recv_buffs(std::size_t count, std::size_t size = tarnwick_protocol::kRecvBuffSize) {
    std::vector<Buff> v;
    for (std::size_t i = 0; i < count; ++i)
        v.push_back(Buff::with_capacity(size));
    return v;
}

// The payload is taken by value so that the coroutine frame keeps it alive while the send is
// suspended.
template <class T>
asio::awaitable<IoResult<std::size_t>> send_one(T& from, Bytes bytes, SocketAddr to) {
    IoResult<std::size_t> sent = co_await from.send(bytes, to);
    co_return sent;
}

// Sends each payload from the sender with the same index, then takes one batch.
template <class T>
asio::awaitable<IoResult<std::size_t>> send_all_then_recv(std::vector<T*> senders, std::vector<Bytes> payloads, T& rx,
                                                          std::vector<Buff>& buffs, std::span<std::size_t> lens,
                                                          std::vector<SocketAddr>& sources) {
    // Each send is awaited before the next one starts, so the datagrams reach the receiver's queue
    // in the order of `payloads`. There must be at least as many senders as payloads.
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        IoResult<std::size_t> sent = co_await senders[i]->send(payloads[i], rx.local_address());
        // A short send counts as a failure too; otherwise the test would go on to compare a
        // datagram that was never sent in full.
        if (!sent || *sent != payloads[i].size())
            co_return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    // One call with no loop around it: the tests expect a single batch to hold everything that is
    // already queued.
    IoResult<std::size_t> got = co_await rx.recv_many(buffs, lens, sources);
    co_return got;
}

template <class T>
asio::awaitable<IoResult<std::size_t>> recv_batch(T& rx, std::vector<Buff>& buffs, std::span<std::size_t> lens,
                                                  std::vector<SocketAddr>& sources) {
    IoResult<std::size_t> got = co_await rx.recv_many(buffs, lens, sources);
    co_return got;
}

// Adapter that gives the typed tests one way to create either transport: a `Transport` type and a
// `bind` that returns errors as values. This one opens real sockets on the executor it keeps.
struct UdpKind {
    using Transport = UdpTransport;
    explicit UdpKind(asio::any_io_executor ex) : executor(std::move(ex)) {}
    IoResult<UdpTransport> bind(const SocketAddr& addr) { return UdpTransport::create(executor, addr); }
    asio::any_io_executor executor;
};

// In-memory counterpart of the adapter above. The hub is a member, so transports bound through the
// same object share one hub and can reach each other.
struct MemoryKind {
    using Transport = MemoryTransport;
    explicit MemoryKind(asio::any_io_executor ex) : hub(std::move(ex)) {}
    IoResult<MemoryTransport> bind(const SocketAddr& addr) { return hub.bind(addr); }
    MemoryHub hub;
};

template <class Kind>
class TransportTest : public ::testing::Test {
protected:
    using T = typename Kind::Transport;

    // Port 0 gives each transport its own free port, so a test can hold several at once. Failure
    // is thrown because gtest's ASSERT macros cannot be used in a function that returns a value;
    // gtest reports the exception as a test failure.
    T loopback() {
        IoResult<T> t = kind.bind({asio::ip::address_v4::loopback(), 0});
        if (!t)
            throw std::system_error(t.error(), "bind 127.0.0.1:0");
        return *std::move(t);
    }

    // Must stay declared before `kind`, which takes its executor during construction and, by the
    // reverse order of destruction, is gone before the context is.
    asio::io_context io;
    Kind kind{io.get_executor()};
};

using Kinds = ::testing::Types<UdpKind, MemoryKind>;
// Instantiates each TYPED_TEST below once for real sockets and once for the hub. Inside them,
// fixture members need `this->` because the base class depends on the type parameter.
TYPED_TEST_SUITE(TransportTest, Kinds);

TYPED_TEST(TransportTest, QueuedDatagramsFillTheFirstSlotsInOrder) {
    auto rx = this->loopback();
    auto a = this->loopback();
    auto b = this->loopback();
    // The two senders alternate unevenly (a, b, a, a, b), so a source stored in the wrong slot
    // shows up.
    std::vector<typename TestFixture::T*> senders{&a, &b, &a, &a, &b};
    // The lengths differ as well: 1, 301, 601, 901 and 1201 bytes.
    std::vector<Bytes> payloads;
    for (std::size_t i = 0; i < 5; ++i)
        payloads.push_back(pattern(1 + i * 300, static_cast<std::uint8_t>(i)));

    auto buffs = recv_buffs(tarnwick_core::kRecvBatch);
    std::array<std::size_t, tarnwick_core::kRecvBatch> lens;
    lens.fill(kUntouched);
    std::vector<SocketAddr> sources;

    auto got = run(this->io, send_all_then_recv(senders, payloads, rx, buffs, lens, sources));
    ASSERT_TRUE(got.has_value()) << "no result in time";
    ASSERT_TRUE(got->has_value()) << got->error().message();
    ASSERT_EQ(**got, 5u);
    ASSERT_EQ(sources.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lens[i], payloads[i].size());
        EXPECT_EQ(contents(buffs[i]), payloads[i]);
        EXPECT_EQ(sources[i], senders[i]->local_address());
    }
    // The batch offers more slots than there are datagrams; those past the fifth must keep the
    // marker length and an empty buffer.
    for (std::size_t i = 5; i < lens.size(); ++i) {
        EXPECT_EQ(lens[i], kUntouched) << i;
        EXPECT_EQ(buffs[i].len(), 0u) << i;
    }
}

TYPED_TEST(TransportTest, LongDatagramArrivesCutWithoutError) {
    auto rx = this->loopback();
    auto tx = this->loopback();
    // Longer than one receive buffer, so the tail cannot fit.
    const Bytes big = pattern(3000, 1);
    const Bytes small = pattern(10, 2);

    auto buffs = recv_buffs(2);
    std::array<std::size_t, 2> lens{kUntouched, kUntouched};
    std::vector<SocketAddr> sources;
    std::vector<typename TestFixture::T*> senders{&tx, &tx};

    auto got = run(this->io, send_all_then_recv(senders, {big, small}, rx, buffs, lens, sources));
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << got->error().message();
    // The cut must not swallow or shift the datagram behind it.
    ASSERT_EQ(**got, 2u);
    // The reported length is what was kept, not the 3000 bytes that were sent.
    EXPECT_EQ(lens[0], tarnwick_protocol::kRecvBuffSize);
    EXPECT_EQ(contents(buffs[0]), Bytes(big.begin(), big.begin() + tarnwick_protocol::kRecvBuffSize));
    EXPECT_EQ(lens[1], small.size());
    EXPECT_EQ(contents(buffs[1]), small);
}

TYPED_TEST(TransportTest, ReceiveWaitsForTheFirstDatagram) {
    auto rx = this->loopback();
    auto tx = this->loopback();
    auto buffs = recv_buffs(tarnwick_core::kRecvBatch);
    std::array<std::size_t, tarnwick_core::kRecvBatch> lens;
    lens.fill(kUntouched);
    std::vector<SocketAddr> sources;

    std::optional<IoResult<std::size_t>> received;
    // The receive is spawned and not run to completion, because the test has to act while it is
    // suspended. The coroutine and its handler refer to locals of this test, which must outlive
    // them.
    asio::co_spawn(this->io, recv_batch(rx, buffs, lens, sources), [&](std::exception_ptr e, IoResult<std::size_t> r) {
        if (e)
            std::rethrow_exception(e);
        received = r;
    });
    this->io.poll();  // the receive runs until it has to wait
    ASSERT_FALSE(received.has_value()) << "returned with nothing queued";

    const Bytes hello = pattern(5, 9);
    // This drives the same context as the pending receive, which may therefore finish in here
    // already. That is why the loop below tests `received` before it runs anything more.
    auto sent = run(this->io, send_one(tx, hello, rx.local_address()));
    ASSERT_TRUE(sent.has_value() && sent->has_value());
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!received && std::chrono::steady_clock::now() < deadline)
        this->io.run_one_until(deadline);

    ASSERT_TRUE(received.has_value()) << "did not wake up";
    ASSERT_TRUE(received->has_value()) << received->error().message();
    EXPECT_EQ(**received, 1u);
    EXPECT_EQ(contents(buffs[0]), hello);
    EXPECT_EQ(lens[0], hello.size());
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0], tx.local_address());
}

TEST(UdpTransport, ReportsTheBoundPortAndBindFailures) {
    asio::io_context io;
    auto any_port = UdpTransport::create(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(any_port.has_value()) << any_port.error().message();
    const auto port = any_port->local_port();
    ASSERT_TRUE(port.has_value());
    EXPECT_NE(*port, 0);
    // The two ways of asking must agree on the port the kernel chose, although 0 was requested.
    EXPECT_EQ(*port, any_port->local_address().port());

    // The port is held: a second bind fails and says why.
    auto clash = UdpTransport::create(io.get_executor(), {asio::ip::address_v4::loopback(), *port});
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error(), std::error_code(EADDRINUSE, std::system_category()));

    // Once every copy is gone the socket is closed and the port is free again.
    any_port = std::unexpected(std::error_code());
    auto fixed = UdpTransport::create(io.get_executor(), {asio::ip::address_v4::loopback(), *port});
    ASSERT_TRUE(fixed.has_value()) << fixed.error().message();
    EXPECT_EQ(fixed->local_port(), port);
}

TEST(UdpTransport, SendErrorComesBackAsValue) {
    asio::io_context io;
    auto tx = UdpTransport::create(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(tx.has_value());
    // An IPv6 destination on the IPv4 socket fails in the kernel before anything is sent.
    auto sent = run(io, send_one(*tx, pattern(8, 0), SocketAddr(asio::ip::address_v6::loopback(), 9)));
    // The task itself completes normally: the outer optional is set and no exception is thrown,
    // while the error sits in the inner result.
    ASSERT_TRUE(sent.has_value());
    ASSERT_FALSE(sent->has_value());
    EXPECT_EQ(sent->error(), std::error_code(EAFNOSUPPORT, std::system_category()));
}

// How full the receive queue is follows what waits in it; the in-memory
// transport cannot tell.
TEST(UdpTransport, ReportsHowFullItsReceiveQueueIs) {
    asio::io_context io;
    const SocketAddr any(asio::ip::address_v4::loopback(), 0);
    auto rx = UdpTransport::create(io.get_executor(), any, {.receive_offload = false});
    auto tx = UdpTransport::create(io.get_executor(), any);
    ASSERT_TRUE(rx.has_value() && tx.has_value());
    EXPECT_EQ(rx->receive_queue_fill(), 0.0);

    constexpr std::size_t kDatagrams = 8;
    for (std::size_t i = 0; i < kDatagrams; ++i)
        ASSERT_TRUE(run(io, send_one(*tx, pattern(1000, static_cast<std::uint8_t>(i)), rx->local_address())));
    const std::optional<double> waiting = rx->receive_queue_fill();
    ASSERT_TRUE(waiting.has_value());
    // Bounds are checked and not an exact share, because the kernel charges a datagram for more
    // than its payload and the amount depends on the system.
    EXPECT_GT(*waiting, 0.0);
    EXPECT_LT(*waiting, 1.0);

    std::size_t taken = 0;
    // One read may return fewer than the eight datagrams, so the counts are added up. The limit on
    // rounds ends the loop even if reads keep returning nothing.
    for (int round = 0; round < 100 && taken < kDatagrams; ++round) {
        std::vector<Buff> buffs = recv_buffs(kDatagrams);
        std::array<std::size_t, kDatagrams> lens{};
        std::vector<SocketAddr> sources;
        auto got = run(io, recv_batch(*rx, buffs, lens, sources));
        ASSERT_TRUE(got && *got);
        taken += **got;
    }
    EXPECT_EQ(taken, kDatagrams);
    EXPECT_EQ(rx->receive_queue_fill(), 0.0);

    MemoryHub hub(io.get_executor());
    auto memory = hub.bind(any);
    ASSERT_TRUE(memory.has_value());
    // An empty optional means unknown, which is different from the 0.0 of an empty queue.
    EXPECT_EQ(memory->receive_queue_fill(), std::nullopt);
}

TEST(MemoryHub, RoutesByAddressAndDropsLikeUdp) {
    asio::io_context io;
    // A queue of two makes the overflow further down easy to reach: the third datagram waiting at
    // one address is already too many.
    MemoryHub hub(io.get_executor(), /*queue=*/2);
    const auto addr = [](const char* ip, std::uint16_t port) {
        return SocketAddr(asio::ip::make_address(ip), port);
    };

    auto wildcard = hub.bind(addr("0.0.0.0", 41641));
    auto exact = hub.bind(addr("198.18.0.1", 41641));
    auto tx = hub.bind(addr("198.18.0.2", 0));
    ASSERT_TRUE(wildcard && exact && tx);
    // A request for port 0 is answered from the dynamic range, which starts at 49152.
    EXPECT_GE(*tx->local_port(), 49152);
    EXPECT_EQ(hub.bind(addr("198.18.0.1", 41641)).error(), std::make_error_code(std::errc::address_in_use));

    const Bytes x = pattern(4, 1);
    // The first destination matches both bindings by port and must go to the exact one, the second
    // has no exact binding and falls to the wildcard, and the third matches neither address nor
    // port.
    for (const auto& to : {addr("198.18.0.1", 41641), addr("198.18.0.7", 41641), addr("198.18.0.9", 9)}) {
        auto sent = run(io, send_one(*tx, x, to));
        ASSERT_TRUE(sent && *sent);
        EXPECT_EQ(**sent, x.size());  // an unknown address drops silently, as UDP does
    }
    // A full queue drops the newest datagrams.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(run(io, send_one(*tx, pattern(1, static_cast<std::uint8_t>(i)), addr("198.18.0.1", 41641))));

    for (auto* rx : {&*exact, &*wildcard}) {
        auto buffs = recv_buffs(4);
        std::array<std::size_t, 4> lens{};
        std::vector<SocketAddr> sources;
        auto got = run(io, recv_batch(*rx, buffs, lens, sources));
        ASSERT_TRUE(got && *got);
        // The exact address was sent four datagrams, `x` and then three of one byte; with room for
        // two it keeps `x` and the first of the three. The wildcard received just the copy of `x`
        // sent to 198.18.0.7.
        EXPECT_EQ(**got, rx == &*exact ? 2u : 1u);
        EXPECT_EQ(sources[0], tx->local_address());
    }

    // Releasing the last copy frees the address.
    exact = std::unexpected(std::error_code());
    // The bind that failed with `address_in_use` above now succeeds for the same address.
    EXPECT_TRUE(hub.bind(addr("198.18.0.1", 41641)).has_value());
}

TEST(PortFromEnv, ParsesTheUdpPort) {
    struct Case {
        // An unset variable is `nullopt` and differs from one set to an empty string, though both
        // give 0.
        std::optional<std::string_view> value;
        std::uint16_t port;
    };
    // One leading plus and leading zeros are accepted; signs alone, spaces, other characters and
    // values above 65535 give 0, even when the number would not fit in 64 bits. In the last case
    // the literal is split because `\0641` would be read as the octal escape `\064` followed by 1,
    // and the length of 6 is passed so that the view does not stop at the zero byte.
    const Case cases[] = {
        {std::nullopt, 0},
        {"", 0},
        {"41641", 41641},
        {"+41641", 41641},
        {"0", 0},
        {"65535", 65535},
        {"065535", 65535},
        {"65536", 0},
        {"-1", 0},
        {"-0", 0},
        {"+", 0},
        {"++1", 0},
        {"abc", 0},
        {"12ab", 0},
        {" 41641", 0},
        {"41641 ", 0},
        {"4164.1", 0},
        {"0x10", 0},
        {"99999999999999999999", 0},
        {std::string_view("41\0"
                          "641",
                          6),
         0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tarnwick_core::port_from_env(c.value), c.port) << (c.value ? std::string(*c.value) : "<unset>");
    }
}

TEST(PortFromEnv, ReadsTheEnvironment) {
    // The last argument makes `setenv` replace a value that the test was started with, so the
    // outcome does not depend on the caller's environment.
    ASSERT_EQ(::setenv(tarnwick_core::kPortEnvVar, "+5000", 1), 0);
    EXPECT_EQ(tarnwick_core::port_from_env(), 5000);
    // The environment belongs to the whole process, so removing the variable also keeps it from
    // reaching tests that run later.
    ASSERT_EQ(::unsetenv(tarnwick_core::kPortEnvVar), 0);
    EXPECT_EQ(tarnwick_core::port_from_env(), 0);
}

}  // namespace
