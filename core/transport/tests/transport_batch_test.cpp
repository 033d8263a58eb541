// Batched sending and split receiving of the UDP transport on loopback: the same
// datagrams in the same order as single sends, with and without segmentation
// and receive offload; the fallback when the kernel refuses segmentation.

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "batch_exchange.hpp"
#include "os/fake_syscalls.hpp"
#include "tarnwick_testing/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace batch_exchange;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

UdpTransport bind(asio::io_context& io, const UdpTransport::Options& options = {}) {
    auto t = UdpTransport::create(io.get_executor(), SocketAddr(kLoopback, 0), options);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
}

// Sends the interleaved plan from a fresh socket to two fresh receivers and
// checks what each reads.
void exchange(const UdpTransport::Options& send_options, const UdpTransport::Options& receive_options, bool batched) {
    asio::io_context io;
    UdpTransport tx = bind(io, send_options);
    std::vector<UdpTransport> rx{bind(io, receive_options), bind(io, receive_options)};
    const auto plan = interleaved_plan();
    const std::vector<SocketAddr> to{rx[0].local_address(), rx[1].local_address()};

    auto sent = tarnwick_testing::run_bounded(io, send_plan(tx, plan, to, batched));
    ASSERT_TRUE(sent.has_value());
    ASSERT_EQ(*sent, plan.size());
    for (std::size_t r = 0; r < rx.size(); ++r) {
        SCOPED_TRACE(r);
        const auto want = expected_at(plan, r);
        auto got = tarnwick_testing::run_bounded(io, receive(rx[r], want.size()));
        ASSERT_TRUE(got.has_value()) << "timed out";
        EXPECT_EQ(*got, want);
    }
}

TEST(UdpTransportBatch, SendManyDeliversWhatSingleSendsDeliver) {
    for (const SendCase& c : kSendCases) {
        SCOPED_TRACE(c.name);
        exchange({.send_offload = c.send_offload, .receive_offload = false},
                 {.send_offload = false, .receive_offload = c.receive_offload}, c.batched);
    }
}

TEST(UdpTransportBatch, OffloadIsOnWhereTheKernelHasIt) {
    asio::io_context io;
    UdpTransport on = bind(io);
    EXPECT_TRUE(on.send_offload());
    EXPECT_TRUE(on.receive_offload());
    UdpTransport off = bind(io, {.send_offload = false, .receive_offload = false});
    EXPECT_FALSE(off.send_offload());
    EXPECT_FALSE(off.receive_offload());
}

TEST(UdpTransportBatch, FallsBackToSendmmsgWhenSegmentationIsRefused) {
    struct Case {
        const char* name;
        os::Call call;
        os::SysResult result;
    };
    const Case cases[] = {
        // The kernel turns the segmented message down at run time.
        {"EIO at send", os::Call::Sendmsg, {-1, EIO}},
        {"EINVAL at send", os::Call::Sendmsg, {-1, EINVAL}},
        // An old kernel does not know the option at all.
        {"unknown option", os::Call::Getsockopt, {-1, ENOPROTOOPT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os::FakeSyscalls sys;
        sys.script(c.call, c.result);
        asio::io_context io;
        UdpTransport tx = bind(io, {.send_offload = true, .receive_offload = false, .syscalls = &sys});
        UdpTransport rx = bind(io, {.send_offload = false, .receive_offload = false});

        // One run of equal datagrams with a shorter last one: a single segmented message.
        std::vector<Planned> plan;
        for (std::uint8_t i = 0; i < 16; ++i)
            plan.push_back({0, Bytes(i == 15 ? 300 : 1000, i)});
        auto sent = tarnwick_testing::run_bounded(io, send_plan(tx, plan, {rx.local_address()}, true));
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ(*sent, plan.size());
        EXPECT_FALSE(tx.send_offload());
        EXPECT_GE(sys.count(os::Call::Sendmmsg), 1u);
        auto got = tarnwick_testing::run_bounded(io, receive(rx, plan.size()));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, expected_at(plan, 0));
    }
}

TEST(UdpTransportBatch, SplitReceiveCutsADatagramLongerThanItsBuffer) {
    asio::io_context io;
    UdpTransport tx = bind(io, {.send_offload = false, .receive_offload = false});
    UdpTransport rx = bind(io);
    ASSERT_TRUE(rx.receive_offload());
    std::vector<Planned> plan{{0, Bytes(3000, 7)}, {0, Bytes(10, 8)}};
    auto sent = tarnwick_testing::run_bounded(io, send_plan(tx, plan, {rx.local_address()}, true));
    ASSERT_TRUE(sent.has_value());
    auto got = tarnwick_testing::run_bounded(io, receive(rx, 2));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0], Bytes(tarnwick_protocol::kRecvBuffSize, 7));
    EXPECT_EQ((*got)[1], Bytes(10, 8));
}

// A read that empties the socket's queue is followed by a wait, not by a read
// that finds nothing; a datagram that comes while the receive waits, or that
// was queued before it started, is taken by one read.
TEST(UdpTransportBatch, SplitReceiveWaitsAfterAReadThatEmptiedTheQueue) {
    struct Step {
        const char* name;
        std::size_t datagrams;
        bool sent_while_waiting;  // else queued before the receive starts
        std::size_t reads;        // recvmmsg calls of the receive
    };
    const Step steps[] = {
        {"queued before the first receive", 1, false, 1},
        {"sent while the receive waits", 1, true, 1},
        {"a full read, then one that empties the queue", 40, false, 2},
        {"sent while waiting after that", 3, true, 1},
    };
    os::FakeSyscalls sys;
    asio::io_context io;
    UdpTransport tx = bind(io, {.send_offload = false, .receive_offload = false});
    UdpTransport rx = bind(io, {.send_offload = false, .receive_offload = true, .syscalls = &sys});
    ASSERT_TRUE(rx.receive_offload());
    std::uint8_t seed = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        std::vector<Planned> plan;
        for (std::size_t i = 0; i < step.datagrams; ++i)
            plan.push_back({0, Bytes(100, ++seed)});
        const std::size_t before = sys.count(os::Call::Recvmmsg);
        if (!step.sent_while_waiting) {
            ASSERT_EQ(tarnwick_testing::run_bounded(io, send_plan(tx, plan, {rx.local_address()}, false)), plan.size());
        }
        std::optional<std::vector<Bytes>> got;
        asio::co_spawn(io, receive(rx, plan.size()), [&got](std::exception_ptr, std::vector<Bytes> v) {
            got = std::move(v);
        });
        io.restart();
        io.poll();  // the receive runs until it has what it needs or waits
        if (step.sent_while_waiting) {
            ASSERT_EQ(tarnwick_testing::run_bounded(io, send_plan(tx, plan, {rx.local_address()}, false)), plan.size());
        }
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!got && io.run_one_until(deadline) > 0) {
        }
        ASSERT_TRUE(got.has_value()) << "timed out";
        EXPECT_EQ(*got, expected_at(plan, 0));
        EXPECT_EQ(sys.count(os::Call::Recvmmsg) - before, step.reads);
    }
}

}  // namespace
