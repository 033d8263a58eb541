// The probing task on a recording socket: what goes on the wire, name
// resolution through an injected resolver, and that a pending resolution holds
// no lock that answers need.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "tarnwick_core/p2p/binding.hpp"
#include "tarnwick_core/p2p/server_gather.hpp"
#include "tarnwick_protocol/packet.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick_core::p2p;
using candidate::CandidateType;
using candidate::LocalCandidates;
using server::Answer;
using server::ServerGather;
using SocketAddr = candidate::SocketAddr;
namespace ip = boost::asio::ip;

// Runs ServerGather's background task against a fake socket while the test thread watches its
// effects. A test fills Settings with addresses or an injected resolver, creates the gather, and
// waits with eventually for a recorded datagram or a counted resolution. It then decodes the
// recorded bytes and plays the server itself by passing answers straight to handle_input. The task
// and the test thread share the socket's record, guarded by a mutex, and the atomic g_resolutions.
// That counter outlives a single test, so it is reset before each create.
const SocketAddr kGatherServer(ip::make_address("198.18.0.1"), 3479);
const SocketAddr kGatherMapped(ip::make_address("198.18.1.2"), 41641);

// Records every datagram sent; receives nothing.
class RecordingSocket final : public tarnwick_core::transport::DatagramSocket {
public:
    struct Sent {
        std::vector<std::uint8_t> bytes;
        SocketAddr to;
    };

    boost::asio::awaitable<tarnwick_core::IoResult<std::size_t>> send(std::span<const std::uint8_t> bytes,
                                                                      SocketAddr dst) override {
        // The guard's scope has no suspension point, so the mutex is unlocked by the thread that
        // locked it.
        std::lock_guard guard(lock_);
        // The bytes are copied because the span only views the sender's buffer, which may be gone
        // when a test reads the record.
        sent_.push_back(Sent{{bytes.begin(), bytes.end()}, dst});
        co_return bytes.size();
    }
    boost::asio::awaitable<tarnwick_core::IoResult<std::size_t>> recv_many(std::span<tarnwick_protocol::Buff>,
                                                                           std::span<std::size_t>,
                                                                           std::vector<SocketAddr>&) override {
        // Answers reach the gather through handle_input here, so a receive fails at once instead
        // of suspending.
        co_return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
    }
    std::optional<std::uint16_t> local_port() const override { return 41641; }

    // Returns a copy taken under the lock, so a test can index it while the task may still be
    // sending; a reference would escape the mutex.
    std::vector<Sent> sent() const {
        std::lock_guard guard(lock_);
        return sent_;
    }

private:
    mutable std::mutex lock_;
    std::vector<Sent> sent_;
};

// Atomic because the resolvers run on the runtime's executor while the test thread reads the
// count.
std::atomic<int> g_resolutions{0};

// Gives the server's address three times, as a resolver may.
runtime::Task<std::expected<std::vector<SocketAddr>, std::string>> resolve_duplicates(std::string name,
                                                                                      std::uint16_t port) {
    ++g_resolutions;
    EXPECT_EQ(name, "p2p.test");
    EXPECT_EQ(port, 3479);
    co_return std::vector<SocketAddr>{kGatherServer, kGatherServer, kGatherServer};
}

// A resolver that takes an hour.
runtime::Task<std::expected<std::vector<SocketAddr>, std::string>> resolve_slowly(std::string, std::uint16_t) {
    // Counted before the sleep, so a count of 1 tells a test that the resolution has begun and is
    // still pending.
    ++g_resolutions;
    co_await runtime::sleep(1h);
    co_return std::unexpected(std::string("timeout"));
}

