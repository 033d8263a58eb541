#pragma once
// MemoryTransport: a Transport (and DatagramSocket) that moves datagrams between endpoints of one
// MemoryHub inside the process, for tests of the receive and send pipelines.
// It behaves like UDP where it matters to them: a datagram for an address that
// nobody holds, or for an endpoint whose queue is full, is silently dropped;
// a datagram longer than the receive buffer arrives cut; recv_many waits for
// the first datagram and then takes what is queued. Copies of a transport share
// its endpoint; the address is released when the last copy is gone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarnwick_core/transport.hpp"
#include "tarnwick_core/transport/datagram.hpp"
#include "tarnwick_protocol/buff.hpp"

namespace tarnwick_core {

namespace detail {
struct MemoryHubState;
struct MemoryEndpoint;
}  // namespace detail

class MemoryTransport final : public transport::DatagramSocket {
public:
    [[nodiscard]] boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> bytes,
                                                                     SocketAddr dst) override;
    // Delivers each datagram as send() would, in order, in one step.
    [[nodiscard]] boost::asio::awaitable<transport::SendManyResult> send_many(
        std::span<const transport::OutDatagram> datagrams) override;
    // The same without a task: it never waits either.
    [[nodiscard]] transport::SendManyResult try_send_many(std::span<const transport::OutDatagram> datagrams) override;
    [[nodiscard]] boost::asio::awaitable<IoResult<std::size_t>> recv_many(std::span<tarnwick_protocol::Buff> buffs,
                                                                          std::span<std::size_t> lens,
                                                                          std::vector<SocketAddr>& sources) override;
    std::optional<std::uint16_t> local_port() const override;
    const SocketAddr& local_address() const;

private:
    friend class MemoryHub;
    explicit MemoryTransport(std::shared_ptr<detail::MemoryEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
    std::shared_ptr<detail::MemoryEndpoint> endpoint_;
};

static_assert(Transport<MemoryTransport>);

class MemoryHub {
public:
    // Datagrams each endpoint holds before it drops new ones.
    static constexpr std::size_t kDefaultQueue = 4096;

    explicit MemoryHub(boost::asio::any_io_executor executor, std::size_t queue = kDefaultQueue);

    // An endpoint at `addr`; port 0 picks a free port from 49152 up. A datagram
    // is delivered to the endpoint holding its exact destination, else to one
    // bound to the wildcard address with that port. Fails with
    // address_in_use when the address is held.
    [[nodiscard]] IoResult<MemoryTransport> bind(const SocketAddr& addr);

private:
    std::shared_ptr<detail::MemoryHubState> state_;
};

// Two endpoints on a private hub, at 198.18.0.1:41641 and 198.18.0.2:41641.
std::pair<MemoryTransport, MemoryTransport> memory_pair(boost::asio::any_io_executor executor);

}  // namespace tarnwick_core
