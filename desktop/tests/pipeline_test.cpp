// The packet pipeline in process: a network over the in-memory transport with
// one peer, frames handed in as the TAP reader hands them, datagrams read back
// at the peer's endpoint (a probe datagram marks "everything sent so far", so
// "nothing was sent" needs no timeout).

#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "pipeline_support.hpp"

namespace {

using namespace pipeline_test;

// --- PROCESS_BUFF_THREADS ------------------------------------------------------------

TEST(ProcessBuffThreads, ValuesAndMessages) {
    struct Case {
        const char* label;
        std::optional<std::string> value;
        std::size_t processors;
        std::optional<std::size_t> threads;
        std::string message;
    };
    const std::string var = "\"PROCESS_BUFF_THREADS\"";
    const Case cases[] = {
        {"unset: the processors", std::nullopt, 4, 4, ""},
        {"unset, processors unknown", std::nullopt, 0, 1, ""},
        {"plus sign", "+3", 4, 3, ""},
        {"the largest allowed", "256", 4, 256, ""},
        {"zero", "0", 4, std::nullopt, var + " cannot be set to 0"},
        {"letters", "abc", 4, std::nullopt, var + " must be usize, error: invalid digit found in string, value: abc"},
        {"minus", "-2", 4, std::nullopt, var + " must be usize, error: invalid digit found in string, value: -2"},
        {"blank", " 2", 4, std::nullopt, var + " must be usize, error: invalid digit found in string, value:  2"},
        {"lone plus", "+", 4, std::nullopt, var + " must be usize, error: invalid digit found in string, value: +"},
        {"empty", "", 4, std::nullopt, var + " must be usize, error: cannot parse integer from empty string, value: "},
        {"past 64 bits", "18446744073709551616", 4, std::nullopt,
         var + " must be usize, error: number too large to fit in target type, value: 18446744073709551616"},
        {"more than 256", "257", 4, std::nullopt, var + " cannot be more than 256, value: 257"},
        {"not UTF-8", std::string("4\xff"), 4, std::nullopt, var + " must be valid unicode, error: \"4\\xFF\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto got =
            linux_::threads_from(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt, c.processors);
        if (c.threads) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *c.threads);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, c.message);
            EXPECT_EQ(got.error().kind, linux_::SpawnError::Kind::InvalidThreads);
        }
    }
}

// Unset, the count follows the processors this process may run on, not every
// processor of the machine (taskset, a container's cpuset).
TEST(ThreadsFromEnv, UnsetFollowsTheCpuAffinity) {
    const char* saved = std::getenv("PROCESS_BUFF_THREADS");
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("PROCESS_BUFF_THREADS");
    std::optional<std::size_t> pinned;
    std::size_t available = 0;
    // A thread of the test's own, pinned to one processor; the process keeps its mask.
    std::thread([&] {
        cpu_set_t all;
        CPU_ZERO(&all);
        if (::sched_getaffinity(0, sizeof all, &all) != 0)
            return;
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &all))
            ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0)
            return;
        available = linux_::available_processors();
        if (auto n = linux_::threads_from_env())
            pinned = *n;
    }).join();
    if (restore)
        ::setenv("PROCESS_BUFF_THREADS", restore->c_str(), 1);
    EXPECT_EQ(available, 1u);
    EXPECT_EQ(pinned, std::optional<std::size_t>(1));
}

// --- one TAP read into frames --------------------------------------------------------