// Waits (bounded) until `pred` holds.
template <class P>
bool eventually(P pred) {
    // Sleeps 500 times for 10 ms, so it gives up after roughly 5 s; the check after the loop
    // catches a condition that came true during the last sleep.
    for (int k = 0; k < 500; ++k) {
        if (pred())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

struct ProbeOnWire {
    tarnwick_protocol::PacketHeader header;
    tarnwick_protocol::Binding body;
    message::BindMessage message;
};

// The decoding order matters: decode_header leaves the buffer at the body, Binding::decode reads
// on from there, and the message is then parsed from the bytes the body carries.
ProbeOnWire decode(const std::vector<std::uint8_t>& bytes) {
    auto buf = tarnwick_protocol::Buff::with_capacity(bytes.size());
    EXPECT_TRUE(buf.append(bytes));
    auto header = tarnwick_protocol::decode_header(buf);
    EXPECT_TRUE(header);
    auto body = tarnwick_protocol::Binding::decode(buf);
    EXPECT_TRUE(body);
    auto msg = message::BindMessage::decode(body->message.span());
    EXPECT_TRUE(msg);
    return {*header, *body, *msg};
}

TEST(ServerGather, ResolvedDuplicatesGiveOneServerProbedWithTheProbePacket) {
    runtime::Runtime rt(2);
    auto socket = std::make_shared<RecordingSocket>();
    auto local = LocalCandidates::from({});
    const tarnwick_identity::id::DeviceID own{{1, 2, 3, 4, 5}};
    server::Settings settings;
    settings.name = "p2p.test";
    settings.resolve = resolve_duplicates;
    // Must come before create, since the task may call the resolver as soon as it exists.
    g_resolutions = 0;
    auto gather = ServerGather::create(rt.executor(), own, local, socket, std::move(settings));

    ASSERT_TRUE(eventually([&] { return !socket->sent().empty(); }));
    EXPECT_EQ(g_resolutions.load(), 1);
    ASSERT_EQ(gather.servers().size(), 1u);
    const auto sent = socket->sent();
    // One datagram for three resolved addresses shows that duplicates are dropped before probing.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, kGatherServer);

    const auto probe = decode(sent[0].bytes);
    EXPECT_EQ(probe.header.kind, tarnwick_protocol::PacketKind::Binding);
    // Checks that all bits of the mask are set, whatever the remaining bits of the id hold.
    EXPECT_EQ(probe.header.packet_id & tarnwick_protocol::kPacketIdBits, tarnwick_protocol::kPacketIdBits);
    EXPECT_EQ(probe.header.src, own);
    EXPECT_TRUE(probe.header.dst.is_zero());
    EXPECT_EQ(probe.body.device, own);
    EXPECT_EQ(probe.body.signature.to_vec(), std::vector<std::uint8_t>(32, 0));
    EXPECT_EQ(probe.message.transaction_id, gather.servers()[0].transaction_id);

    // Built with the id read off the wire, as a real server would echo it.
    const message::BindMessage answer{probe.message.transaction_id, message::BindResponse{0, kGatherMapped}};
    EXPECT_EQ(gather.handle_input(answer, kGatherServer), Answer::Accepted);
    // The first call closed the probe, so the identical message finds nothing outstanding.
    EXPECT_EQ(gather.handle_input(answer, kGatherServer), Answer::NotOutstanding);
    const auto got = local.get();
    // The set started empty, so its single entry can only come from the accepted answer.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].typ, CandidateType::ServerReflexive);
    EXPECT_EQ(got[0].address, kGatherMapped);

    gather.stop();
    ASSERT_TRUE(eventually([&] { return gather.task().is_finished(); }));
}

TEST(ServerGather, GivenAddressesAreNeverResolved) {
    runtime::Runtime rt(2);
    auto socket = std::make_shared<RecordingSocket>();
    server::Settings settings;
    settings.addresses = {kGatherServer};
    // A wrong call to this resolver would show twice: the counter would rise, and the first probe
    // would be held up past the limit of the wait.
    settings.resolve = resolve_slowly;
    g_resolutions = 0;
    auto gather = ServerGather::create(rt.executor(), {}, LocalCandidates::from({}), socket, std::move(settings));
    ASSERT_TRUE(eventually([&] { return !socket->sent().empty(); }));
    // Checked only after a datagram went out, when the task is already past the point where it
    // would have resolved.
    EXPECT_EQ(g_resolutions.load(), 0);
    gather.stop();
}

TEST(ServerGather, PendingResolutionHoldsNoLockAndStopEndsTheTask) {
    runtime::Runtime rt(2);
    auto socket = std::make_shared<RecordingSocket>();
    server::Settings settings;
    settings.resolve = resolve_slowly;
    g_resolutions = 0;
    auto gather = ServerGather::create(rt.executor(), {}, LocalCandidates::from({}), socket, std::move(settings));
    ASSERT_TRUE(eventually([] { return g_resolutions.load() == 1; }));

    // Answers are handled at once while the name is being resolved.
    const message::BindMessage answer{7, message::BindResponse{0, kGatherMapped}};
    // With a lock held across the resolution, this call would block on the sleeping resolver. No
    // server is known yet, so no transaction id can match.
    EXPECT_EQ(gather.handle_input(answer, kGatherServer), Answer::NotOutstanding);
    EXPECT_TRUE(gather.servers().empty());
    EXPECT_TRUE(socket->sent().empty());

    gather.stop();
    ASSERT_TRUE(eventually([&] { return gather.task().is_finished(); }));
    // The resolver sleeps for an hour, so finishing this soon means the task was cancelled and did
    // not run to its end.
    EXPECT_TRUE(gather.task().is_aborted());
}

}  // namespace
