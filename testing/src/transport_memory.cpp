/*
 * Carries datagrams between endpoints within one process, with the losses and truncation of UDP.
 * MemoryHub::bind() registers an endpoint under its address, a send looks up the target in that
 * map and queues a copy in its inbox, and recv_many() drains the inbox in batches. The map refers
 * to endpoints weakly, so they live through the transports and calls that hold them and remove
 * their own entry on destruction. The hub's mutex guards the map, while the inboxes are concurrent
 * channels with their own synchronisation.
 */
#include "tarnwick_core/transport/memory.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick_core {

namespace asio = boost::asio;
using tarnwick_protocol::Buff;

namespace detail {

// Owns its bytes, so the sender may reuse its buffer once the send has completed.
struct Datagram {
    SocketAddr from;
    std::vector<std::uint8_t> bytes;
};

using Inbox = asio::experimental::concurrent_channel<void(boost::system::error_code, Datagram)>;

struct MemoryHubState {
    MemoryHubState(asio::any_io_executor ex, std::size_t queue) : executor(std::move(ex)), queue(queue) {}

    struct Entry {
        // Only compared, never dereferenced. The destructor needs it because the weak_ptr has
        // already expired by then and cannot tell whose entry this is.
        const MemoryEndpoint* owner;
        std::weak_ptr<MemoryEndpoint> endpoint;
    };

    asio::any_io_executor executor;
    std::size_t queue;
    std::mutex mutex;
    std::map<SocketAddr, Entry> endpoints;

    std::shared_ptr<MemoryEndpoint> find(const SocketAddr& dst);
};

// Holds the hub state strongly while the hub refers back weakly, so there is no ownership cycle.
struct MemoryEndpoint {
    // The inbox reads `this->hub` because the parameter of that name has been moved from; hub must
    // therefore stay declared before inbox.
    MemoryEndpoint(std::shared_ptr<MemoryHubState> hub, SocketAddr addr)
        : hub(std::move(hub)), address(addr), inbox(this->hub->executor, this->hub->queue) {}

    ~MemoryEndpoint() {
        const std::lock_guard lock(hub->mutex);
        auto it = hub->endpoints.find(address);
        // bind() may have given the address to a new endpoint after this one expired but before
        // this lock was taken; that newer entry must stay.
        if (it != hub->endpoints.end() && it->second.owner == this)
            hub->endpoints.erase(it);
    }

    std::shared_ptr<MemoryHubState> hub;
    SocketAddr address;
    Inbox inbox;
};

std::shared_ptr<MemoryEndpoint> MemoryHubState::find(const SocketAddr& dst) {
    const std::lock_guard lock(mutex);
    if (auto it = endpoints.find(dst); it != endpoints.end()) {
        if (auto ep = it->second.endpoint.lock())
            return ep;
    }
    const auto any = dst.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                           : asio::ip::address(asio::ip::address_v4::any());
    if (auto it = endpoints.find(SocketAddr(any, dst.port())); it != endpoints.end()) {
        return it->second.endpoint.lock();
    }
    return nullptr;
}

}  // namespace detail

namespace {

void deliver(detail::Datagram& dgram, Buff& buff, std::size_t& len, std::vector<SocketAddr>& sources) {
    const std::span<std::uint8_t> room = buff.spare_from_start();
    // A datagram larger than the buffer is cut off and the rest is lost: 1500 bytes into room for
    // 1200 give a length of 1200. An empty one still yields a length of 0 and a source.
    const std::size_t n = std::min(room.size(), dgram.bytes.size());
    if (n > 0)
        std::memcpy(room.data(), dgram.bytes.data(), n);
    buff.set_len(n);
    len = n;
    sources.push_back(dgram.from);
}

std::error_code to_std(const boost::system::error_code& ec) {
    // Both categories carry errno values here, so callers can compare the result with the usual
    // std error codes.
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
        return {ec.value(), std::system_category()};
    }
    return ec;
}

}  // namespace

// Reports the full size even if nobody is bound to dst, as UDP does. The awaitable starts lazily,
// so the bytes must stay valid until it has been awaited.
asio::awaitable<IoResult<std::size_t>> MemoryTransport::send(std::span<const std::uint8_t> bytes, SocketAddr dst) {
    const std::shared_ptr<detail::MemoryEndpoint> self = endpoint_;
    if (auto target = self->hub->find(dst)) {
        // A full queue drops the datagram, as a full socket buffer would.
        (void)target->inbox.try_send(boost::system::error_code{},
                                     detail::Datagram{self->address, {bytes.begin(), bytes.end()}});
    }
    co_return bytes.size();
}