TEST(FramesFromRead, SplitsCompletesOrPassesEachKindOfRead) {
    // 64 KB TCPv4 segmentation frame, 1310 bytes per segment.
    const std::size_t payload = 65000 - 54;
    const Bytes big = gso_tcp_frame(payload);
    VirtioNetHdr gso{kVirtioNeedsCsum, kGsoTcpV4, 54, 1310, 34, 16};
    const auto segments = linux_::frames_from_read(read_of(gso, big));
    ASSERT_EQ(segments.size(), (payload + 1309) / 1310);
    const auto seq_at = [](std::span<const std::uint8_t> b) {
        return std::uint32_t{b[38]} << 24 | std::uint32_t{b[39]} << 16 | std::uint32_t{b[40]} << 8 | b[41];
    };
    const std::uint32_t first_seq = seq_at(big);
    std::uint32_t expected_seq = first_seq;
    for (const Buff& s : segments) {
        const auto b = s.bytes();
        EXPECT_LE(b.size(), 14u + 20 + 20 + 1310);
        EXPECT_TRUE(tarnwick_desktop::network::gro::check_sum_valid(b, 20));
        EXPECT_EQ(seq_at(b), expected_seq);
        expected_seq += static_cast<std::uint32_t>(b.size() - 54);
        EXPECT_EQ(s.headroom(), tarnwick_protocol::kHeadroom);
    }
    EXPECT_EQ(expected_seq - first_seq, payload);

    // UDP with the checksum left to complete: the kernel's partial sum (the
    // pseudo-header) in the field, NEEDS_CSUM, gso_type 0.
    const Bytes udp = udp_to(kPeerMac, 333);  // with its full checksum, as reference
    Bytes partial = udp;
    const std::uint8_t pseudo[12] = {udp[26], udp[27], udp[28], udp[29], udp[30], udp[31],
                                     udp[32], udp[33], 0,       17,      udp[38], udp[39]};
    const std::uint16_t pseudo_sum = static_cast<std::uint16_t>(~frames::internet_checksum(pseudo));
    partial[40] = static_cast<std::uint8_t>(pseudo_sum >> 8);
    partial[41] = static_cast<std::uint8_t>(pseudo_sum);
    const auto completed = linux_::frames_from_read(read_of(VirtioNetHdr{kVirtioNeedsCsum, 0, 0, 0, 34, 6}, partial));
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(Bytes(completed[0].bytes().begin(), completed[0].bytes().end()), udp);
    // Sized to the frame, not to the read.
    EXPECT_EQ(completed[0].capacity(), udp.size() + tarnwick_protocol::kHeadroom);

    // TCPv6 segmentation (gso_type 4): whole and untouched, NEEDS_CSUM or not.
    const Bytes v6 = frames::ipv6(kPeerMac, kOwnMac, 6, payload_of(3000));
    const auto whole =
        linux_::frames_from_read(read_of(VirtioNetHdr{kVirtioNeedsCsum, kGsoTcpV6, 74, 1280, 54, 16}, v6));
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(Bytes(whole[0].bytes().begin(), whole[0].bytes().end()), v6);

    // Dropped: shorter than the header; checksum field outside the frame.
    EXPECT_TRUE(linux_::frames_from_read(Bytes(9, 0)).empty());
    EXPECT_TRUE(linux_::frames_from_read(
                    read_of(VirtioNetHdr{kVirtioNeedsCsum, 0, 0, 0, 34, static_cast<std::uint16_t>(udp.size())}, udp))
                    .empty());
}

// --- the reader's retry and the byte budget ------------------------------------------

TEST(ReadRetry, LogsTheFirstFailureOfARunAndBacksOff) {
    detail::ReadRetry retry;
    const long waits[] = {10, 20, 40, 80, 160, 320, 640, 1000, 1000};
    for (std::size_t i = 0; i < std::size(waits); ++i) {
        const auto step = retry.failed();
        EXPECT_EQ(step.log, i == 0) << i;
        EXPECT_EQ(step.wait.count(), waits[i]) << i;
    }
    EXPECT_TRUE(retry.succeeded());
    EXPECT_FALSE(retry.succeeded());
    const auto again = retry.failed();
    EXPECT_TRUE(again.log);
    EXPECT_EQ(again.wait.count(), 10);
}

TEST(ByteBudget, WaitsForRoomLetsALoneOversizeThroughAndEndsOnClose) {
    auto budget = std::make_shared<detail::ByteBudget>(1000);
    ASSERT_TRUE(budget->acquire(5000));  // nothing held: a huge read still passes
    budget->release(5000);
    ASSERT_TRUE(budget->acquire(800));
    std::atomic<int> state{0};
    std::thread waiter([&] {
        state = 1;
        state = budget->acquire(300) ? 2 : 3;
    });
    ASSERT_TRUE(eventually([&] { return state.load() == 1; }));
    budget->release(800);
    ASSERT_TRUE(eventually([&] { return state.load() == 2; }));
    waiter.join();
    EXPECT_EQ(budget->held(), 300u);
    std::thread closed_waiter([&] { state = budget->acquire(900) ? 4 : 5; });
    budget->close();
    closed_waiter.join();
    EXPECT_EQ(state.load(), 5);
}

