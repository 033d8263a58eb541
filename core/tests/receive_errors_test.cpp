// The receive loop under receive errors, over a socket that fails on demand:
// quiet errors are skipped, a persistent error is backed off on the core's clock
// and its log bounded; the back-off, retry and ticker decisions as tables.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "tarnwick_core/tarnwick.hpp"
#include "tarnwick_core/timer.hpp"
#include "tarnwick_core/transport/datagram.hpp"
#include "tarnwick_testing/p2p.hpp"
#include "tarnwick_testing/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick_core::IoResult;
using tarnwick_core::SocketAddr;
using tarnwick_protocol::Buff;
using tarnwick_testing::eventually;

// Fails every recv_many with the configured error, `limit` times, then waits
// forever; records the core clock's reading at each call.
class FailingSocket final : public tarnwick_core::transport::DatagramSocket {
public:
    FailingSocket(std::shared_ptr<const runtime::Clock> clock, std::size_t limit, int error)
        : clock_(std::move(clock)), limit_(limit), error_(error) {}

    boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> bytes, SocketAddr) override {
        co_return bytes.size();
    }
    boost::asio::awaitable<IoResult<std::size_t>> recv_many(std::span<Buff>, std::span<std::size_t>,
                                                            std::vector<SocketAddr>&) override {
        {
            std::lock_guard lock(mutex_);
            times_.push_back(clock_->now());
        }
        const std::size_t n = ++calls_;
        if (n > limit_) {
            for (;;)
                co_await runtime::sleep(24h);
        }
        co_return std::unexpected(std::error_code(error_, std::system_category()));
    }
    std::optional<std::uint16_t> local_port() const override { return std::nullopt; }

    std::size_t calls() const { return calls_.load(); }
    std::vector<runtime::TimePoint> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    std::shared_ptr<const runtime::Clock> clock_;
    std::size_t limit_;
    int error_;
    std::atomic<std::size_t> calls_{0};
    mutable std::mutex mutex_;
    std::vector<runtime::TimePoint> times_;
};

// A core over the failing socket with its receive loop running; timers on `clock`.
struct Loop {
    runtime::Runtime rt{1};
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<FailingSocket> socket;
    std::optional<tarnwick_core::tarnwick::Tarnwick> core;
    runtime::TaskHandle handle;

    explicit Loop(tarnwick_core::timer::Backoff backoff, std::size_t limit = static_cast<std::size_t>(-1),
                  int error = EBADF)
        : socket(std::make_shared<FailingSocket>(clock, limit, error)) {
        tarnwick_core::tarnwick::CoreOptions options;
        options.workers = 1;
        options.recv_error_backoff = backoff;
        options.clock = clock;
        options.p2p = tarnwick_testing::p2p::offline_settings();
        auto [built, loop] = tarnwick_core::tarnwick::Tarnwick::auto_(
            rt.executor(), tarnwick_identity::Identity::generate().value().share(), socket, nullptr, options);
        core.emplace(std::move(built));
        handle = runtime::spawn(rt.executor(), std::move(loop));
    }
    ~Loop() {
        handle.abort();
        core->topology().stop();
        rt.stop();
    }
    std::size_t calls() const { return socket->calls(); }
};

TEST(ReceiveErrors, PersistentErrorPausesTheLoop) {
    logger::Capture log(logger::Level::Error);
    Loop loop({1h, 4h});
    // The core's clock moves only when stepped, so the reads' clock readings
    // show each pause after an error: 1 h, then 2 h, then 4 h.
    ASSERT_TRUE(eventually([&] {
        loop.clock->advance(1h);
        return loop.calls() >= 4;
    }));
    const auto times = loop.socket->times();
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_GE(times[i] - times[i - 1], std::chrono::hours(1 << (i - 1))) << "read " << i;
    EXPECT_TRUE(log.contains("receive packet failed error=\"Bad file descriptor\" kind=\"InvalidHandle\""));
}

TEST(ReceiveErrors, RepeatedFailuresLogABoundedNumberOfLines) {
    logger::Capture log(logger::Level::Error);
    Loop loop({1us, 1us}, /*limit=*/300);
    ASSERT_TRUE(eventually([&] {
        loop.clock->advance(1ms);
        return loop.calls() > 300;
    }));
    const std::size_t lines = log.count("receive packet failed");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 5u);
}

TEST(ReceiveErrors, QuietErrorsAreSkippedWithoutLogOrPause) {
    for (int error : {ECONNRESET, EAGAIN, ETIMEDOUT}) {
        SCOPED_TRACE(error);
        logger::Capture log(logger::Level::Trace);
        Loop loop({1h, 1h}, /*limit=*/50, error);
        // The core's clock never moves here: a pause would stop the count at 1.
        ASSERT_TRUE(eventually([&] { return loop.calls() > 50; }));
        EXPECT_EQ(log.count("receive packet failed"), 0u);
    }
}

TEST(ReceiveErrors, RetryGrowsItsWaitAndASuccessResetsIt) {
    tarnwick_core::timer::Retry retry({1s, 3s});
    const runtime::TimePoint t0{std::chrono::hours(24)};
    EXPECT_EQ(retry.on_failure(t0), t0 + 1s);
    EXPECT_EQ(retry.on_failure(t0 + 1s), t0 + 3s);
    EXPECT_EQ(retry.on_failure(t0 + 3s), t0 + 6s);  // capped at 3 s
    retry.on_success();
    EXPECT_EQ(retry.on_failure(t0 + 10s), t0 + 11s);
}

TEST(ReceiveErrors, TickerRunsPassesThatFellBehindOneAfterTheOther) {
    const runtime::TimePoint t0{std::chrono::hours(24)};
    tarnwick_core::timer::Ticker ticker(5s, t0);
    EXPECT_EQ(ticker.next(), t0);
    EXPECT_EQ(ticker.after_pass(), t0 + 5s);
    EXPECT_EQ(ticker.after_pass(), t0 + 10s);  // due at once when the pass ran late
}

TEST(ReceiveErrors, BackoffDoublesUpToItsLimit) {
    const tarnwick_core::timer::Backoff b{1ms, 10ms};
    EXPECT_EQ(b.delay(0), 1ms);
    EXPECT_EQ(b.delay(1), 2ms);
    EXPECT_EQ(b.delay(3), 8ms);
    EXPECT_EQ(b.delay(4), 10ms);
    EXPECT_EQ(b.delay(1000), 10ms);
}

}  // namespace
