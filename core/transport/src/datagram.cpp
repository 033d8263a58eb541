/*
 * Default DatagramSocket behaviour for sockets without batching: send_many awaits one send per
 * datagram in order and stops at the first failure, so result.sent is also the index of the
 * datagram that failed.
 */
#include "tarnwick_core/transport/datagram.hpp"

namespace tarnwick_core::transport {

boost::asio::awaitable<SendManyResult> DatagramSocket::send_many(std::span<const OutDatagram> datagrams) {
    SendManyResult result;
    for (const OutDatagram& d : datagrams) {
        const IoResult<std::size_t> sent = co_await send(d.bytes, d.dst);
        if (!sent) {
            result.error = sent.error();
            co_return result;
        }
        ++result.sent;
    }
    co_return result;
}

// Takes nothing, so the caller still holds the whole batch.
SendManyResult DatagramSocket::try_send_many(std::span<const OutDatagram> /*datagrams*/) {
    return SendManyResult{0, std::make_error_code(std::errc::operation_would_block)};
}

std::optional<double> DatagramSocket::receive_queue_fill() const {
    return std::nullopt;
}

}  // namespace tarnwick_core::transport