TEST_F(PipelineTest, ArpRequestIsFloodedAndTheUnicastReplyIsSealedAndSent) {
    auto pipeline = start();
    const Bytes request = frames::arp(kOwnMac, {10, 77, 0, 1}, {10, 77, 0, 2}, 1);
    ASSERT_EQ(Bytes(request.begin(), request.begin() + 6), Bytes(kBroadcast.begin(), kBroadcast.end()));
    ASSERT_TRUE(pipeline.submit(one(request)));
    Bytes reply = frames::arp(kOwnMac, {10, 77, 0, 1}, {10, 77, 0, 2}, 2);
    std::copy(kPeerMac.begin(), kPeerMac.end(), reply.begin());
    ASSERT_TRUE(pipeline.submit(one(reply)));
    ASSERT_TRUE(pipeline.finish(10s));

    EXPECT_EQ(pipeline.stats().floods.load(), 1u);
    EXPECT_EQ(pipeline.stats().batches_sent.load(), 1u);
    const auto got = received();
    ASSERT_EQ(got.size(), 2u);
    std::vector<Bytes> plains;
    for (const auto& d : got) {
        const Opened o = open(d);
        ASSERT_TRUE(o.authentic);
        plains.push_back(o.plain);
    }
    // The flood and the batch take different ways: either may arrive first.
    EXPECT_TRUE(std::find(plains.begin(), plains.end(), request) != plains.end());
    EXPECT_TRUE(std::find(plains.begin(), plains.end(), reply) != plains.end());
}

TEST_F(PipelineTest, SegmentationFrameLeavesAsOneOrderedBatchToOnePeer) {
    auto pipeline = start(4);
    const std::size_t payload = 65000 - 54;
    VirtioNetHdr gso{kVirtioNeedsCsum, kGsoTcpV4, 54, 1310, 34, 16};
    auto segments = linux_::frames_from_read(read_of(gso, gso_tcp_frame(payload)));
    const std::size_t count = segments.size();
    std::vector<Bytes> expected;
    for (const Buff& s : segments)
        expected.emplace_back(s.bytes().begin(), s.bytes().end());
    ASSERT_TRUE(pipeline.submit(std::move(segments)));
    ASSERT_TRUE(pipeline.finish(10s));
    EXPECT_EQ(pipeline.stats().batches_sent.load(), 1u);
    EXPECT_EQ(pipeline.stats().frames_sent.load(), count);
    const auto got = received();
    ASSERT_EQ(got.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(got[i].from, transport_.local_address());
        const Opened o = open(got[i]);
        ASSERT_TRUE(o.authentic) << i;
        EXPECT_EQ(o.plain, expected[i]) << i;
    }
}

// Small batches are sealed by the submitting thread, larger ones by the
// sealing threads; the peer still gets every frame in submit order.
TEST_F(PipelineTest, SmallBatchesSealedAtOnceKeepTheirPlaceBehindQueuedOnes) {
    auto pipeline = start(3);
    std::vector<Bytes> expected;
    for (std::uint8_t i = 0; i < 20; ++i) {
        std::vector<Buff> large;
        for (std::uint8_t k = 0; k < 3; ++k) {
            expected.push_back(udp_to(kPeerMac, 900, static_cast<std::uint8_t>(i * 4 + k)));
            large.push_back(Buff::copy_from_slice_with_headroom(expected.back()));
        }
        ASSERT_TRUE(pipeline.submit(std::move(large)));
        expected.push_back(udp_to(kPeerMac, 20, static_cast<std::uint8_t>(i * 4 + 3)));
        ASSERT_TRUE(pipeline.submit(one(expected.back())));
    }
    ASSERT_TRUE(pipeline.finish(10s));
    EXPECT_EQ(pipeline.stats().batches_sent.load(), 40u);
    const auto got = received();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Opened o = open(got[i]);
        ASSERT_TRUE(o.authentic) << i;
        EXPECT_EQ(o.plain, expected[i]) << i;
    }
}