asio::awaitable<transport::SendManyResult> MemoryTransport::send_many(
    std::span<const transport::OutDatagram> datagrams) {
    co_return try_send_many(datagrams);
}

transport::SendManyResult MemoryTransport::try_send_many(std::span<const transport::OutDatagram> datagrams) {
    const std::shared_ptr<detail::MemoryEndpoint> self = endpoint_;
    for (const transport::OutDatagram& d : datagrams) {
        if (auto target = self->hub->find(d.dst)) {
            (void)target->inbox.try_send(boost::system::error_code{},
                                         detail::Datagram{self->address, {d.bytes.begin(), d.bytes.end()}});
        }
    }
    // Counts every datagram as sent, including those without a target or dropped at a full inbox.
    return transport::SendManyResult{datagrams.size(), {}};
}

asio::awaitable<IoResult<std::size_t>> MemoryTransport::recv_many(std::span<Buff> buffs, std::span<std::size_t> lens,
                                                                  std::vector<SocketAddr>& sources) {
    // The coroutine's own reference keeps the inbox alive during the wait, even if the transport
    // is moved or destroyed.
    const std::shared_ptr<detail::MemoryEndpoint> self = endpoint_;
    const std::size_t want = std::min({buffs.size(), lens.size(), kRecvBatch});
    if (want == 0)
        co_return std::size_t{0};

    // Only the first datagram is waited for; the loop below adds what is already queued, so with
    // room for 8 and 3 queued the call returns 3.
    std::tuple<boost::system::error_code, detail::Datagram> first =
        co_await self->inbox.async_receive(asio::as_tuple(asio::use_awaitable));
    if (const auto& ec = std::get<0>(first))
        co_return std::unexpected(to_std(ec));
    deliver(std::get<1>(first), buffs[0], lens[0], sources);

    std::size_t count = 1;
    bool more = true;
    while (more && count < want) {
        // try_receive() does not call the handler on an empty inbox, so `more` stays false and the
        // loop ends; an error ends it the same way.
        more = false;
        self->inbox.try_receive([&](boost::system::error_code ec, detail::Datagram dgram) {
            if (ec)
                return;
            deliver(dgram, buffs[count], lens[count], sources);
            ++count;
            more = true;
        });
    }
    co_return count;
}

std::optional<std::uint16_t> MemoryTransport::local_port() const {
    return endpoint_->address.port();
}

const SocketAddr& MemoryTransport::local_address() const {
    return endpoint_->address;
}

MemoryHub::MemoryHub(asio::any_io_executor executor, std::size_t queue)
    : state_(std::make_shared<detail::MemoryHubState>(std::move(executor), queue)) {}

IoResult<MemoryTransport> MemoryHub::bind(const SocketAddr& addr) {
    // Held to the end, so that checking and registering are one step and two binds cannot both win
    // an address.
    const std::lock_guard lock(state_->mutex);
    auto taken = [&](const SocketAddr& a) {
        auto it = state_->endpoints.find(a);
        // An expired endpoint counts as free even if its destructor has not yet erased the entry.
        return it != state_->endpoints.end() && !it->second.endpoint.expired();
    };
    SocketAddr chosen = addr;
    if (addr.port() == 0) {
        bool found = false;
        // Port 0 asks for the lowest free port of this range. The counter has 32 bits because a
        // 16-bit one would wrap from 65535 to 0 and never end the loop.
        for (std::uint32_t port = 49152; port <= 65535 && !found; ++port) {
            chosen.port(static_cast<std::uint16_t>(port));
            found = !taken(chosen);
        }
        if (!found)
            return std::unexpected(std::make_error_code(std::errc::address_in_use));
    } else if (taken(addr)) {
        return std::unexpected(std::make_error_code(std::errc::address_in_use));
    }
    auto endpoint = std::make_shared<detail::MemoryEndpoint>(state_, chosen);
    state_->endpoints.insert_or_assign(chosen, detail::MemoryHubState::Entry{endpoint.get(), endpoint});
    return MemoryTransport(std::move(endpoint));
}

std::pair<MemoryTransport, MemoryTransport> memory_pair(asio::any_io_executor executor) {
    // The hub object may go out of scope on return: both endpoints keep its state alive.
    MemoryHub hub(std::move(executor));
    const auto a = asio::ip::make_address_v4("198.18.0.1");
    const auto b = asio::ip::make_address_v4("198.18.0.2");
    // A fresh hub has both addresses free.
    return {*hub.bind({a, 41641}), *hub.bind({b, 41641})};
}

}  // namespace tarnwick_core
