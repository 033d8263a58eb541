// Batched UDP send and offloaded receive over loopback.

#include "os/udp_batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "os/fake_syscalls.hpp"
#include "os/udp_receive.hpp"
#include "udp_fixture.hpp"

namespace {

using namespace udp_fixture;

// Interleaved runs for two receivers: equal sizes with a shorter last one, a
// run longer than one segmented message may carry, a one-datagram run and an
// empty datagram.
std::vector<RunSpec> mixed_runs() {
    // 92 datagrams in all, 85 for receiver 0 and 7 for receiver 1. The last run grows from 1200 to
    // 1300 bytes, so its two datagrams can't share a segmented message: a later segment may be
    // shorter than the first but not longer. The 1000-byte run directly after the 1400-byte one
    // lets a datagram of the next run serve as the shorter last segment.
    return {
        {0, 6, 1400, 1400}, {0, 5, 1000, 300},  {1, 3, 1400, 200}, {0, 4, 500, 500},
        {1, 1, 80, 80},     {0, 70, 1000, 999}, {1, 1, 0, 0},      {1, 2, 1200, 1300},
    };
}

// `receivers` holds the addresses of `a` and `b`, so it is declared after them, and a copy of this
// struct would still point at the sockets of the original.
struct Loopback {
    Socket sender = bound_socket("127.0.0.1");
    Socket a = bound_socket("127.0.0.1");
    Socket b = bound_socket("127.0.0.1");
    std::vector<const Socket*> receivers{&a, &b};

    // Call this only after the sends under test: the marker must be the last thing queued on `r`.
    std::optional<std::vector<Bytes>> drain(const Socket& r) {
        send_marker(sender.fd, r);
        return drain_plain(r.fd);
    }
};

// The rows cover each branch of the constructor and the clamping of the last segment in
// operator[].
TEST(GroSegments, SplitsIntoOriginalDatagrams) {
    struct Case {
        const char* label;
        std::size_t len, seg;
        bool truncated;
        std::vector<os::Segment> want;
    };
    // The two 3000-byte rows differ only in `truncated`: uncut, the last 200 bytes are a datagram
    // of their own; cut, they are dropped as a fragment.
    const Case cases[] = {
        {"single datagram", 1400, 0, false, {{0, 1400}}},
        {"empty datagram", 0, 0, false, {{0, 0}}},
        {"equal segments", 4200, 1400, false, {{0, 1400}, {1400, 1400}, {2800, 1400}}},
        {"shorter last", 3000, 1400, false, {{0, 1400}, {1400, 1400}, {2800, 200}}},
        {"segment size above length", 900, 1400, false, {{0, 900}}},
        {"cut single datagram", 2000, 0, true, {}},
        {"cut coalesced keeps whole ones", 3000, 1400, true, {{0, 1400}, {1400, 1400}}},
        {"cut inside first segment", 1000, 1400, true, {}},
    };
    for (const Case& c : cases) {
        const os::GroSegments segs(c.len, c.seg, c.truncated);
        std::vector<os::Segment> got(segs.begin(), segs.end());
        EXPECT_EQ(got, c.want) << c.label;
    }
}

TEST(SameDestination, ComparesAddressAndPort) {
    sockaddr_in x{};
    x.sin_family = AF_INET;
    x.sin_port = htons(1000);
    x.sin_addr.s_addr = htonl(0x7f000001);
    sockaddr_in y = x;
    std::memset(y.sin_zero, 0xff, sizeof y.sin_zero);  // padding does not count
    sockaddr_in other_port = x;
    other_port.sin_port = htons(1001);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(1000);
    sockaddr_in6 v6_scoped = v6;
    v6_scoped.sin6_scope_id = 2;
    // Takes a reference and returns its address, so the argument must be a named object that
    // outlives the comparison.
    auto sa = [](const auto& s) {
        return reinterpret_cast<const sockaddr*>(&s);
    };
    EXPECT_TRUE(os::same_destination(sa(x), sizeof x, sa(y), sizeof y));
    EXPECT_FALSE(os::same_destination(sa(x), sizeof x, sa(other_port), sizeof other_port));
    // The port is the same in both, so it is the address family that tells these two apart.
    EXPECT_FALSE(os::same_destination(sa(x), sizeof x, sa(v6), sizeof v6));
    // Equal address and port are not enough for IPv6: the scope id, 0 against 2 here, makes them
    // different destinations.
    EXPECT_FALSE(os::same_destination(sa(v6), sizeof v6, sa(v6_scoped), sizeof v6_scoped));
}

// The parameter says whether the sender starts with segmentation on.
class BatchSend : public ::testing::TestWithParam<bool> {};

// The batched path delivers what single sends deliver: same datagrams, same
// order per receiver, in one system call for the whole batch.
TEST_P(BatchSend, ArrivesAsSingleSendsDo) {
    Loopback net;
    const Planned p = plan(mixed_runs());
    const auto datagrams = out_datagrams(p, net.receivers);

    // The single sends give the reference that the batch is compared with at the end, and they are
    // drained first so that the two passes don't mix in the receive queues.
    for (const auto& d : datagrams)
        ASSERT_EQ(::sendto(net.sender.fd, d.bytes.data(), d.bytes.size(), 0, d.dst, d.dst_len),
                  static_cast<ssize_t>(d.bytes.size()));
    const auto single_a = net.drain(net.a);
    const auto single_b = net.drain(net.b);
    ASSERT_TRUE(single_a && single_b);
    EXPECT_EQ(*single_a, expected_for(p, 0));
    EXPECT_EQ(*single_b, expected_for(p, 1));

    const bool offload = GetParam();
    // Nothing is scripted, so the calls reach the real sockets and are merely counted.
    os::FakeSyscalls sys;
    os::SegmentOffload state(offload && os::segmentation_supported(sys, net.sender.fd));
    ASSERT_EQ(state.enabled(), offload) << "this kernel does not segment UDP";
    os::UdpBatchSender sender(state, sys);
    const os::BatchSendResult r = sender.send(net.sender.fd, datagrams);
    EXPECT_EQ(r.sent, datagrams.size());
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.calls, 1u);
    // Even with segmentation the batch makes several messages, because the destination changes
    // between runs, so it goes through sendmmsg; sendmsg is used when the plan holds a single
    // message.
    EXPECT_EQ(sys.count(os::Call::Sendmmsg), 1u);
    // An unchanged state shows that no refusal was hidden by the plain retry.
    EXPECT_EQ(state.enabled(), offload);

