// The agent's event loop on the runtime: queue bound, state broadcast, store,
// and datagrams leaving through the DatagramSocket.

#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_fixture.hpp"
#include "logger/logger.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/p2p/agent.hpp"

namespace agent_test {
namespace {

class RecordingSocket final : public tarnwick_core::transport::DatagramSocket {
public:
    boost::asio::awaitable<tarnwick_core::IoResult<std::size_t>> send(std::span<const std::uint8_t> bytes,
                                                                      SocketAddr dst) override {
        std::error_code failed;
        {
            std::lock_guard lock(mutex);
            failed = failure;
            if (!failed)
                sent.push_back(decode_sent({}, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), dst, {}));
        }
        if (failed)
            co_return std::unexpected(failed);
        co_return bytes.size();
    }
    boost::asio::awaitable<tarnwick_core::IoResult<std::size_t>> recv_many(std::span<tarnwick_protocol::Buff>,
                                                                           std::span<std::size_t>,
                                                                           std::vector<SocketAddr>&) override {
        co_return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
    }
    std::optional<std::uint16_t> local_port() const override { return std::nullopt; }

    std::size_t count() const {
        std::lock_guard lock(mutex);
        return sent.size();
    }
    std::vector<Sent> copy() const {
        std::lock_guard lock(mutex);
        return sent;
    }

    // Sends fail with `e` from now on (none: they go out again).
    void fail(std::error_code e) {
        std::lock_guard lock(mutex);
        failure = e;
    }

