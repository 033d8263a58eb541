#pragma once
// The state behind every copy of one UdpTransport.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "os/syscalls.hpp"
#include "os/udp_batch.hpp"
#include "os/udp_receive.hpp"
#include "tarnwick_core/transport.hpp"
#include "tarnwick_core/transport/udp.hpp"
#include "tarnwick_protocol/buff.hpp"

namespace tarnwick_core {

namespace udp_detail {

// Asio reports OS failures (and cancellation) in Boost's system category; the
// transport's callers get them as plain errno values.
inline std::error_code to_std(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
        return {ec.value(), std::system_category()};
    }
    return ec;
}

// One batched sender with its translation array; taken from the socket's pool
// for one send_many call, since a sender is not safe to share between calls.
struct PooledSender {
    PooledSender(os::SegmentOffload& offload, os::Syscalls& sys) : sender(offload, sys) {}
    os::UdpBatchSender sender;
    std::array<os::OutDatagram, os::kMaxBatchDatagrams> out;
};

// Receive offload state: the messages of the last recvmmsg and how far the
// caller has taken their datagrams. Only the receive loop touches it.
struct GroReceive {
    explicit GroReceive(os::Syscalls& sys);

    // Hands on up to min(buffs, lens, kRecvBatch) datagrams: first those left
    // from the last read, else from one new non-waiting recvmmsg (EAGAIN when
    // nothing is queued).
    IoResult<std::size_t> take(int fd, std::span<tarnwick_protocol::Buff> buffs, std::span<std::size_t> lens,
                               std::vector<SocketAddr>& sources);

    // True when the last recvmmsg read fewer messages than it asked for (the
    // socket's queue was empty then) and every datagram of them has been handed on.
    bool drained() const;

    // Room behind each head for the rest of a coalesced message.
    static constexpr std::size_t kTailSize = os::kGroBufferSize - tarnwick_protocol::kRecvBuffSize;

    os::UdpBatchReceiver receiver;
    // Where each message starts; a single datagram is handed on in it as it is.
    std::array<tarnwick_protocol::Buff, kRecvBatch> heads;
    std::vector<std::uint8_t> tails;  // kRecvBatch * kTailSize
    std::array<os::ReceivedMessage, kRecvBatch> messages;
    std::size_t count = 0;    // messages read by the last call
    std::size_t message = 0;  // the next message to hand on
    std::size_t segment = 0;  // its next datagram
};

}  // namespace udp_detail

struct UdpTransport::Shared {
    Shared(boost::asio::any_io_executor executor, os::Syscalls& s) : socket(std::move(executor)), sys(s) {}

    boost::asio::ip::udp::socket socket;
    os::Syscalls& sys;
    std::optional<os::SegmentOffload> offload;  // set once at creation
    std::mutex senders_mutex;
    std::vector<std::unique_ptr<udp_detail::PooledSender>> idle_senders;  // guarded by senders_mutex
    std::unique_ptr<udp_detail::GroReceive> gro;                          // null: receive offload off
    // The last read emptied the socket's queue: the receive loop's next read
    // waits for readiness first instead of asking the kernel for nothing. Only
    // the receive loop touches it.
    bool drained = false;
};

}  // namespace tarnwick_core