// Run to completion: with nothing queued ahead, a small batch leaves from the
// submitting thread before submit returns (no send task involved).
TEST_F(PipelineTest, ALoneSmallBatchIsSentBySubmitItself) {
    auto pipeline = start();
    const Bytes frame = udp_to(kPeerMac, 20, 7);
    ASSERT_TRUE(pipeline.submit(one(frame)));
    EXPECT_EQ(pipeline.stats().batches_sent.load(), 1u);
    EXPECT_EQ(pipeline.stats().frames_sent.load(), 1u);
    ASSERT_TRUE(pipeline.finish(10s));
    const auto got = received();
    ASSERT_EQ(got.size(), 1u);
    const Opened o = open(got[0]);
    ASSERT_TRUE(o.authentic);
    EXPECT_EQ(o.plain, frame);
}

TEST_F(PipelineTest, UnknownMacAndFailedSealingSendNothingAndLogNothing) {
    logger::Capture capture(logger::Level::Info);  // the topology's own tasks chat at debug level
    auto pipeline = start();
    ASSERT_TRUE(pipeline.submit(one(udp_to({0x02, 0x99, 0x99, 0x99, 0x99, 0x99}, 40))));
    // A peer the ARP table still knows but the member table no longer has.
    tarnwick_testing::core_access::set_members(net_, {});
    ASSERT_TRUE(pipeline.submit(one(udp_to(kPeerMac, 40))));
    ASSERT_TRUE(pipeline.finish(10s));
    EXPECT_EQ(pipeline.stats().batches_sent.load(), 0u);
    EXPECT_EQ(pipeline.stats().batches_dropped.load(), 1u);
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(capture.lines().empty()) << ::testing::PrintToString(capture.lines());
}

TEST_F(PipelineTest, ShortFrameIsLoggedAndDropped) {
    logger::Capture capture;
    auto pipeline = start();
    ASSERT_TRUE(pipeline.submit(one(Bytes(11, 0x02))));
    ASSERT_TRUE(pipeline.finish(10s));
    EXPECT_TRUE(capture.contains("invalid ethernet header: InvalidEthernetFrame"))
        << ::testing::PrintToString(capture.lines());
    EXPECT_TRUE(received().empty());
}

TEST_F(PipelineTest, BatchesLeaveInQueueOrderWhenTheSecondIsSealedFirst) {
    auto side = send_task_alone();
    const Bytes first = udp_to(kPeerMac, 100, 1);
    const Bytes second = udp_to(kPeerMac, 100, 2);
    auto [p1, s1] = tarnwick_protocol::make_batch(peer_id_, one(first));
    auto [p2, s2] = tarnwick_protocol::make_batch(peer_id_, one(second));
    auto f1 = std::make_shared<detail::Framed>();
    auto f2 = std::make_shared<detail::Framed>();
    ASSERT_TRUE(side.tx.try_send(detail::SendItem{std::move(s1), f1, {}}).has_value());
    ASSERT_TRUE(side.tx.try_send(detail::SendItem{std::move(s2), f2, {}}).has_value());

    net_.process_buff_vec(std::move(p2), f2->path);
    EXPECT_TRUE(received().empty());  // the second waits behind the first
    net_.process_buff_vec(std::move(p1), f1->path);
    ASSERT_TRUE(eventually([&] { return side.shared->stats.batches_sent.load() == 2; }));
    const auto got = received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(open(got[0]).plain, first);
    EXPECT_EQ(open(got[1]).plain, second);
}

