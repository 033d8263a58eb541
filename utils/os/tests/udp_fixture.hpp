#pragma once
// Small UDP helpers for the batched-I/O tests: sockets, numbered datagrams, and
// draining a receiver up to a marker datagram (everything sent before the
// marker has arrived once the marker has).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/udp_batch.hpp"
#include "os/udp_receive.hpp"

namespace udp_fixture {

using Bytes = std::vector<std::uint8_t>;

// The marker: a datagram no test sends otherwise.
inline const Bytes kMarker = {'e', 'n', 'd'};

struct Socket {
    int fd = -1;
    sockaddr_in addr{};

    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& o) noexcept : fd(o.fd), addr(o.addr) { o.fd = -1; }
    ~Socket() {
        if (fd >= 0)
            ::close(fd);
    }
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// A non-blocking UDP socket bound to ip:0 with 4 MiB buffers.
inline Socket bound_socket(const char* ip) {
    Socket s;
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int size = 4 << 20;
    (void)::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    (void)::setsockopt(s.fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    s.addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &s.addr.sin_addr);
    if (::bind(s.fd, s.sa(), sizeof s.addr) != 0)
        return s;
    socklen_t len = sizeof s.addr;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&s.addr), &len);
    return s;
}

// Datagram `seq` of `size` bytes: the number, then bytes derived from it.
inline Bytes numbered(std::uint32_t seq, std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>(seq * 31 + i * 7);
    if (size > 0)
        std::memcpy(b.data(), &seq, std::min<std::size_t>(size, sizeof seq));
    return b;
}

inline void send_marker(int fd, const Socket& to) {
    (void)::sendto(fd, kMarker.data(), kMarker.size(), 0, to.sa(), sizeof to.addr);
}

inline bool wait_readable(int fd, int timeout_ms = 3000) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

// Reads one datagram per recv until the marker; none when it does not come
// within a few seconds.
inline std::optional<std::vector<Bytes>> drain_plain(int fd) {
    std::vector<Bytes> got;
    Bytes buf(70000);
    for (int rounds = 0; rounds < 100000; ++rounds) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (!wait_readable(fd))
                return std::nullopt;
            continue;
        }
        Bytes d(buf.begin(), buf.begin() + n);
        if (d == kMarker)
            return got;
        got.push_back(std::move(d));
    }
    return std::nullopt;
}

struct Drained {
    std::vector<Bytes> datagrams;
    std::size_t coalesced = 0;  // messages that carried more than one datagram
    std::size_t truncated = 0;
};

// Reads with the batch receiver and splits coalesced messages, until the marker.
inline std::optional<Drained> drain_split(int fd, os::UdpBatchReceiver& receiver) {
    constexpr std::size_t kBatch = 8;
    std::vector<Bytes> storage(kBatch, Bytes(os::kGroBufferSize));
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<os::ReceivedMessage> msgs(kBatch);
    Drained out;
    for (int rounds = 0; rounds < 100000; ++rounds) {
        auto n = receiver.receive(fd, buffers, msgs);
        if (!n) {
            if (n.error().value() != EAGAIN || !wait_readable(fd))
                return std::nullopt;
            continue;
        }
        for (std::size_t i = 0; i < *n; ++i) {
            const os::GroSegments segs(msgs[i]);
            out.coalesced += segs.size() > 1 ? 1 : 0;
            out.truncated += msgs[i].truncated ? 1 : 0;
            for (const os::Segment s : segs) {
                Bytes d(buffers[i].begin() + s.offset, buffers[i].begin() + s.offset + s.length);
                if (d == kMarker)
                    return out;
                out.datagrams.push_back(std::move(d));
            }
        }
    }
    return std::nullopt;
}

// A planned batch: datagrams and the receiver index each goes to.
struct Planned {
    std::vector<Bytes> bytes;
    std::vector<int> to;
};

// Builds a batch from runs of (receiver, count, size); the last datagram of a
// run may get `last_size` instead.
struct RunSpec {
    int to;
    std::size_t count;
    std::size_t size;
    std::size_t last_size;
};

inline Planned plan(const std::vector<RunSpec>& runs) {
    Planned p;
    std::uint32_t seq = 0;
    for (const RunSpec& r : runs)
        for (std::size_t i = 0; i < r.count; ++i) {
            p.bytes.push_back(numbered(seq++, i + 1 == r.count ? r.last_size : r.size));
            p.to.push_back(r.to);
        }
    return p;
}

inline std::vector<os::OutDatagram> out_datagrams(const Planned& p, const std::vector<const Socket*>& receivers) {
    std::vector<os::OutDatagram> out;
    for (std::size_t i = 0; i < p.bytes.size(); ++i) {
        const Socket& r = *receivers[p.to[i]];
        out.push_back({p.bytes[i], r.sa(), sizeof r.addr});
    }
    return out;
}

// What receiver `k` should get, in order.
inline std::vector<Bytes> expected_for(const Planned& p, int k) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < p.bytes.size(); ++i)
        if (p.to[i] == k)
            out.push_back(p.bytes[i]);
    return out;
}

}  // namespace udp_fixture
