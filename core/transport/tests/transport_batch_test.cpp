// Batched sending and split receiving of the UDP transport on loopback: the same
// datagrams in the same order as single sends, with and without segmentation
// and receive offload; the fallback when the kernel refuses segmentation.

#include <cerrno>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
