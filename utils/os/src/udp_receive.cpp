/*
 * Receives UDP messages in batches with one recvmmsg call and works out where the datagrams in a
 * coalesced message begin and end. Both receive overloads point the message headers at the
 * caller's buffers, then receive_prepared resets the remaining header fields, makes the call and
 * copies the results to `out`. The segment size found in the control data, with the length and the
 * truncation flag, is what GroSegments needs to compute offsets. The headers live in a Scratch
 * reused by each call, so two threads must not receive through one object at the same time.
 */
#include "os/udp_receive.hpp"

#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace os {

namespace {

// Room for the segment-size control message, with a margin for one more.
constexpr std::size_t kControlSize = 2 * CMSG_SPACE(sizeof(int));

// Gives 0 when the kernel attached no usable segment size, which GroSegments takes as a single
// datagram.
std::size_t segment_size_of(msghdr& h) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            // The payload is copied out because CMSG_DATA need not be aligned for an int.
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            return size > 0 ? static_cast<std::size_t>(size) : 0;
        }
    }
    return 0;
}

}  // namespace

bool enable_receive_offload(Syscalls& sys, int fd) noexcept {
    const int on = 1;
    return sys.setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on).ok();
}

// For 3000 bytes in steps of 1400, an uncut message gives three segments (1400, 1400, 200) and a
// truncated one gives two, since the last 200 bytes may be part of a longer datagram.
GroSegments::GroSegments(std::size_t len, std::size_t segment_size, bool truncated) noexcept
    : len_(len), step_(segment_size == 0 || segment_size >= len ? len : segment_size), count_(0) {
    // An empty datagram lands here too and counts as one segment of length 0.
    if (segment_size == 0 || (segment_size >= len && !truncated)) {
        // A single datagram: whole unless cut.
        count_ = truncated ? 0 : 1;
    } else if (truncated) {
        // Only the full-size datagrams before the cut arrived whole.
        count_ = len / segment_size;
        step_ = segment_size;
    } else {
        count_ = (len + segment_size - 1) / segment_size;
    }
}

// `i` must be below the count: past the end, `len_ - offset` would wrap around.
Segment GroSegments::operator[](std::size_t i) const noexcept {
    const std::size_t offset = i * step_;
    return {offset, std::min(step_, len_ - offset)};
}

// Sized once for the whole capacity, with two iovecs per message for the head and tail form. The
// headers hold pointers into the other two vectors, so these must not be resized while in use.
struct UdpBatchReceiver::Scratch {
    struct alignas(cmsghdr) Control {
        unsigned char bytes[kControlSize];
    };
    explicit Scratch(std::size_t n) : msgs(n), iovs(2 * n), controls(n) {}
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iovs;
    std::vector<Control> controls;
};

UdpBatchReceiver::UdpBatchReceiver(std::size_t capacity, Syscalls& sys)
    : capacity_(capacity), sys_(sys), scratch_(std::make_unique<Scratch>(capacity)) {}

// Defined here because destroying the unique_ptr needs the complete Scratch type.
UdpBatchReceiver::~UdpBatchReceiver() = default;

std::expected<std::size_t, std::error_code> UdpBatchReceiver::receive(int fd,
                                                                      std::span<const std::span<std::uint8_t>> buffers,
                                                                      std::span<ReceivedMessage> out) {
    const std::size_t want = std::min({capacity_, buffers.size(), out.size()});
    Scratch& s = *scratch_;
    for (std::size_t i = 0; i < want; ++i) {
        s.iovs[i] = {buffers[i].data(), buffers[i].size()};
        s.msgs[i].msg_hdr.msg_iov = &s.iovs[i];
        s.msgs[i].msg_hdr.msg_iovlen = 1;
    }
    return receive_prepared(fd, want, out);
}

// The kernel fills heads[i] before tails[i]: with a 100-byte head, a 1200-byte message leaves 1100
// bytes in the tail. Truncation is reported only when both together are too small.
std::expected<std::size_t, std::error_code> UdpBatchReceiver::receive(int fd,
                                                                      std::span<const std::span<std::uint8_t>> heads,
                                                                      std::span<const std::span<std::uint8_t>> tails,
                                                                      std::span<ReceivedMessage> out) {
    const std::size_t want = std::min({capacity_, heads.size(), tails.size(), out.size()});
    Scratch& s = *scratch_;
    for (std::size_t i = 0; i < want; ++i) {
        s.iovs[2 * i] = {heads[i].data(), heads[i].size()};
        s.iovs[2 * i + 1] = {tails[i].data(), tails[i].size()};
        s.msgs[i].msg_hdr.msg_iov = &s.iovs[2 * i];
        s.msgs[i].msg_hdr.msg_iovlen = 2;
    }
    return receive_prepared(fd, want, out);
}

// The scatter lists of the first `want` messages are set; fills in the rest.
std::expected<std::size_t, std::error_code> UdpBatchReceiver::receive_prepared(int fd, std::size_t want,
                                                                               std::span<ReceivedMessage> out) {
    // No system call is made, so an empty request succeeds with 0 even on a socket that has
    // nothing to read.
    if (want == 0)
        return std::size_t{0};
    Scratch& s = *scratch_;
    for (std::size_t i = 0; i < want; ++i) {
        msghdr& h = s.msgs[i].msg_hdr;
        h.msg_name = &out[i].source;
        // The kernel overwrites the name length, control length and flags with its results.
        // Without a reset, a message that came without control data would leave no control room
        // for the next call.
        h.msg_namelen = sizeof(SourceAddr);
        h.msg_control = s.controls[i].bytes;
        h.msg_controllen = kControlSize;
        h.msg_flags = 0;
        s.msgs[i].msg_len = 0;
    }

    SysResult res;
    do {
        // An empty socket is reported as an EAGAIN error, not as a count of 0; only EINTR is
        // retried.
        res = sys_.recvmmsg(fd, s.msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    } while (!res.ok() && res.err == EINTR);
    if (!res.ok())
        return std::unexpected(std::error_code(res.err, std::system_category()));

    const auto n = std::min(static_cast<std::size_t>(res.rc), want);
    for (std::size_t i = 0; i < n; ++i) {
        msghdr& h = s.msgs[i].msg_hdr;
        ReceivedMessage& m = out[i];
        // Without MSG_TRUNC in the call's flags, msg_len is what was copied.
        m.len = s.msgs[i].msg_len;
        m.truncated = (h.msg_flags & MSG_TRUNC) != 0;
        m.segment_size = segment_size_of(h);
        m.source_len = h.msg_namelen;
    }
    return n;
}

}  // namespace os
