// Batched UDP across a veth pair between two namespaces: segmented and plain
// batches arrive as single sends do, and a receiver with UDP_GRO splits the
// coalesced messages back into exactly the datagrams sent.

#include <gtest/gtest.h>

#include "os/udp_batch.hpp"
#include "os/udp_receive.hpp"
#include "tarnwick_testing/netns.hpp"
#include "udp_fixture.hpp"

namespace {

using namespace udp_fixture;
using tarnwick_testing::NetNs;

// On failure the caller gets a Socket that was never filled in, so it has to check the descriptor
// or the port before use.
Socket socket_in(const NetNs& ns, const char* ip) {
    // The namespace's thread hands back the descriptor; the socket stays in
    // the namespace it was made in.
    auto made = ns.run([ip] {
        Socket s = bound_socket(ip);
        const std::pair<int, sockaddr_in> out{s.fd, s.addr};
        // The descriptor leaves through `out`, so the local Socket gives it up here and the one
        // returned below takes it over.
        s.fd = -1;
        return out;
    });
    Socket s;
    if (made) {
        s.fd = made->first;
        s.addr = made->second;
    }
    return s;
}

// The same datagrams cross the link three times, as single sends, as a segmented batch and as a
// plain batch, and each pass must match expected_for for both receivers.
TEST(UdpBatchNetns, SplitAcrossVethGivesTheSentDatagrams) {
    if (!tarnwick_testing::is_root())
        GTEST_SKIP() << "needs root";
    auto left = NetNs::create();
    auto right = NetNs::create();
    ASSERT_TRUE(left && right);
    ASSERT_TRUE(left->link(*right, "198.18.0.1/15", "198.18.0.2/15"));

    Socket sender = socket_in(*left, "198.18.0.1");
    Socket a = socket_in(*right, "198.18.0.2");
    Socket b = socket_in(*right, "198.18.0.2");
    ASSERT_TRUE(sender.fd >= 0 && a.addr.sin_port != 0 && b.addr.sin_port != 0);
    ASSERT_TRUE(os::enable_receive_offload(os::syscalls(), a.fd));
    ASSERT_TRUE(os::enable_receive_offload(os::syscalls(), b.fd));
    // The order matters: the first number of each run below is an index into this list.
    const std::vector<const Socket*> receivers{&a, &b};

    // Interleaved runs for two receivers, each datagram within the link's MTU.
    const Planned p = plan({{0, 6, 1400, 1400},
                            {0, 5, 1000, 300},
                            {1, 3, 1400, 200},
                            {0, 4, 500, 500},
                            {1, 1, 80, 80},
                            {0, 70, 1000, 999},
                            {1, 2, 1200, 1300}});
    const auto datagrams = out_datagrams(p, receivers);
    os::UdpBatchReceiver receiver(8);
    // The marker is sent after the datagrams under test and from the same socket, so it queues
    // behind them.
    auto drain = [&](int k) {
        send_marker(sender.fd, *receivers[k]);
        return drain_split(receivers[k]->fd, receiver);
    };

    // Single sends come first to show that the link and the splitting work before the batch sender
    // is involved.
    for (const auto& d : datagrams)
        ASSERT_EQ(::sendto(sender.fd, d.bytes.data(), d.bytes.size(), 0, d.dst, d.dst_len),
                  static_cast<ssize_t>(d.bytes.size()));
    for (int k : {0, 1}) {
        const auto got = drain(k);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->datagrams, expected_for(p, k)) << "single sends, receiver " << k;
    }

    for (const bool offload : {true, false}) {
        SCOPED_TRACE(offload ? "segmented" : "plain");
        // If the kernel lacks segmentation, the state starts disabled and the next assertion
        // fails, so the segmented pass can't quietly run as a plain one.
        os::SegmentOffload state(offload && os::segmentation_supported(os::syscalls(), sender.fd));
        ASSERT_EQ(state.enabled(), offload);
        os::UdpBatchSender batch(state);
        const os::BatchSendResult r = batch.send(sender.fd, datagrams);
        EXPECT_EQ(r.sent, datagrams.size());
        EXPECT_EQ(r.err, 0);
        // One call suffices only while all 91 datagrams fit in kMaxBatchDatagrams, because the
        // plain pass needs a message for each.
        EXPECT_EQ(r.calls, 1u);
        // A refused segmented send is repeated as plain messages and still delivers everything, so
        // the state has to be checked as well as the datagrams.
        EXPECT_TRUE(state.enabled() == offload) << "the veth pair refused segmentation";
        for (int k : {0, 1}) {
            const auto got = drain(k);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->datagrams, expected_for(p, k)) << "receiver " << k;
            EXPECT_EQ(got->truncated, 0u);
            // Only the segmented pass must coalesce. Receiver 0 is the one checked, as it gets the
            // longest runs.
            if (offload && k == 0) {
                EXPECT_GT(got->coalesced, 0u) << "the receiving side did not coalesce";
            }
        }
    }
}

}  // namespace
