#pragma once
// UdpTransport: the overlay's one UDP socket, non-blocking and registered with
// Asio. Copies share the socket; every operation holds its own reference, so the
// socket closes when the last copy and the last running operation are gone.
// Safe to use from several tasks at once (sends are independent datagrams);
// recv_many is meant for a single receive loop. It is the overlay's
// DatagramSocket: the core holds it as std::make_shared<UdpTransport>(t).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "os/syscalls.hpp"
#include "tarnwick_core/transport.hpp"
#include "tarnwick_core/transport/datagram.hpp"
#include "tarnwick_protocol/buff.hpp"

namespace tarnwick_core {

class UdpTransport final : public transport::DatagramSocket {
public:
    // Offloads the socket may use; each is switched on only when the kernel
    // accepts it on this socket.
    struct Options {
        // send_many packs runs of equal-size datagrams to one destination into
        // UDP_SEGMENT messages (falling back to sendmmsg when refused).
        bool send_offload = true;
        // UDP_GRO: the kernel hands coalesced datagrams, which recv_many splits
        // back into the datagrams that were sent.
        bool receive_offload = true;
        // The system calls behind the batched send and receive (tests script
        // failures with os::FakeSyscalls); null: the real ones.
        os::Syscalls* syscalls = nullptr;
    };

    // Binds a non-blocking UDP socket to `bind` (port 0: the system picks one),
    // requests the buffer sizes (configure_io) and records the bound address.
    // A bind failure or a failed address query is the error.
    [[nodiscard]] static IoResult<UdpTransport> create(boost::asio::any_io_executor executor, const SocketAddr& bind);
    [[nodiscard]] static IoResult<UdpTransport> create(boost::asio::any_io_executor executor, const SocketAddr& bind,
                                                       const Options& options);

    // Requests SOCKET_BUFF_SIZE receive and send buffers, the plain options first
    // (capped by the host's maxima) then the forced ones (uncapped, need the
    // network-administration capability). Failures are ignored.
    static void configure_io(int fd) noexcept;

    [[nodiscard]] boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> bytes,
                                                                     SocketAddr dst) override;
    // One sendmmsg (or UDP_SEGMENT sendmsg) for up to 1024 datagrams; waits for
    // writability on EAGAIN and, briefly, on ENOBUFS (a full device queue).
    // Concurrent calls are safe; each call's datagrams leave in order.
    [[nodiscard]] boost::asio::awaitable<transport::SendManyResult> send_many(
        std::span<const transport::OutDatagram> datagrams) override;
    // One non-waiting round of send_many: EAGAIN and ENOBUFS give back
    // operation_would_block with what is left.
    [[nodiscard]] transport::SendManyResult try_send_many(std::span<const transport::OutDatagram> datagrams) override;
    // With receive offload on, a coalesced message is split back into its
    // datagrams: the first stays in the buffer it was read into, the others are
    // copied into the caller's buffers; datagrams beyond the caller's buffers
    // wait for the next call (no system call then). Buffers may come back
    // exchanged for others of the same capacity. The kernel's truncated datagrams
    // are dropped.
    [[nodiscard]] boost::asio::awaitable<IoResult<std::size_t>> recv_many(std::span<tarnwick_protocol::Buff> buffs,
                                                                          std::span<std::size_t> lens,
                                                                          std::vector<SocketAddr>& sources) override;
    // One non-waiting recvmmsg behind recv_many; fails with EAGAIN when nothing
    // is queued. IPv6 sources are reported with flow information and scope id 0.
    [[nodiscard]] IoResult<std::size_t> try_recv_many(std::span<tarnwick_protocol::Buff> buffs,
                                                      std::span<std::size_t> lens,
                                                      std::vector<SocketAddr>& sources) const;

    std::optional<std::uint16_t> local_port() const override;
    // The kernel's receive memory of the socket over its receive buffer
    // (SO_MEMINFO); none when the kernel does not tell.
    std::optional<double> receive_queue_fill() const override;
    // The address the socket reported right after binding.
    const SocketAddr& local_address() const { return local_address_; }
    // Marks the socket for the host's routing policy (os::bind_default_interface).
    void rebind_default() const;
    int native_handle() const;
    // Whether send_many still uses UDP_SEGMENT, and whether UDP_GRO is on.
    bool send_offload() const;
    bool receive_offload() const;

private:
    struct Shared;
    UdpTransport(std::shared_ptr<Shared> shared, SocketAddr local)
        : shared_(std::move(shared)), local_address_(local) {}

    std::shared_ptr<Shared> shared_;
    SocketAddr local_address_;
};

static_assert(Transport<UdpTransport>);

}  // namespace tarnwick_core
