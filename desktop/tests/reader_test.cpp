// The TAP reader's role over a device of the test's own: the receive path's
// turn in the reader's place (what it sends itself, when it leaves the work to
// the reader thread) and the order of frames when the two race.

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "pipeline_support.hpp"
#include "reader.hpp"
#include "tarnwick_desktop/network/tap_read.hpp"

namespace {

using namespace pipeline_test;

// A device whose reads the test queues: try_read takes the next one, or says
// "would block"; wait_readable waits for one or for stop().
class QueuedSource final : public detail::FrameSource {
public:
    void push(const Bytes& frame) { push_read(read_of(VirtioNetHdr{}, frame)); }
    void push_read(const Bytes& read) {
        {
            std::lock_guard lock(mutex_);
            reads_.push_back(read);
        }
        ready_.notify_all();
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        ready_.notify_all();
    }
    std::size_t queued() const {
        std::lock_guard lock(mutex_);
        return reads_.size();
    }
    std::size_t attempts() const {
        std::lock_guard lock(mutex_);
        return attempts_;
    }

    std::expected<std::size_t, std::error_code> try_read(std::span<std::uint8_t> buffer) override {
        std::lock_guard lock(mutex_);
        ++attempts_;
        if (stopped_)
            return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        if (reads_.empty())
            return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        const Bytes read = std::move(reads_.front());
        reads_.pop_front();
        std::copy(read.begin(), read.end(), buffer.begin());
        return read.size();
    }

    std::expected<void, std::error_code> wait_readable() override {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopped_ || !reads_.empty(); });
        if (stopped_)
            return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        return {};
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Bytes> reads_;
    std::size_t attempts_ = 0;
    bool stopped_ = false;
};

class ReaderTurnTest : public PipelineTest {
protected:
    // A pipeline that reads `source_` (no reader thread unless a test starts one).
    linux_::Pipeline start_reading(std::size_t threads = 2) {
        auto pipeline = start(threads);
        auto owned = std::make_unique<QueuedSource>();
        source_ = owned.get();
        role_ = std::make_shared<detail::ReaderRole>(std::move(owned), tarnwick_desktop::network::Metrics::detached());
        detail::PipelineAccess::state(pipeline).reader = role_;
        return pipeline;
    }

    // Every datagram at the peer opened, in arrival order.
    std::vector<Bytes> plains() {
        std::vector<Bytes> out;
        for (const Datagram& d : received()) {
            const Opened o = open(d);
            EXPECT_TRUE(o.authentic);
            out.push_back(o.plain);
        }
        return out;
    }

    QueuedSource* source_ = nullptr;
    std::shared_ptr<detail::ReaderRole> role_;
};

constexpr std::size_t kPingBytes = 98;

// The forms the turn uses refuse where the reader's wait.
TEST(NonWaitingForms, RefuseWhenFullOrClosed) {
    detail::ByteBudget budget(1000);
    EXPECT_TRUE(budget.try_acquire(5000));  // nothing held: passes, as acquire() would
    EXPECT_FALSE(budget.try_acquire(1));
    budget.release(5000);
    EXPECT_TRUE(budget.try_acquire(600));
    EXPECT_FALSE(budget.try_acquire(401));
    EXPECT_TRUE(budget.try_acquire(400));
    EXPECT_EQ(budget.held(), 1000u);
    budget.release(1000);
    budget.close();
    EXPECT_FALSE(budget.try_acquire(1));

    tarnwick_core::network::BasicSealQueue<int> queue(2, 1);
    EXPECT_TRUE(queue.try_push(1));
    EXPECT_TRUE(queue.try_push(2));
    EXPECT_FALSE(queue.try_push(3));
    std::vector<int> out;
    EXPECT_EQ(queue.pop_some(out, 1), 1u);
    EXPECT_TRUE(queue.try_push(4));
    queue.close();
    EXPECT_FALSE(queue.try_push(5));
    while (queue.pop_some(out, 4) > 0) {
    }
    EXPECT_EQ(out, (std::vector<int>{1, 2, 4}));
}