    EXPECT_EQ(net.drain(net.a), single_a);
    EXPECT_EQ(net.drain(net.b), single_b);
}

INSTANTIATE_TEST_SUITE_P(Offload, BatchSend, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Segmented" : "Plain"; });

// A receiver with UDP_GRO gets segmented sends coalesced; splitting gives back
// exactly the datagrams sent.
TEST(ReceiveOffload, SplitGivesTheSentDatagrams) {
    Loopback net;
    ASSERT_TRUE(os::enable_receive_offload(os::syscalls(), net.a.fd));
    ASSERT_TRUE(os::enable_receive_offload(os::syscalls(), net.b.fd));
    const Planned p = plan(mixed_runs());
    const auto datagrams = out_datagrams(p, net.receivers);
    for (const bool offload : {true, false}) {
        // Set without asking the kernel for support. If the kernel refused, the datagrams would
        // still arrive by the plain retry, and the check on `coalesced` below is what would fail.
        os::SegmentOffload state(offload);
        os::UdpBatchSender sender(state);
        ASSERT_EQ(sender.send(net.sender.fd, datagrams).sent, datagrams.size());
        // Eight messages per call is far below the 85 datagrams for receiver 0, so uncoalesced
        // traffic takes several receive calls.
        os::UdpBatchReceiver receiver(8);
        for (int k : {0, 1}) {
            send_marker(net.sender.fd, *net.receivers[k]);
            const auto got = drain_split(net.receivers[k]->fd, receiver);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->datagrams, expected_for(p, k)) << "offload " << offload << " receiver " << k;
            EXPECT_EQ(got->truncated, 0u);
            if (offload && k == 0) {
                EXPECT_GT(got->coalesced, 0u) << "segmented sends were not coalesced";
            }
        }
    }
}

