// A device's relay links against fake relays in a private network namespace:
// one relay answers 30 ms late, one never answers. Latency, reachability and
// loss must show in the snapshot and in the metrics text, and every handshake
// on the wire must verify on its own (Ed25519 over public key ‖ seq).

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "inner.hpp"
#include "metrics/metrics.hpp"
#include "orb_support.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_core/orb/dispatch.hpp"
#include "tarnwick_core/orb/metrics.hpp"
#include "tarnwick_protocol/packet.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/fake_relay.hpp"
#include "tarnwick_testing/netns.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tarnwick_core::orb;
using orb_test::addr;
using orb_test::send_patch;
using tarnwick_testing::eventually;
using tarnwick_testing::NetNs;

#define SKIP_UNLESS_ROOT()            \
    if (!tarnwick_testing::is_root()) \
    GTEST_SKIP() << "needs root for network namespaces"

// The overlay socket for this test: a UDP socket of the device's namespace
// that records every datagram it sends.
class UdpSocket final : public tarnwick_core::transport::DatagramSocket {
public:
    // Takes over an already bound descriptor. A socket stays in the network namespace it was
    // created in, so the runtime's threads can use it without entering that namespace.
    UdpSocket(runtime::Executor ex, int fd) : socket_(ex, asio::ip::udp::v4(), fd) {}

    asio::awaitable<tarnwick_core::IoResult<std::size_t>> send(std::span<const std::uint8_t> bytes,
                                                               SocketAddr dst) override {
        {
            // The lock covers only the recording and is released before the co_await, so it is
            // never held while the coroutine is suspended. Datagrams are recorded before sending,
            // so one whose send fails is in the list too.
            std::lock_guard lock(mutex_);
            sent_.emplace_back(bytes.begin(), bytes.end());
        }
        // as_tuple returns the error code as a value, so a failed send becomes an IoResult and not
        // an exception.
        auto [ec, n] = co_await socket_.async_send_to(asio::buffer(bytes.data(), bytes.size()), dst,
                                                      asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return std::unexpected(std::error_code(ec.value(), std::generic_category()));
        co_return n;
    }
    asio::awaitable<tarnwick_core::IoResult<std::size_t>> recv_many(std::span<tarnwick_protocol::Buff>,
                                                                    std::span<std::size_t>,
                                                                    std::vector<SocketAddr>&) override {
        // Receiving goes through receive_into instead, so this part of the interface only reports
        // that it is unsupported.
        co_return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
    }
    std::optional<std::uint16_t> local_port() const override { return socket_.local_endpoint().port(); }

    // Reads datagrams and hands kind-3 bodies to the relay, as the control-packet dispatch does.
    runtime::Task<void> receive_into(std::shared_ptr<OrbRelay> relay) {
        for (;;) {
            auto buff = tarnwick_protocol::Buff::with_capacity(2048);
            SocketAddr from;
            auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buff.spare_from_start().data(), 2048), from,
                                                               asio::as_tuple(asio::use_awaitable));
            // Any receive error ends the loop, including the one raised when the operation is
            // cancelled.
            if (ec)
                co_return;
            buff.set_len(n);
            // Datagrams whose header does not decode, or that are of another kind, are passed over
            // and the loop goes on.
            auto header = tarnwick_protocol::decode_header(buff);
            if (header && header->kind == tarnwick_protocol::PacketKind::HandshakeReply)
                dispatch_handshake_reply(*relay, from, buff);
        }
    }

    std::vector<std::vector<std::uint8_t>> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    asio::ip::udp::socket socket_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> sent_;
};

// Steady time plus a jump the test makes between rounds, so that outstanding
// handshakes expire without waiting 2 s while round trips stay real.
class JumpClock final : public runtime::Clock {
public:
    runtime::TimePoint now() const override { return std::chrono::steady_clock::now() + jump_.load(); }
    // The load and the store are separate steps, so only one thread may call jump at a time; now
    // may run alongside it.
    void jump(runtime::Duration d) { jump_.store(jump_.load() + d); }

private:
    std::atomic<runtime::Duration> jump_{runtime::Duration::zero()};
};

// These addresses must match the --listen arguments in SetUp. They are also defined ahead of
// kConfig, which copies them during static initialisation in the order of definition.
const SocketAddr kSlow = addr("198.18.1.2", 4001);
const SocketAddr kSilent = addr("198.18.1.2", 4002);

