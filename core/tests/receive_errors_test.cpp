// The receive loop under receive errors, over a transport that fails on demand:
// quiet errors are skipped, a persistent error is backed off and its log bounded.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../src/tarnwick_impl.hpp"
#include "../src/topology_impl.hpp"
#include "logger/logger.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick_core::IoResult;
using tarnwick_core::SocketAddr;
using tarnwick_protocol::Buff;

// Fails every recv_many with the configured error, `limit` times, then waits forever.
struct FailingTransport {
    struct State {
        std::atomic<int> error{EBADF};
        std::atomic<std::size_t> calls{0};
        std::size_t limit = static_cast<std::size_t>(-1);
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> bytes, SocketAddr) {
        co_return bytes.size();
    }
    boost::asio::awaitable<IoResult<std::size_t>> recv_many(std::span<Buff>, std::span<std::size_t>,
                                                            std::vector<SocketAddr>&) {
        const std::size_t n = ++state->calls;
        if (n > state->limit) {
            for (;;)
                co_await runtime::sleep(24h);
        }
        co_return std::unexpected(std::error_code(state->error.load(), std::system_category()));
    }
    std::optional<std::uint16_t> local_port() const { return std::nullopt; }
};
static_assert(tarnwick_core::Transport<FailingTransport>);

using Inner = tarnwick_core::tarnwick::Inner<FailingTransport>;

struct Loop {
    runtime::Runtime rt{1};
    FailingTransport transport;
    std::shared_ptr<Inner> inner;
    runtime::TaskHandle handle;

    explicit Loop(tarnwick_core::tarnwick::Backoff backoff, std::size_t limit = static_cast<std::size_t>(-1),
                  int error = EBADF) {
        transport.state->limit = limit;
        transport.state->error = error;
        auto identity = tarnwick_identity::Identity::generate().value();
        auto topology = tarnwick_core::topology::Topology<FailingTransport>::create(
            rt.executor(), transport, identity, std::make_shared<tarnwick_core::p2p::P2PManager>());
        tarnwick_core::tarnwick::CoreOptions options;
        options.recv_error_backoff = backoff;
        inner = std::make_shared<Inner>(identity, transport, topology, options);
        auto [worker_tx, worker_rx] = runtime::channel<tarnwick_core::tarnwick::ProcessContainer>(4);
        auto [dispatch_tx, dispatch_rx] =
            runtime::channel<runtime::OneshotReceiver<tarnwick_core::tarnwick::PacketsContainer>>(4);
        keep_worker = std::move(worker_rx);
        keep_dispatch = std::move(dispatch_rx);
        handle = runtime::spawn(rt.executor(), Inner::run(inner, {worker_tx}, dispatch_tx));
    }
    ~Loop() {
        handle.abort();
        rt.stop();
    }
    std::size_t calls() const { return transport.state->calls.load(); }

    runtime::Receiver<tarnwick_core::tarnwick::ProcessContainer> keep_worker;
    runtime::Receiver<runtime::OneshotReceiver<tarnwick_core::tarnwick::PacketsContainer>> keep_dispatch;
};

std::size_t count_lines(const logger::Capture& log, std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : log.lines())
        n += line.find(text) != std::string::npos;
    return n;
}

bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ReceiveErrors, PersistentErrorPausesTheLoop) {
    logger::Capture log(logger::Level::Error);
    Loop loop({1h, 1h});
    ASSERT_TRUE(wait_until([&] { return loop.calls() >= 1; }));
    std::this_thread::sleep_for(50ms);
    // A spinning loop would have retried thousands of times by now.
    EXPECT_EQ(loop.calls(), 1u);
    EXPECT_EQ(count_lines(log, "receive packet failed"), 1u);
    EXPECT_TRUE(log.contains("receive packet failed error=\"Bad file descriptor\" kind=\"InvalidHandle\""));
}

TEST(ReceiveErrors, RepeatedFailuresLogABoundedNumberOfLines) {
    logger::Capture log(logger::Level::Error);
    Loop loop({1us, 1us}, /*limit=*/300);
    ASSERT_TRUE(wait_until([&] { return loop.calls() > 300; }));
    const std::size_t lines = count_lines(log, "receive packet failed");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 5u);
}

TEST(ReceiveErrors, QuietErrorsAreSkippedWithoutLogOrPause) {
    for (int error : {ECONNRESET, EAGAIN, ETIMEDOUT}) {
        SCOPED_TRACE(error);
        logger::Capture log(logger::Level::Trace);
        Loop loop({1h, 1h}, /*limit=*/50, error);
        // With the hour-long pause a logged error would stop the count at 1.
        ASSERT_TRUE(wait_until([&] { return loop.calls() > 50; }));
        EXPECT_EQ(count_lines(log, "receive packet failed"), 0u);
    }
}

TEST(ReceiveErrors, BackoffDoublesUpToItsLimit) {
    const tarnwick_core::tarnwick::Backoff b{1ms, 10ms};
    EXPECT_EQ(b.delay(0), 1ms);
    EXPECT_EQ(b.delay(1), 2ms);
    EXPECT_EQ(b.delay(3), 8ms);
    EXPECT_EQ(b.delay(4), 10ms);
    EXPECT_EQ(b.delay(1000), 10ms);
}

}  // namespace