// Buffers too small for a message: the datagrams that were cut are dropped,
// the whole ones before the cut are kept.
TEST(ReceiveOffload, TruncatedMessagesKeepOnlyWholeDatagrams) {
    Loopback net;
    ASSERT_TRUE(os::enable_receive_offload(os::syscalls(), net.a.fd));
    // The 3000-byte datagram can't join the 1400-byte run, so two messages go out: one segmented
    // with 7000 bytes and one plain with 3000.
    const Planned p = plan({{0, 5, 1400, 1400}, {0, 1, 3000, 3000}});
    const auto datagrams = out_datagrams(p, net.receivers);
    os::SegmentOffload state(true);
    os::UdpBatchSender sender(state);
    ASSERT_EQ(sender.send(net.sender.fd, datagrams).sent, datagrams.size());

    // 2000 bytes cut both messages. The first keeps 2000 / 1400 = 1 whole datagram; the second has
    // no segment size and keeps none.
    std::vector<Bytes> storage(2, Bytes(2000));
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<os::ReceivedMessage> msgs(2);
    os::UdpBatchReceiver receiver(2);
    std::vector<Bytes> got;
    std::size_t messages = 0;
    // The limit on rounds turns missing messages into a failed assertion below instead of an
    // endless loop.
    for (int round = 0; round < 100 && messages < 2; ++round) {
        auto n = receiver.receive(net.a.fd, buffers, msgs);
        if (!n) {
            ASSERT_EQ(n.error().value(), EAGAIN);
            ASSERT_TRUE(wait_readable(net.a.fd));
            continue;
        }
        for (std::size_t i = 0; i < *n; ++i, ++messages) {
            EXPECT_TRUE(msgs[i].truncated);
            // The length is what was copied into the buffer, not the size the message had when
            // sent.
            EXPECT_EQ(msgs[i].len, 2000u);
            EXPECT_EQ(msgs[i].source.v4.sin_port, net.sender.addr.sin_port);
            // Offsets count from the start of this message's buffer. The bytes are copied at once
            // because the next round receives into the same buffers.
            for (const os::Segment s : os::GroSegments(msgs[i]))
                got.emplace_back(buffers[i].begin() + s.offset, buffers[i].begin() + s.offset + s.length);
        }
    }
    ASSERT_EQ(messages, 2u);
    EXPECT_EQ(got, std::vector<Bytes>{p.bytes[0]});
}