class RelayNetns : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before anything is created, since making the namespaces already needs root.
        if (!tarnwick_testing::is_root())
            GTEST_SKIP() << "needs root for network namespaces";
        auto d = NetNs::create();
        auto r = NetNs::create();
        ASSERT_TRUE(d && r);
        device_.emplace(std::move(*d));
        relays_.emplace(std::move(*r));
        ASSERT_TRUE(device_->link(*relays_, "198.18.1.1/24", "198.18.1.2/24"));
        slow_ = tarnwick_testing::FakeRelayProcess::start(
            *relays_, {"--listen", "198.18.1.2:4001", "--orb-id", "10", "--delay-ms", "30", "--run-for", "60"});
        silent_ = tarnwick_testing::FakeRelayProcess::start(
            *relays_, {"--listen", "198.18.1.2:4002", "--orb-id", "11", "--loss", "1", "--run-for", "60"});
        ASSERT_TRUE(slow_ && silent_);
        auto fd = device_->run([] {
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, "198.18.1.1", &a.sin_addr);
            // A failed socket call also leaves s at -1, so both kinds of failure reach the
            // assertion below as a negative descriptor.
            if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(s);
                return -1;
            }
            return s;
        });
        ASSERT_TRUE(fd && *fd >= 0);
        socket_ = std::make_shared<UdpSocket>(rt_.executor(), *fd);
    }

    void TearDown() override { rt_.stop(); }

    // Every handshake on the wire verifies independently; the relays saw no bad one.
    void check_wire() {
        const auto sent = socket_->sent();
        ASSERT_FALSE(sent.empty());
        for (const auto& bytes : sent) {
            // The size is asserted before the datagram is parsed, so the fields are not read from
            // one of the wrong length.
            ASSERT_EQ(bytes.size(), 123u);
            EXPECT_TRUE(orb_test::signature_valid(orb_test::read_handshake(bytes)));
        }
        // Stopping a fake relay yields its summary text, so this has to be the last step of a
        // test: no replies come after it.
        const std::string slow = slow_->stop();
        const std::string silent = silent_->stop();
        // The spaces around the field make the search match the whole name and the whole value.
        EXPECT_NE(slow.find(" invalid=0 "), std::string::npos) << slow;
        EXPECT_NE(silent.find(" invalid=0 "), std::string::npos) << silent;
        EXPECT_NE(silent.find(" replies=0 "), std::string::npos) << silent;
    }

    // Members are destroyed in reverse order: the fixture's hold on the socket goes before the
    // runtime whose executor it uses, and the relay processes go before the namespaces they run
    // in.
    std::optional<NetNs> device_, relays_;
    std::unique_ptr<tarnwick_testing::FakeRelayProcess> slow_, silent_;
    runtime::Runtime rt_{2};
    std::shared_ptr<UdpSocket> socket_;
};

// Each group has a single relay with a single address, so a group's latency must equal that of its
// relay.
const std::vector<OrbGroupConfig> kConfig{orb_test::group(1, {orb_test::orb(10, {kSlow})}),
                                          orb_test::group(2, {orb_test::orb(11, {kSilent})})};

bool has_line(const std::string& text, const std::string& line) {
    // The newline pins the end of the value: a search for a value of 1 would otherwise also match
    // 1000.
    return text.find(line + "\n") != std::string::npos;
}

// Rounds driven by hand: ping, wait for the slow relay's reply, jump 2.1 s.
runtime::Task<bool> drive_rounds(Inner& inner, JumpClock& clock, runtime::Receiver<Event>& events, int rounds) {
    using namespace runtime::operators;
    for (int round = 0; round < rounds; ++round) {
        inner.prepare_ping(clock.now());
        std::vector<std::uint32_t> groups{1, 2};
        auto sending = inner.send_handshakes(std::move(groups));
        auto sent = co_await std::move(sending);
        if (!sent)
            co_return false;
        // Only the slow relay answers, so one event is expected per round. Index 0 means the
        // receive finished first; a timeout, or an empty result from a closed channel, fails the
        // run.
        auto waiting = events.recv() || runtime::sleep(3s);
        auto got = co_await std::move(waiting);
        if (got.index() != 0 || !std::get<0>(got))
            co_return false;
        // Events are handled in this coroutine, so nothing else touches inner while a round is
        // being processed.
        inner.dispatch_event(std::move(*std::get<0>(got)));
        // Goes past the 2 s deadline, so the next prepare_ping finds the silent relay's handshake
        // expired and counts it as lost.
        clock.jump(2100ms);
    }
    // One more ping settles the handshake left open by the last round; without it the silent relay
    // would be one sample short of the number of rounds.
    inner.prepare_ping(clock.now());
    inner.publish_snapshot();
    co_return true;
}

