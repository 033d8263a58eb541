#pragma once
// DatagramSocket: the one small interface through which the core's engines (the
// network send path, the relay link manager, the connectivity agents, the P2P
// server probing) send and receive datagrams. Production wraps the overlay's UDP
// socket; tests use an in-memory or recording implementation. Engines hold a
// std::shared_ptr<DatagramSocket> and are plain classes compiled once, whatever
// the socket is.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnwick_core/transport.hpp"
#include "tarnwick_protocol/buff.hpp"

namespace tarnwick_core::transport {

// One datagram of a send_many call: its bytes and where it goes. The bytes must
// stay valid until the call completes.
struct OutDatagram {
    std::span<const std::uint8_t> bytes;
    SocketAddr dst;
};

// What a send_many call did: datagrams [0, sent) went out, in order. When
// `error` is set, datagram `sent` failed with it and the ones behind it were not
// tried; the caller decides whether to go on with the rest.
struct [[nodiscard]] SendManyResult {
    std::size_t sent = 0;
    std::error_code error;
};

class DatagramSocket {
public:
    virtual ~DatagramSocket() = default;

    // Sends the bytes as one datagram to `dst`; gives the number of bytes sent.
    // Waits while the socket cannot take it (never reports EAGAIN). The bytes
    // must stay valid until the returned task completes.
    [[nodiscard]] virtual boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> bytes,
                                                                             SocketAddr dst) = 0;

    // Sends the datagrams in order, each as the one datagram that send() would
    // make of it (the peers see no difference), with as few system calls as the
    // socket allows. Waits while the socket cannot take them (never reports
    // EAGAIN). The order per destination is kept. This default sends them one by one.
    [[nodiscard]] virtual boost::asio::awaitable<SendManyResult> send_many(std::span<const OutDatagram> datagrams);

    // send_many without waiting, callable from any thread (a TAP reader sends a
    // small batch itself this way). Where the socket cannot take a datagram now,
    // `error` is operation_would_block and the datagrams from `sent` on are left
    // for send_many. This default takes none.
    [[nodiscard]] virtual SendManyResult try_send_many(std::span<const OutDatagram> datagrams);

    // Waits until at least one datagram is queued, then takes up to
    // min(buffs, lens, kRecvBatch) datagrams in one go: datagram i fills buffer i
    // from its start (cut to the buffer's room, without an error), sets its
    // length, writes lens[i] and appends its source to `sources`; gives the count.
    [[nodiscard]] virtual boost::asio::awaitable<IoResult<std::size_t>> recv_many(
        std::span<tarnwick_protocol::Buff> buffs, std::span<std::size_t> lens, std::vector<SocketAddr>& sources) = 0;

    // The bound UDP port, or none when the socket cannot tell.
    virtual std::optional<std::uint16_t> local_port() const = 0;

    // How full the socket's receive queue is now: the bytes the kernel holds
    // for it over its receive buffer (0 to about 1), or none when the socket
    // cannot tell (this default). One system call: asked now and then, not per
    // read.
    virtual std::optional<double> receive_queue_fill() const;
};

// The socket a transport handle is: a shared copy of `t` (copies of a handle
// share their socket, so this is cheap and keeps the socket open).
template <class T>
requires std::derived_from<T, DatagramSocket> && std::copy_constructible<T> std::shared_ptr<DatagramSocket> share(T t) {
    return std::make_shared<T>(std::move(t));
}

}  // namespace tarnwick_core::transport
