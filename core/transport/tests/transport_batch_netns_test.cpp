// Batched sending and split receiving across a veth pair between two namespaces
// (root): the datagrams that single sends deliver, in the same order, with and
// without segmentation and receive offload.

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "batch_exchange.hpp"
#include "tarnwick_testing/netns.hpp"
#include "tarnwick_testing/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace batch_exchange;
using tarnwick_testing::NetNs;

// A socket belongs to the network namespace of the thread that creates it and stays there, so just
// the creation runs inside `ns`; sending and receiving work later from the caller's own thread.
// Port 0 lets the kernel pick a free port. A failure is recorded against the running test and
// comes back as an empty optional, which the caller must check.
std::optional<UdpTransport> bind_in(const NetNs& ns, asio::io_context& io, const char* ip,
                                    const UdpTransport::Options& options) {
    auto made = ns.run([&] {
        return UdpTransport::create(io.get_executor(), {asio::ip::make_address(ip), 0}, options);
    });
    // Entering the namespace and binding can fail separately, so the outer result is tested before
    // the inner one is looked at.
    if (!made || !*made) {
        ADD_FAILURE() << "bind " << ip;
        return std::nullopt;
    }
    return std::move(**made);
}

TEST(UdpTransportBatchNetns, SendManyAcrossAVethPairDeliversWhatSingleSendsDeliver) {
    if (!tarnwick_testing::is_root())
        GTEST_SKIP() << "needs root for network namespaces";
    auto left = NetNs::create();
    auto right = NetNs::create();
    ASSERT_TRUE(left && right);
    ASSERT_TRUE(left->link(*right, "198.18.0.1/15", "198.18.0.2/15").has_value());

    for (const SendCase& c : kSendCases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto tx = bind_in(*left, io, "198.18.0.1", {.send_offload = c.send_offload, .receive_offload = false});
        auto rx0 = bind_in(*right, io, "198.18.0.2", {.send_offload = false, .receive_offload = c.receive_offload});
        auto rx1 = bind_in(*right, io, "198.18.0.2", {.send_offload = false, .receive_offload = c.receive_offload});
        ASSERT_TRUE(tx && rx0 && rx1);
        // Without these checks an offload case could run with the option silently off and still
        // deliver the right datagrams.
        EXPECT_EQ(tx->send_offload(), c.send_offload);
        EXPECT_EQ(rx0->receive_offload(), c.receive_offload);

        const auto plan = interleaved_plan();
        // Both receivers share one address and differ in port; their position here is the receiver
        // index passed to `expected_at` below.
        const std::vector<SocketAddr> to{rx0->local_address(), rx1->local_address()};
        auto sent = tarnwick_testing::run_bounded(io, send_plan(*tx, plan, to, c.batched));
        ASSERT_TRUE(sent.has_value());
        ASSERT_EQ(*sent, plan.size());
        UdpTransport* rx[] = {&*rx0, &*rx1};
        for (std::size_t r = 0; r < 2; ++r) {
            SCOPED_TRACE(r);
            const auto want = expected_at(plan, r);
            auto got = tarnwick_testing::run_bounded(io, receive(*rx[r], want.size()));
            ASSERT_TRUE(got.has_value()) << "timed out";
            EXPECT_EQ(*got, want);
        }
    }
}

}  // namespace