TEST_F(PipelineTest, BatchGoesToThePathItWasFramedForWhenThePathChangesMeanwhile) {
    auto side = send_task_alone();
    const Bytes frame = udp_to(kPeerMac, 100);
    set_path(PathMeta::multi_orb(4, 9), relay_.local_address());
    auto [process, send] = tarnwick_protocol::make_batch(peer_id_, one(frame));
    auto framed = std::make_shared<detail::Framed>();
    net_.process_buff_vec(std::move(process), framed->path);
    // The path turns direct between sealing and sending.
    set_path(PathMeta::direct(), peer_endpoint_);
    ASSERT_TRUE(side.tx.try_send(detail::SendItem{std::move(send), framed, {}}).has_value());
    ASSERT_TRUE(eventually([&] { return side.shared->stats.batches_sent.load() == 1; }));

    EXPECT_TRUE(received().empty());  // no RelayData packet to the direct peer
    const auto at_relay = received(relay_);
    ASSERT_EQ(at_relay.size(), 1u);
    const Opened o = open(at_relay[0]);
    EXPECT_EQ(o.kind, PacketKind::RelayData);
    EXPECT_EQ(o.plain, frame);
}

TEST_F(PipelineTest, PendingBatchIsDroppedAtStopAndItsBuffersWaitForTheSealingSide) {
    auto side = send_task_alone();
    std::vector<Buff> buffs;
    for (int i = 0; i < 3; ++i)
        buffs.push_back(Buff::copy_from_slice_with_headroom(udp_to(kPeerMac, 100)));
    auto [process, send] = tarnwick_protocol::make_batch(peer_id_, std::move(buffs));
    std::weak_ptr<tarnwick_protocol::BatchCompletion> completion = send.completion;
    ASSERT_TRUE(
        side.tx.try_send(detail::SendItem{std::move(send), std::make_shared<detail::Framed>(), {}}).has_value());

    side.shared->network_stopped();  // what the pipeline's guard does at Network::stop
    ASSERT_TRUE(eventually([&] { return side.shared->stats.batches_dropped.load() == 1; }));
    // A sealing thread still writing into the batch is safe (the address
    // sanitizer would catch a release), and the buffers go only after it.
    for (Buff& b : process.buffs())
        b.bytes()[0] ^= 0xff;
    EXPECT_FALSE(completion.expired());
    { auto finished = std::move(process); }
    EXPECT_TRUE(completion.expired());
    EXPECT_TRUE(received().empty());
}

// Threads of this process whose name is `name`.
std::size_t threads_named(const std::string& name) {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++n;
    }
    return n;
}

// Threads of this process whose name is `name` and that are asleep, waiting.
std::size_t waiting_threads_named(const std::string& name) {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "tid (name) S ...": the name may hold blanks and parentheses.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open != std::string::npos && close != std::string::npos && close + 2 < line.size() &&
            line.substr(open + 1, close - open - 1) == name && line[close + 2] == 'S')
            ++n;
    }
    return n;
}

TEST_F(PipelineTest, SealingThreadsAreUnnamedAndEndWhenTheLastHandleGoes) {
    {
        // Started from a thread of a name of its own, which the sealing
        // threads keep: they give themselves none.
        std::optional<linux_::Pipeline> pipeline;
        std::thread starter([&] {
            pthread_setname_np(pthread_self(), "seal-starter");
            pipeline.emplace(start(3));
        });
        starter.join();
        // Asleep in their queue: past anything a thread does as it starts.
        EXPECT_TRUE(eventually([] { return waiting_threads_named("seal-starter") == 3; }));
        auto copy = *pipeline;
    }
    // No close() and no stop: the sealing queue closes with its last handle.
    EXPECT_TRUE(eventually([] { return threads_named("seal-starter") == 0; }));
}

TEST_F(PipelineTest, NetworkStopEndsTheSendTasksWaitAndRunsTheStopHook) {
    std::atomic<bool> hook{false};
    linux_::Options options;
    options.on_stop = [&hook] {
        hook = true;
    };
    auto pipeline = *linux_::Pipeline::start(net_, 1, std::move(options));
    net_.stop();
    ASSERT_TRUE(eventually([&] { return hook.load(); }));
    EXPECT_TRUE(pipeline.closing());
    EXPECT_TRUE(pipeline.finish(10s));
}

}  // namespace