    mutable std::mutex mutex;
    std::vector<Sent> sent;
    std::error_code failure;
};

// Polls `pred` every millisecond for at most 5 s of real time.
template <class F>
bool eventually(F pred) {
    for (int i = 0; i < 5000; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// Takes every state queued on `rx` so far.
std::vector<AgentState> drain(runtime::BroadcastReceiver<AgentState>& rx) {
    std::vector<AgentState> out;
    for (int i = 0; i < 64; ++i) {
        auto v = rx.try_recv();
        if (!v)
            break;
        out.push_back(*v);
    }
    return out;
}

struct AgentLoopTest : ::testing::Test {
    Keys own = Keys::make();
    Keys peer = Keys::make();
    std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>();
    runtime::ManualClock clock;

    Agent make(runtime::Executor ex, std::function<void()> on_lost = {}) {
        return Agent::create(std::move(ex), own.identity.clone().share(), peer.pub, socket,
                             candidate::LocalCandidates::from({}), std::make_shared<SharedGeo>(),
                             AgentOptions{&clock, std::move(on_lost), nullptr});
    }
};

TEST_F(AgentLoopTest, The1025thQueuedInputIsDropped) {
    boost::asio::io_context idle;  // never run: the task is "busy"
    Agent agent = make(idle.get_executor());
    const auto s = sign(peer.identity, request(1, 1, false, 1, std::nullopt));
    for (std::size_t i = 0; i < kAgentQueueSize; ++i)
        ASSERT_TRUE(agent.handle_input(s.msg, addr("198.18.0.2", 1), s.bytes, s.signature)) << i;
    EXPECT_FALSE(agent.handle_input(s.msg, addr("198.18.0.2", 1), s.bytes, s.signature));
    EXPECT_FALSE(agent.restart());
    EXPECT_EQ(agent.state(), AgentState::Running);
    agent.stop();
}

TEST_F(AgentLoopTest, FirstTickFailsThenCandidatesMakeItRunningAndLateSubscribersSeeOnlyLaterStates) {
    // The loop's thread starts only after the early subscription, so the
    // subscriber is there before the agent's first tick whatever the load.
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    Agent agent = make(io.get_executor());
    auto early = agent.subscribe_state();
    std::thread loop([&io] { io.run(); });
    ASSERT_TRUE(eventually([&] { return agent.state() == AgentState::Failed; }));
    auto late = agent.subscribe_state();
    ASSERT_TRUE(agent.set_remote_candidates({host("198.18.0.2", 4000)}));
    ASSERT_TRUE(eventually([&] { return socket->count() >= 1; }));
    EXPECT_EQ(agent.state(), AgentState::Running);
    EXPECT_EQ(drain(early), (std::vector<AgentState>{AgentState::Failed, AgentState::Running}));
    EXPECT_EQ(drain(late), (std::vector<AgentState>{AgentState::Running}));
    // The check went out through the socket, signed for the peer.
    const auto sent = socket->copy();
    EXPECT_EQ(sent[0].to, addr("198.18.0.2", 4000));
    ASSERT_NE(sent[0].request(), nullptr);
    EXPECT_TRUE(own.identity.public_identity()->verify(sent[0].message_bytes, sent[0].signature));
    ASSERT_TRUE(eventually([&] { return agent.candidate_status().size() == 1; }));
    EXPECT_EQ(agent.candidate_status()[0].state, PairState::InProgress);
    // The retransmission waits for the (manual) clock.
    clock.advance(500ms);
    ASSERT_TRUE(eventually([&] { return socket->count() >= 2; }));
    agent.stop();
    EXPECT_EQ(agent.state(), AgentState::Running) << "readable after stop";
    // The task's timer wait is parked on the manual clock, not in the
    // io_context: the loop runs until the abort has unwound the task.
    work.reset();
    loop.join();
}

TEST_F(AgentLoopTest, AnAnsweredCheckIsPublishedInTheStore) {
    runtime::Runtime rt(1);
    Agent agent = make(rt.executor());
    ASSERT_TRUE(agent.set_remote_candidates({host("198.18.0.2", 4000)}));
    ASSERT_TRUE(eventually([&] { return socket->count() >= 1; }));
    const auto check = socket->copy()[0];
    clock.advance(25ms);
    const auto answer = sign(peer.identity, response(check.msg.transaction_id, 0, addr("198.18.0.1", 4000)));
    ASSERT_TRUE(agent.handle_input(answer.msg, addr("198.18.0.2", 4000), answer.bytes, answer.signature));
    // Probe: a request queued behind the answer is answered, so the answer was handled.
    const auto sent_before = socket->count();
    const auto probe = sign(peer.identity, request(77, 1, false, std::nullopt, 1));
    ASSERT_TRUE(agent.handle_input(probe.msg, addr("198.18.0.2", 4000), probe.bytes, probe.signature));
    ASSERT_TRUE(eventually([&] { return socket->count() > sent_before; }));
    // The status is refreshed after the next tick, due 500 ms after the answer.
    clock.advance(500ms);
    auto status_of_pair = [&] {
        for (const auto& st : agent.candidate_status())
            if (st.address == addr("198.18.0.2", 4000))
                return std::optional<CandidateStatus>(st);
        return std::optional<CandidateStatus>();
    };
    ASSERT_TRUE(eventually([&] {
        const auto st = status_of_pair();
        return st && st->latency == 25u;
    }));
    agent.stop();
}

// The loop tells the agent which datagrams went out: a streak of failed
// sends to a pair ends with one that goes out, and the next failure is warned
// again.
TEST_F(AgentLoopTest, ADatagramThatGoesOutEndsTheStreakOfFailedSends) {
    logger::Capture log(logger::Level::Warn);
    const auto warned = [&] {
        return log.count("send request to 198.18.0.2:4000 failed");
    };
    const std::error_code unreachable = std::make_error_code(std::errc::network_unreachable);
    runtime::Runtime rt(1);
    socket->fail(unreachable);
    Agent agent = make(rt.executor());
    ASSERT_TRUE(agent.set_remote_candidates({host("198.18.0.2", 4000)}));
    ASSERT_TRUE(eventually([&] { return warned() == 1; }));  // the check at 0
    socket->fail({});
    clock.advance(500ms);
    ASSERT_TRUE(eventually([&] { return socket->count() == 1; }));  // its retry at 500 ms
    socket->fail(unreachable);
    clock.advance(1s);
    EXPECT_TRUE(eventually([&] { return warned() == 2; }));  // the retry at 1.5 s
    agent.stop();
}

// The watcher's copy of the selected link: given at once, then after each
// change (never for a check round that changed nothing), equal to what the
// agent's readers give at every step up to Connected; a later watcher
// replaces the first.
TEST_F(AgentLoopTest, AWatcherKeepsACopyOfTheSelectedLink) {
    runtime::Runtime rt(1);
    Agent agent = make(rt.executor());
    std::mutex mutex;
    std::vector<SelectedLink> seen;
    auto copies = [&] {
        std::lock_guard lock(mutex);
        return seen;
    };
    agent.watch_selected([&](const SelectedLink& link) {
        std::lock_guard lock(mutex);
        seen.push_back(link);
    });
    ASSERT_FALSE(copies().empty()) << "the link at once";
    ASSERT_TRUE(eventually([&] { return agent.state() == AgentState::Failed; }));
    ASSERT_TRUE(eventually([&] { return copies().back().state == AgentState::Failed; }));

    // The peer answers every check until the agent is Connected.
    ASSERT_TRUE(agent.set_remote_candidates({host("198.18.0.2", 4000)}));
    std::size_t answered = 0;
    for (int step = 0; step < 200 && agent.state() != AgentState::Connected; ++step) {
        const auto sent = socket->copy();
        for (; answered < sent.size(); ++answered) {
            if (sent[answered].request() == nullptr)
                continue;
            const auto answer =
                sign(peer.identity, response(sent[answered].msg.transaction_id, 0, addr("198.18.0.1", 4000)));
            ASSERT_TRUE(agent.handle_input(answer.msg, addr("198.18.0.2", 4000), answer.bytes, answer.signature));
        }
        clock.advance(50ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(agent.state(), AgentState::Connected);
    ASSERT_TRUE(eventually([&] { return copies().back() == agent.selected(); }));
    EXPECT_EQ(copies().back().endpoint, addr("198.18.0.2", 4000));
    for (std::size_t i = 1; i < copies().size(); ++i)
        EXPECT_FALSE(copies()[i] == copies()[i - 1]) << "copy " << i << " repeats the one before";

    // Unanswered keep-alives: the link goes, and only the second watcher hears it.
    std::vector<SelectedLink> second;
    agent.watch_selected([&](const SelectedLink& link) {
        std::lock_guard lock(mutex);
        second.push_back(link);
    });
    const auto first_count = copies().size();
    for (int step = 0; step < 100 && agent.state() == AgentState::Connected; ++step) {
        clock.advance(500ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(agent.state(), AgentState::Connected);
    ASSERT_TRUE(eventually([&] {
        const SelectedLink now = agent.selected();  // not under `mutex`: the watcher takes it under the agent's lock
        std::lock_guard lock(mutex);
        return second.size() >= 2 && second.back() == now;
    }));
    agent.stop();
    EXPECT_EQ(copies().size(), first_count);
}

}  // namespace
}  // namespace agent_test
