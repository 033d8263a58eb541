#pragma once
// Batched UDP sending: many datagrams, few system calls.
//
// A run of consecutive datagrams to one destination, all of one size except a
// shorter last one, leaves as one UDP_SEGMENT message (an iovec per datagram;
// the kernel cuts it back into the same datagrams, at most 64 of them and
// 65507 bytes per message). Messages, segmented or not, are packed into one
// sendmmsg of up to 1024 datagrams; a call of a single message is a sendmsg.
// Datagrams leave in the order given, so the order per destination is kept.
//
// When the kernel refuses segmentation on the socket at run time (EIO, EINVAL,
// ENOPROTOOPT, EOPNOTSUPP for a segmented message), the socket's SegmentOffload
// is switched off for good and the datagrams of that message are sent again,
// one message each; nothing is lost or sent twice.
//
//   os::SegmentOffload offload(os::segmentation_supported(sys, fd));  // per socket
//   os::UdpBatchSender sender(offload);                              // per sending task
//   auto r = sender.send(fd, datagrams);
//   // r.sent datagrams went out; on EAGAIN wait for writability and send the rest.
//
// No allocation after construction: the sender keeps its message, iovec and
// control arrays and refills them per call.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "os/syscalls.hpp"

namespace os {

// Most datagrams one segmented message carries (the kernel's limit).
inline constexpr std::size_t kMaxSegments = 64;
// Most payload bytes of one segmented message: the largest IPv4 UDP payload,
// which also fits IPv6.
inline constexpr std::size_t kMaxSegmentedBytes = 65507;
// Most datagrams (and messages) one system call carries.
inline constexpr std::size_t kMaxBatchDatagrams = 1024;

// One datagram to send: its bytes and its destination. Both must stay valid
// during the send call.
struct OutDatagram {
    std::span<const std::uint8_t> bytes;
    const sockaddr* dst = nullptr;
    socklen_t dst_len = 0;
};

// Whether two destinations are the same address and port (IPv4 or IPv6, with
// the IPv6 scope); other families compare byte for byte.
bool same_destination(const sockaddr* a, socklen_t a_len, const sockaddr* b, socklen_t b_len) noexcept;

// Whether the kernel knows UDP_SEGMENT on this socket (a getsockopt probe; an
// old kernel answers ENOPROTOOPT and would otherwise ignore the control message
// and send the whole run as one datagram).
[[nodiscard]] bool segmentation_supported(Syscalls& sys, int fd) noexcept;

// Per socket: whether segmented messages are still used on it. Shared by every
// sender of the socket; switched off once, never on again.
class SegmentOffload {
public:
    explicit SegmentOffload(bool enabled) noexcept : enabled_(enabled) {}
    bool enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }
    void refuse() noexcept { enabled_.store(false, std::memory_order_relaxed); }

private:
    std::atomic<bool> enabled_;
};

// What one send() did.
struct BatchSendResult {
    // Datagrams [0, sent) went out.
    std::size_t sent = 0;
    // 0 when all went out. EAGAIN: the socket is full, wait for writability and
    // call again with datagrams [sent, end). Anything else: datagram `sent` (and,
    // when segmented, the rest of its run) failed with this errno; the caller
    // decides whether to skip it and go on.
    int err = 0;
    // System calls made (sendmsg and sendmmsg; retries after EINTR included).
    std::size_t calls = 0;
};

class UdpBatchSender {
public:
    explicit UdpBatchSender(SegmentOffload& offload, Syscalls& sys = syscalls());
    ~UdpBatchSender();
    UdpBatchSender(const UdpBatchSender&) = delete;
    UdpBatchSender& operator=(const UdpBatchSender&) = delete;

    // Sends the datagrams in order on the (non-blocking) socket `fd`, with
    // MSG_DONTWAIT | MSG_NOSIGNAL. Retries EINTR itself.
    [[nodiscard]] BatchSendResult send(int fd, std::span<const OutDatagram> datagrams);

private:
    struct Scratch;
    std::size_t plan(std::span<const OutDatagram> datagrams, bool segment);

    SegmentOffload& offload_;
    Syscalls& sys_;
    std::unique_ptr<Scratch> scratch_;
};

}  // namespace os
