/*
 * Opens and binds the socket behind UdpTransport, sends single datagrams and receives batches of
 * them. The coroutines try the system call first and wait on the Asio reactor only when the kernel
 * would block, then try again. Receiving takes one of two paths, fixed at creation: through
 * GroReceive when shared->gro is set, otherwise a plain recvmmsg straight into the caller's
 * buffers. Both paths record in shared->drained whether the queue was emptied, and recv_many uses
 * that to skip a read that would most likely find nothing.
 */
#include "tarnwick_core/transport/udp.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "os/bind.hpp"
#include "udp_shared.hpp"

namespace tarnwick_core {

namespace asio = boost::asio;
using tarnwick_protocol::Buff;

namespace {

// Has to run right after the failed call, before anything else can change errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}


// Room for one source address: an IPv6 socket address takes 28 bytes.
union SourceSlot {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
    // Brings the union up to 32 bytes, as the largest address type alone takes 28.
    std::array<unsigned char, 32> raw;
};
static_assert(sizeof(SourceSlot) == 32);

// Reads an address only when the family matches and the kernel's length covers the whole
// structure. The address bytes stay in network order, as Asio's bytes_type expects; only the port
// is converted.
SocketAddr to_socket_addr(const SourceSlot& slot, socklen_t len) {
    if (slot.sa.sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &slot.v4.sin_addr, b.size());
        return {asio::ip::address_v4(b), ntohs(slot.v4.sin_port)};
    }
    if (slot.sa.sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &slot.v6.sin6_addr, b.size());
        // Flow information and scope id are deliberately not carried over.
        return {asio::ip::address_v6(b, 0), ntohs(slot.v6.sin6_port)};
    }
    // Not produced by the kernel on a UDP socket; an unspecified address keeps
    // the source list aligned with the lengths.
    return {};
}

}  // namespace

IoResult<UdpTransport> UdpTransport::create(asio::any_io_executor executor, const SocketAddr& bind) {
    return create(std::move(executor), bind, Options{});
}

IoResult<UdpTransport> UdpTransport::create(asio::any_io_executor executor, const SocketAddr& bind,
                                            const Options& options) {
    os::Syscalls& sys = options.syscalls ? *options.syscalls : os::syscalls();
    auto shared = std::make_shared<Shared>(std::move(executor), sys);
    auto& socket = shared->socket;
    boost::system::error_code ec;
    // The three steps share ec, so the first failure skips the rest and is the one reported; the
    // socket then closes along with shared.
    socket.open(bind.protocol(), ec);
    if (!ec)
        socket.native_non_blocking(true, ec);
    if (!ec)
        socket.bind(bind, ec);
    if (ec)
        return std::unexpected(udp_detail::to_std(ec));

    configure_io(socket.native_handle());
    // Needs the open descriptor, and has to be set before the transport is handed out, because
    // send_many and send_offload dereference it without a check.
    shared->offload.emplace(options.send_offload && os::segmentation_supported(sys, socket.native_handle()));
    // Coalesced datagrams are only welcome where recv_many splits them again.
    if (options.receive_offload && os::enable_receive_offload(sys, socket.native_handle()))
        shared->gro = std::make_unique<udp_detail::GroReceive>(sys);

    // With port 0 in the request the real port is known only after the bind, so the address is
    // asked from the socket rather than copied from the argument.
    SocketAddr local = socket.local_endpoint(ec);
    if (ec) {
        boost::system::error_code ignored;
        socket.close(ignored);
        return std::unexpected(udp_detail::to_std(ec));
    }
    return UdpTransport(std::move(shared), local);
}

void UdpTransport::configure_io(int fd) noexcept {
    const int size = SOCKET_BUFF_SIZE;
    // Each option is set on its own, so a refused forced option leaves the size reached by the
    // plain one in place.
    for (int option : {SO_RCVBUF, SO_SNDBUF, SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
        (void)::setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size));
    }
}

asio::awaitable<IoResult<std::size_t>> UdpTransport::send(std::span<const std::uint8_t> bytes, SocketAddr dst) {
    // The local reference keeps the socket open while the coroutine is suspended. The bytes are
    // only a view and are read again on each retry, so the caller must keep them alive until the
    // send completes.
    const std::shared_ptr<Shared> shared = shared_;
    const int fd = shared->socket.native_handle();
    for (;;) {
        const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, dst.data(), dst.size());
        if (n >= 0)
            co_return static_cast<std::size_t>(n);
        // Saved at once, since the checks and the wait below may run code that changes errno.
        const int err = errno;
        if (err == EINTR)
            continue;
        if (err != EAGAIN && err != EWOULDBLOCK)
            co_return std::unexpected(std::error_code(err, std::system_category()));
        // Writability is only a hint: another sender may fill the buffer first, so the loop goes
        // back to sendto instead of assuming success.
        std::tuple<boost::system::error_code> waited =
            co_await shared->socket.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
        if (const auto& ec = std::get<0>(waited))
            co_return std::unexpected(udp_detail::to_std(ec));
    }
}