TEST_F(RelayNetns, LatencyReachabilityAndLossInVirtualRounds) {
    JumpClock clock;
    auto [tx, rx] = runtime::channel<Event>(kEventQueueSize);
    auto snapshot = std::make_shared<SharedSnapshot>();
    // The test stands in for the relay task: it keeps rx and an Inner of its own, while this
    // OrbRelay queues the replies and reads the shared snapshot.
    auto relay = std::make_shared<OrbRelay>(tx, snapshot);
    Inner inner(orb_test::make_identity(), socket_, snapshot, clock);
    inner.patch_orbs(kConfig);
    // Has to be running before the rounds begin, because replies reach rx only by way of this
    // loop.
    runtime::ScopedTask receiving = runtime::spawn(rt_.executor(), socket_->receive_into(relay));

    constexpr int kRounds = 6;
    ASSERT_TRUE(rt_.block_on(drive_rounds(inner, clock, rx, kRounds)));

    const OrbState& slow = inner.groups().at(1).orbs.at(10);
    const OrbState& silent = inner.groups().at(2).orbs.at(11);
    EXPECT_TRUE(slow.reachable);
    // The relay holds each answer back for 30 ms, so a real round trip cannot be shorter.
    EXPECT_GE(slow.latency, 30u);
    EXPECT_LT(slow.latency, 500u);
    EXPECT_EQ(slow.endpoints[0].tracker.lose_rate(), 0.0);
    EXPECT_FALSE(silent.reachable);
    EXPECT_EQ(silent.latency, 1000u);
    // Six rounds give six losses: five settled by the ping of the following round and the last by
    // the extra ping at the end.
    EXPECT_EQ(silent.endpoints[0].tracker.samples().size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(silent.endpoints[0].tracker.lose_rate(), 1.0);

    EXPECT_EQ(relay->lookup_address(1), kSlow);
    EXPECT_EQ(relay->lookup_address(2), std::nullopt);
    // Group 1 wins because its latency, below 500, is lower than the 1000 of group 2.
    EXPECT_EQ(relay->get_fallback_endpoint(), (Fallback{1, kSlow}));
    auto status = relay->get_status();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].latency, slow.latency);
    EXPECT_TRUE(status[0].status[0].connected);
    EXPECT_EQ(status[1].latency, 1000u);
    EXPECT_FALSE(status[1].status[0].connected);

    const std::string text = metrics::Registry::global().render_text();
    for (const std::string& line : {
             // Doubled braces are how fmt writes a literal brace; the plain strings below use
             // single ones.
             fmt::format("orb_node_latency{{orb=\"10\",group=\"1\",endpoint=\"198.18.1.2:4001\"}} {}", slow.latency),
             std::string("orb_node_loss_rate{orb=\"10\",group=\"1\",endpoint=\"198.18.1.2:4001\"} 0"),
             std::string("orb_node_latency{orb=\"11\",group=\"2\",endpoint=\"198.18.1.2:4002\"} 1000"),
             std::string("orb_node_loss_rate{orb=\"11\",group=\"2\",endpoint=\"198.18.1.2:4002\"} 1"),
             fmt::format("orb_group_latency{{group=\"1\"}} {}", slow.latency),
             std::string("orb_group_latency{group=\"2\"} 1000"),
         })
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
    check_wire();
}

// The real task on a shorter rhythm: the slow relay becomes the group's address
// and the fallback; the silent one shows its losses once handshakes expire.
// The rhythm stays above the 2 s deadline: a ping within 2 s of the previous
// one supersedes the outstanding handshakes instead of counting them lost.
TEST_F(RelayNetns, RelayTaskOnAShortRhythm) {
    auto relay = OrbRelay::create(rt_.executor(), orb_test::make_identity(), socket_, {.period = 2100ms});
    runtime::ScopedTask receiving = runtime::spawn(rt_.executor(), socket_->receive_into(relay));
    ASSERT_TRUE(rt_.block_on(send_patch(relay, kConfig)));

    ASSERT_TRUE(eventually([&] { return relay->lookup_address(1) == kSlow; }, 10s));
    // The label values must be spelled and ordered exactly as the relay's own, orb, group,
    // endpoint, to reach the same gauge.
    auto loss = METRIC_NODE_LOSS_RATE().with({"11", "2", "198.18.1.2:4002"});
    ASSERT_TRUE(loss.has_value());
    // The silent relay never answers, so the rate is expected at 1.0 once a handshake has expired;
    // at 2.1 s a round, 10 s leaves time for several.
    ASSERT_TRUE(eventually([&] { return loss->get() == 1.0; }, 10s));
    EXPECT_EQ(relay->lookup_address(2), std::nullopt);
    EXPECT_EQ(relay->get_fallback_endpoint(), (Fallback{1, kSlow}));
    auto status = relay->get_status();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_GE(status[0].latency, 30u);
    EXPECT_LT(status[0].latency, 500u);
    EXPECT_FALSE(status[1].status[0].connected);
    // The task is stopped first, so that check_wire does not shut down relays that are still being
    // pinged.
    relay->stop();
    check_wire();
}

}  // namespace
