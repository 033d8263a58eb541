// Topology::send_buff_vec over a socket that records what it sends and fails
// one chosen datagram: every buffer one datagram to the path's endpoint, in
// order and in rounds, until the first failure, whose error ends the batch.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "runtime/runtime.hpp"
#include "tarnwick_core/topology.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_protocol/buff.hpp"

namespace send_buff_vec_test {
namespace {

using tarnwick_core::SocketAddr;
using tarnwick_core::path::Path;
using tarnwick_core::path::PathMeta;
using tarnwick_core::topology::Topology;
using tarnwick_protocol::Buff;

SocketAddr addr(const char* ip, std::uint16_t port) {
    return SocketAddr(boost::asio::ip::make_address(ip), port);
}

// One datagram as the checks compare it. The test writes each buffer's index into its first byte,
// so this byte shows which buffer arrived at which place in the order.
struct Sent {
    std::uint8_t first_byte = 0;
    SocketAddr to;
    bool operator==(const Sent&) const = default;
};

// Records each datagram; the one with index `fail_at` (counted over the
// socket's life) fails with `error`, and the call ends there.
class ScriptedSocket final : public tarnwick_core::transport::DatagramSocket {
public:
    // Compared with count_, which runs on across calls, so an index can lie in a later round.
    // Empty means that no datagram fails.
    std::optional<std::size_t> fail_at;
    std::error_code error = std::make_error_code(std::errc::network_unreachable);

    // Goes through send_many as a batch of one, so a single send is recorded, counted as a call
    // and made to fail by the same rules. The datagram lives in the coroutine's frame and outlasts
    // the co_await.
    boost::asio::awaitable<tarnwick_core::IoResult<std::size_t>> send(std::span<const std::uint8_t> bytes,
                                                                      SocketAddr dst) override {
        const tarnwick_core::transport::OutDatagram one{bytes, dst};
        const auto r = co_await send_many(std::span(&one, 1));
        if (r.error)
            co_return std::unexpected(r.error);
        co_return bytes.size();
    }
    boost::asio::awaitable<tarnwick_core::transport::SendManyResult> send_many(
        std::span<const tarnwick_core::transport::OutDatagram> datagrams) override {
        // Nothing below suspends, so the lock is never held across a co_await.
        std::lock_guard lock(mutex_);
        ++calls_;
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            // The result carries how many datagrams of this call went out before the failure. With
            // fail_at 150 and rounds of 128, the second call starts at count_ 128 and stops at i =
            // 22. count_ does not advance on a failure, so a further call would fail at the same
            // index.
            if (fail_at && *fail_at == count_)
                co_return tarnwick_core::transport::SendManyResult{i, error};
            // front() needs a non-empty payload; the test's buffers hold two bytes.
            sent_.push_back(Sent{datagrams[i].bytes.front(), datagrams[i].dst});
            ++count_;
        }
        co_return tarnwick_core::transport::SendManyResult{datagrams.size(), {}};
    }
    boost::asio::awaitable<tarnwick_core::IoResult<std::size_t>> recv_many(std::span<Buff>, std::span<std::size_t>,
                                                                           std::vector<SocketAddr>&) override {
        co_return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
    }
    std::optional<std::uint16_t> local_port() const override { return std::nullopt; }

    // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::size_t calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Guards the three members below; mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    std::size_t count_ = 0;
    std::size_t calls_ = 0;
};

TEST(SendBuffVec, EveryBufferInOrderUntilTheFirstFailure) {
    const SocketAddr relay = addr("198.18.1.1", 9000);
    struct Case {
        const char* label;
        std::size_t buffs;
        std::optional<std::size_t> fail_at;
        bool endpoint;
        std::size_t sent;
        std::size_t calls;
        std::string error;  // empty: success
    };
    // Calls follow from rounds of 128: 300 buffers make 128 + 128 + 44, so three calls. Failing
    // index 150 of 200 falls in the second round, which leaves 150 datagrams recorded and two
    // calls. Without an endpoint or without buffers the socket must not be called at all.
    const Case cases[] = {
        {"all go in one call", 3, std::nullopt, true, 3, 1, ""},
        {"rounds of 128", 300, std::nullopt, true, 300, 3, ""},
        {"the first failure ends the batch", 5, 2, true, 2, 1, "io: Network is unreachable"},
        {"a failure in a later round", 200, 150, true, 150, 2, "io: Network is unreachable"},
        {"no endpoint sends nothing", 3, std::nullopt, false, 0, 0, ""},
        {"an empty list", 0, std::nullopt, true, 0, 0, ""},
    };
    runtime::Runtime rt(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new socket for each case, so its counts start at zero. The test keeps its own pointer
        // to read the records after the batch.
        auto socket = std::make_shared<ScriptedSocket>();
        socket->fail_at = c.fail_at;
        Topology topology =
            Topology::create(rt.executor(), socket, (*tarnwick_identity::Identity::generate()).share(), nullptr);
        std::vector<Buff> buffs;
        // The cast wraps at 256: in the case of 300 buffers, index 256 carries 0 again and index
        // 299 carries 43. The comparison below casts in the same way.
        for (std::size_t i = 0; i < c.buffs; ++i)
            buffs.push_back(
                Buff::copy_from_slice_with_headroom(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i), 0xAB}));
        const Path path{{}, PathMeta::orb(1), c.endpoint ? std::optional(relay) : std::nullopt};
        const auto result = rt.block_on(topology.send_buff_vec(path, buffs));
        // Comes before the checks because a failing ASSERT returns from the test and would skip
        // it.
        topology.stop();

        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a successful result.
        if (c.error.empty())
            EXPECT_TRUE(result.has_value()) << result.error().to_string();
        else
            EXPECT_EQ(result ? std::string() : result.error().to_string(), c.error);
        const auto sent = socket->sent();
        ASSERT_EQ(sent.size(), c.sent);
        for (std::size_t i = 0; i < sent.size(); ++i)
            ASSERT_EQ(sent[i], (Sent{static_cast<std::uint8_t>(i), relay})) << i;
        EXPECT_EQ(socket->calls(), c.calls);
    }
}

}  // namespace
}  // namespace send_buff_vec_test
