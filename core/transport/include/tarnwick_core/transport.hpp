#pragma once
// Transport: what the core needs of the one UDP socket that carries all overlay
// traffic, as a concept over copyable handles. UdpTransport
// (tarnwick_core/transport/udp.hpp) and the tests' in-process MemoryTransport
// (tarnwick_core/transport/memory.hpp, in the test fixtures) satisfy it and are
// DatagramSockets as well (tarnwick_core/transport/datagram.hpp), which is how
// the core's classes use them.
//
// Also here: the reading of TARNWICK_PORT, the port the overlay socket binds to.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnwick_protocol/buff.hpp"

namespace tarnwick_core {

// An IPv4 or IPv6 address with a UDP port.
using SocketAddr = boost::asio::ip::udp::endpoint;

// A value or the operating system's error.
template <class T>
using IoResult = std::expected<T, std::error_code>;

// Receive and send buffer size requested for the overlay socket (16 MiB).
inline constexpr std::int32_t SOCKET_BUFF_SIZE = 16 * 1024 * 1024;
// Most datagrams one recv_many call takes.
inline constexpr std::size_t kRecvBatch = 32;

// send(bytes, destination): sends the bytes as one datagram and gives the number
//   of bytes sent. Waits while the socket cannot take it; never reports EAGAIN.
//   The bytes must stay valid until the returned task completes.
// recv_many(buffers, lengths, sources): waits until at least one datagram is
//   queued, then takes up to min(buffers, lengths, 32) datagrams in one go.
//   Datagram i fills buffer i from its start (cut to the buffer's room, without
//   an error), sets its length, writes lengths[i] and appends its source to
//   `sources`; gives the count. Buffers and lengths beyond the count are untouched.
// local_port(): the bound UDP port, or none when the socket cannot tell.
template <class T>
concept Transport = std::copy_constructible<T> &&
    requires(T& t, const T& ct, std::span<const std::uint8_t> bytes, SocketAddr dst,
             std::span<tarnwick_protocol::Buff> buffs, std::span<std::size_t> lens, std::vector<SocketAddr>& sources) {
    { t.send(bytes, dst) } -> std::same_as<boost::asio::awaitable<IoResult<std::size_t>>>;
    { t.recv_many(buffs, lens, sources) } -> std::same_as<boost::asio::awaitable<IoResult<std::size_t>>>;
    { ct.local_port() } -> std::same_as<std::optional<std::uint16_t>>;
};

// Name of the environment variable that fixes the overlay's UDP port.
inline constexpr const char* kPortEnvVar = "TARNWICK_PORT";

// The port a TARNWICK_PORT value asks for: decimal 0..65535 with an optional
// leading "+". Unset, empty or anything else gives 0 (the system picks a port).
[[nodiscard]] std::uint16_t port_from_env(std::optional<std::string_view> value) noexcept;
// The same, reading TARNWICK_PORT from the environment.
[[nodiscard]] std::uint16_t port_from_env() noexcept;

}  // namespace tarnwick_core