// When the kernel refuses segmentation, the socket's offload goes off and the
// same datagrams go out again through sendmmsg: none lost, none twice. Other
// errors are reported without switching anything off.
TEST(BatchSendFallback, RefusedSegmentationFallsBackToSendmmsg) {
    struct Case {
        const char* label;
        std::vector<RunSpec> runs;
        // The call that is made to fail has to be the one the sender picks: sendmsg when the plan
        // is one message, sendmmsg when it is more.
        os::Call failing;
        int err;
        bool falls_back;
    };
    // A single run becomes one segmented message and goes out by sendmsg; runs for two receivers
    // become two messages and go out by sendmmsg. EPERM is not among the errors taken as a
    // refusal, so that row must not fall back.
    const Case cases[] = {
        {"one run, sendmsg EIO", {{0, 10, 1200, 700}}, os::Call::Sendmsg, EIO, true},
        {"two runs, sendmmsg EINVAL", {{0, 5, 1000, 1000}, {1, 5, 900, 100}}, os::Call::Sendmmsg, EINVAL, true},
        {"one run, EOPNOTSUPP", {{1, 3, 100, 100}}, os::Call::Sendmsg, EOPNOTSUPP, true},
        {"one run, ENOPROTOOPT", {{1, 3, 100, 100}}, os::Call::Sendmsg, ENOPROTOOPT, true},
        {"unrelated error", {{0, 4, 100, 100}}, os::Call::Sendmsg, EPERM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Loopback net;
        const Planned p = plan(c.runs);
        const auto datagrams = out_datagrams(p, net.receivers);
        os::FakeSyscalls sys;
        // The scripted failure answers one call; the retry after it goes to the real socket.
        sys.script(c.failing, {-1, c.err});
        os::SegmentOffload state(true);
        os::UdpBatchSender sender(state, sys);
        const os::BatchSendResult r = sender.send(net.sender.fd, datagrams);
        if (c.falls_back) {
            EXPECT_EQ(r.sent, datagrams.size());
            EXPECT_EQ(r.err, 0);
            EXPECT_FALSE(state.enabled());
            // Without segmentation each datagram is its own message, so the retry is always a
            // sendmmsg. That is the only one when sendmsg failed, and the second when sendmmsg
            // itself failed: 1 or 2.
            EXPECT_EQ(sys.count(os::Call::Sendmmsg), c.failing == os::Call::Sendmmsg ? 2u : 1u);
            // Both receivers are drained, including one that was sent nothing, so a datagram that
            // was repeated or went astray would show up.
            EXPECT_EQ(net.drain(net.a), expected_for(p, 0));
            EXPECT_EQ(net.drain(net.b), expected_for(p, 1));
        } else {
            EXPECT_EQ(r.sent, 0u);
            EXPECT_EQ(r.err, c.err);
            EXPECT_TRUE(state.enabled());
            // The failed call never reached the kernel, so nothing may arrive.
            EXPECT_EQ(net.drain(net.a), std::vector<Bytes>{});
        }
    }
}

// Takes at most `cap` messages per sendmmsg and answers EAGAIN to one call, as
// a full socket buffer would.
class ChokingSyscalls final : public os::PosixSyscalls {
public:
    // `eagain_call` counts from 1 and covers sendmmsg and sendmsg together.
    ChokingSyscalls(unsigned cap, int eagain_call) : cap_(cap), eagain_call_(eagain_call) {}
    os::SysResult sendmmsg(int fd, mmsghdr* m, unsigned n, int f) override {
        // The test is for equality, so exactly one call fails and later ones go through.
        if (++calls_ == eagain_call_)
            return {-1, EAGAIN};
        // Offering the kernel fewer messages makes its count a partial one for the sender, which
        // planned more.
        return PosixSyscalls::sendmmsg(fd, m, std::min(n, cap_), f);
    }
    // Counted as well, because a plan of one message, such as the last one left of a batch, takes
    // this path.
    os::SysResult sendmsg(int fd, const msghdr* m, int f) override {
        if (++calls_ == eagain_call_)
            return {-1, EAGAIN};
        return PosixSyscalls::sendmsg(fd, m, f);
    }

private:
    unsigned cap_;
    int eagain_call_;
    int calls_ = 0;
};

// Partial sendmmsg results continue where the kernel stopped; EAGAIN reports how
// far the batch got, and sending the rest completes it in order.
TEST(BatchSendPartial, ContinuesWhereTheKernelStopped) {
    struct Case {
        const char* label;
        bool offload;
        std::vector<RunSpec> runs;
        unsigned cap;
        // Counted in datagrams, not messages, as BatchSendResult::sent is.
        std::size_t sent_before_eagain;
    };
    // The third call fails in both rows. Plain: two calls of 3 messages carry 3 + 3 = 6 datagrams.
    // Segmented: two calls of one message carry a run of 5 each, 10 in all; the runs alternate
    // between receivers, so they can't merge.
    const Case cases[] = {
        {"plain messages", false, {{0, 20, 100, 100}}, 3, 6},
        {"segmented runs", true, {{0, 5, 1000, 1000}, {1, 5, 800, 10}, {0, 5, 1000, 1000}, {1, 5, 800, 800}}, 1, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Loopback net;
        const Planned p = plan(c.runs);
        const auto datagrams = out_datagrams(p, net.receivers);
        ChokingSyscalls sys(c.cap, 3);
        os::SegmentOffload state(c.offload);
        os::UdpBatchSender sender(state, sys);
        const os::BatchSendResult first = sender.send(net.sender.fd, datagrams);
        EXPECT_EQ(first.sent, c.sent_before_eagain);
        EXPECT_EQ(first.err, EAGAIN);
        // The call that answered EAGAIN is counted too.
        EXPECT_EQ(first.calls, 3u);
        // `sent` is the index of the first datagram not taken, so the rest starts there. The call
        // counter in `sys` is already past 3, so this send meets only the cap, not another EAGAIN.
        const os::BatchSendResult rest = sender.send(net.sender.fd, std::span(datagrams).subspan(first.sent));
        EXPECT_EQ(rest.sent, datagrams.size() - first.sent);
        EXPECT_EQ(rest.err, 0);
        // A full buffer is not a refusal, so EAGAIN must leave segmentation as it was.
        EXPECT_EQ(state.enabled(), c.offload);
        // Draining after both sends checks that the two parts join in order, with nothing lost or
        // repeated where they meet.
        EXPECT_EQ(net.drain(net.a), expected_for(p, 0));
        EXPECT_EQ(net.drain(net.b), expected_for(p, 1));
    }
}

}  // namespace