asio::awaitable<IoResult<std::size_t>> UdpTransport::recv_many(std::span<Buff> buffs, std::span<std::size_t> lens,
                                                               std::vector<SocketAddr>& sources) {
    const std::shared_ptr<Shared> shared = shared_;
    for (;;) {
        // After a read that emptied the queue, a read now would almost always
        // come back empty: wait first. The wait re-arms the socket in the
        // reactor, which reports a datagram that came in meanwhile at once.
        if (!std::exchange(shared->drained, false)) {
            // The exchange has already cleared the flag, so a wait is followed by a real read,
            // which sets the flag anew.
            IoResult<std::size_t> got = try_recv_many(buffs, lens, sources);
            // A read whose messages were all cut short by the kernel gives nothing
            // to hand on: read again (or wait).
            if (got && *got == 0 && shared->gro && !buffs.empty() && !lens.empty())
                continue;
            // Only "nothing queued" goes on to the wait; datagrams, other errors and the zero
            // count for empty spans go to the caller.
            if (got || (got.error().value() != EAGAIN && got.error().value() != EWOULDBLOCK))
                co_return got;
        }
        std::tuple<boost::system::error_code> waited =
            co_await shared->socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
        if (const auto& ec = std::get<0>(waited))
            co_return std::unexpected(udp_detail::to_std(ec));
    }
}

IoResult<std::size_t> UdpTransport::try_recv_many(std::span<Buff> buffs, std::span<std::size_t> lens,
                                                  std::vector<SocketAddr>& sources) const {
    if (shared_->gro) {
        IoResult<std::size_t> got = shared_->gro->take(shared_->socket.native_handle(), buffs, lens, sources);
        // Stays false while split datagrams are still held here. Otherwise recv_many would wait
        // for the socket to become readable although data is ready in memory.
        shared_->drained = got && shared_->gro->drained();
        return got;
    }
    const std::size_t want = std::min({buffs.size(), lens.size(), kRecvBatch});
    if (want == 0)
        return std::size_t{0};

    // Zeroed so that the control and flag fields are valid; iovs and slots can stay uninitialised
    // because only the first `want` entries are filled and used.
    std::array<mmsghdr, kRecvBatch> msgs{};
    std::array<iovec, kRecvBatch> iovs;
    std::array<SourceSlot, kRecvBatch> slots;
    for (std::size_t i = 0; i < want; ++i) {
        const std::span<std::uint8_t> room = buffs[i].spare_from_start();
        iovs[i] = {room.data(), room.size()};
        msgs[i].msg_hdr.msg_name = &slots[i];
        // The kernel overwrites this with the real address length, which to_socket_addr checks
        // later.
        msgs[i].msg_hdr.msg_namelen = sizeof(SourceSlot);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }

    int n;
    do {
        n = ::recvmmsg(shared_->socket.native_handle(), msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT,
                       nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return std::unexpected(last_error());
    // With want 8, a result of 5 means the queue ran dry, while 8 may have left more behind.
    shared_->drained = static_cast<std::size_t>(n) < want;

    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        // A datagram longer than its buffer arrives cut (MSG_TRUNC set), and
        // msg_len is what was copied: the buffer's room.
        const std::size_t len = msgs[i].msg_len;
        buffs[i].set_len(len);
        lens[i] = len;
        // Appended, not assigned: the sources line up with lens only if the caller passes an empty
        // vector.
        sources.push_back(to_socket_addr(slots[i], msgs[i].msg_hdr.msg_namelen));
    }
    return static_cast<std::size_t>(n);
}

std::optional<double> UdpTransport::receive_queue_fill() const {
    std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
    socklen_t len = sizeof(info);
    const os::SysResult got =
        shared_->sys.getsockopt(shared_->socket.native_handle(), SOL_SOCKET, SO_MEMINFO, info.data(), &len);
    // The kernel may fill fewer entries than asked for, so the length must reach the
    // receive-buffer entry; the zero check keeps the division valid.
    if (!got.ok() || len < (SK_MEMINFO_RCVBUF + 1) * sizeof(std::uint32_t) || info[SK_MEMINFO_RCVBUF] == 0)
        return std::nullopt;
    // 50000 bytes held against a buffer of 200000 gives 0.25. The result is not limited to 1.
    return static_cast<double>(info[SK_MEMINFO_RMEM_ALLOC]) / static_cast<double>(info[SK_MEMINFO_RCVBUF]);
}

std::optional<std::uint16_t> UdpTransport::local_port() const {
    boost::system::error_code ec;
    // Asks the socket each time instead of using local_address_, so a closed socket gives no port.
    const SocketAddr local = shared_->socket.local_endpoint(ec);
    if (ec)
        return std::nullopt;
    return local.port();
}

void UdpTransport::rebind_default() const {
    os::bind_default_interface(shared_->socket.native_handle());
}

int UdpTransport::native_handle() const {
    return shared_->socket.native_handle();
}

bool UdpTransport::send_offload() const {
    return shared_->offload->enabled();
}

bool UdpTransport::receive_offload() const {
    // The splitter exists only if the kernel accepted the option at creation, so the pointer
    // doubles as the flag.
    return shared_->gro != nullptr;
}

}  // namespace tarnwick_core