// Replies queued on the device when the receive path takes its turn leave from
// its own thread before the turn returns, in device order, up to the turn's
// read limit; the rest is left for the reader.
TEST_F(ReaderTurnTest, QueuedRepliesAreSealedAndSentByTheReceivingThread) {
    auto pipeline = start_reading();
    std::vector<Bytes> replies;
    for (std::uint8_t i = 0; i < detail::kTurnReads + 2; ++i) {
        replies.push_back(udp_to(kPeerMac, 20, i));
        source_->push(replies.back());
    }
    pipeline.reader_turn()(kPingBytes);
    EXPECT_EQ(pipeline.stats().batches_sent.load(), detail::kTurnReads);
    EXPECT_EQ(source_->queued(), 2u);
    ASSERT_TRUE(pipeline.finish(10s));
    replies.resize(detail::kTurnReads);
    EXPECT_EQ(plains(), replies);
}

// The turn never waits and never competes with load: in each of these cases it
// reads nothing and the frame stays for the reader thread.
TEST_F(ReaderTurnTest, LeavesTheDeviceToTheReaderWhenBusyOrAfterALargeWrite) {
    struct Case {
        const char* label;
        std::size_t written;
        std::function<std::function<void()>(linux_::Pipeline&)> make_busy;  // gives the undo
    };
    const auto nothing = [](linux_::Pipeline&) { return std::function<void()>([] {}); };
    const Case cases[] = {
        {"after a large write", detail::kTurnAfterBytes + 1, nothing},
        {"a read under way",
         kPingBytes,
         [this](linux_::Pipeline&) {
             // Held by another thread, as the reader holds it for a read.
             auto held = std::make_shared<std::promise<void>>();
             auto release = std::make_shared<std::promise<void>>();
             auto holder = std::make_shared<std::thread>([&mutex = role_->mutex(), held, release] {
                 const std::lock_guard lock(mutex);
                 held->set_value();
                 release->get_future().wait();
             });
             held->get_future().wait();
             return std::function<void()>([holder, release] {
                 release->set_value();
                 holder->join();
             });
         }},
        {"a send queued",
         kPingBytes,
         [](linux_::Pipeline& p) {
             auto& queued = detail::PipelineAccess::state(p).shared->queued_sends;
             queued.fetch_add(1);
             return std::function<void()>([&queued] { queued.fetch_sub(1); });
         }},
        {"buffers held",
         kPingBytes,
         [](linux_::Pipeline& p) {
             auto budget = detail::PipelineAccess::state(p).shared->budget;
             EXPECT_TRUE(budget->acquire(100));
             return std::function<void()>([budget] { budget->release(100); });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto pipeline = start_reading();
        const Bytes reply = udp_to(kPeerMac, 20);
        source_->push(reply);
        const std::function<void()> undo = c.make_busy(pipeline);
        pipeline.reader_turn()(c.written);
        EXPECT_EQ(source_->attempts(), 0u);
        undo();
        // Idle again, the next turn takes it.
        pipeline.reader_turn()(kPingBytes);
        EXPECT_EQ(source_->queued(), 0u);
        ASSERT_TRUE(pipeline.finish(10s));
        EXPECT_EQ(plains(), std::vector<Bytes>{reply});
    }
}

// Bulk data from the host (a batch too large to send at once) ends the turn
// and keeps the next turns away, so that splitting and sealing bulk data stays
// with the reader and the sealing threads.
TEST_F(ReaderTurnTest, BulkDataEndsTheTurnAndSkipsTheNextOnes) {
    auto pipeline = start_reading(4);
    const Bytes small = udp_to(kPeerMac, 20, 1);
    const Bytes bulk = udp_to(kPeerMac, 1400, 2);
    const Bytes after = udp_to(kPeerMac, 20, 3);
    for (const Bytes* f : {&small, &bulk, &after})
        source_->push(*f);
    pipeline.reader_turn()(kPingBytes);
    EXPECT_EQ(source_->queued(), 1u);
    const detail::Shared& shared = *detail::PipelineAccess::state(pipeline).shared;
    ASSERT_TRUE(eventually([&] { return detail::turn_may_read(shared, 0); }));
    for (std::size_t i = 0; i < detail::kTurnsSkippedWhenBusy; ++i)
        pipeline.reader_turn()(kPingBytes);
    EXPECT_EQ(source_->queued(), 1u);
    pipeline.reader_turn()(kPingBytes);
    EXPECT_EQ(source_->queued(), 0u);
    ASSERT_TRUE(pipeline.finish(10s));
    EXPECT_EQ(plains(), (std::vector<Bytes>{small, bulk, after}));
}

// The reader thread seals and sends its reads itself, bulk too (no sealing
// thread runs here), until kBacklogReads reads in a row found a frame: the next
// bulk batch goes to the sealing threads, until a read finds the device empty.
TEST_F(ReaderTurnTest, TheReaderSealsItsReadsItselfUntilItFallsBehind) {
    struct Case {
        const char* label;
        std::size_t reads_before;
        bool empty_read;  // after those
        bool bulk;        // the last read: a batch too large to be sealed at once
        bool to_sealers;
    };
    const Case cases[] = {
        {"a segmentation-offload read", 0, false, true, false},
        {"one read short of a backlog", detail::kBacklogReads - 1, false, true, false},
        {"a backlog", detail::kBacklogReads, false, true, true},
        {"a backlog, then an empty device", detail::kBacklogReads, true, true, false},
        {"a backlog, small frames", detail::kBacklogReads, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto pipeline = start_reading(0);
        auto& state = detail::PipelineAccess::state(pipeline);
        std::vector<Bytes> expected;
        const auto read = [&](const Bytes& read) {
            source_->push_read(read);
            for (const Buff& f : linux_::frames_from_read(read))
                expected.emplace_back(f.bytes().begin(), f.bytes().end());
            EXPECT_EQ(role_->read(state).kind, detail::ReadOutcome::Kind::Handed);
        };
        for (std::size_t i = 0; i < c.reads_before; ++i)
            read(read_of(VirtioNetHdr{}, udp_to(kPeerMac, 1000, static_cast<std::uint8_t>(i))));
        if (c.empty_read) {
            EXPECT_EQ(role_->read(state).kind, detail::ReadOutcome::Kind::Empty);
        }
        if (!c.bulk)
            read(read_of(VirtioNetHdr{}, udp_to(kPeerMac, 20, 0xEE)));
        else if (c.reads_before == 0)
            read(read_of(VirtioNetHdr{kVirtioNeedsCsum, kGsoTcpV4, 0, 1400, 34, 16}, gso_tcp_frame(20000)));
        else
            read(read_of(VirtioNetHdr{}, udp_to(kPeerMac, 1000, 0xEE)));
        const std::uint64_t reads = c.reads_before + 1;
        if (c.to_sealers) {
            // Sent after the sealing, which this test does in a sealing thread's place.
            ASSERT_EQ(pipeline.stats().batches_sent.load(), reads - 1);
            std::vector<detail::ProcessItem> work;
            ASSERT_EQ(state.seal->pop_some(work, detail::kSealTake), 1u);
            net_.process_buff_vec(std::move(work.front().batch), work.front().framed->path);
        } else {
            EXPECT_EQ(pipeline.stats().batches_sent.load(), reads);
        }
        ASSERT_TRUE(pipeline.finish(10s));
        EXPECT_EQ(pipeline.stats().batches_sent.load(), reads);
        EXPECT_EQ(plains(), expected);
    }
}

// The reader thread and the receive path's turns take frames from the same
// device at once: the peer gets every frame, in device order.
TEST_F(ReaderTurnTest, FramesKeepTheDeviceOrderWhenTheReaderAndTurnsRace) {
    auto pipeline = start_reading(3);
    std::thread reader([&] { detail::read_loop(pipeline, net_, *role_); });
    constexpr std::size_t kFrames = 600;
    std::vector<Bytes> expected;
    for (std::size_t i = 0; i < kFrames; ++i) {
        // Mostly replies, every seventh a batch for the sealing threads.
        expected.push_back(udp_to(kPeerMac, i % 7 == 0 ? 1000 : 20 + i / 256, static_cast<std::uint8_t>(i)));
        source_->push(expected.back());
        if (i % 3 == 0)
            pipeline.reader_turn()(kPingBytes);
    }
    ASSERT_TRUE(eventually([&] { return source_->queued() == 0; }));
    source_->stop();
    reader.join();  // the stopped device ends the reader, which closes the pipeline
    EXPECT_TRUE(pipeline.closing());
    ASSERT_TRUE(pipeline.finish(10s));
    EXPECT_EQ(plains(), expected);
}

}  // namespace
