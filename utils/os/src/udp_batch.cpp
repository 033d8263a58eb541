#include "os/udp_batch.hpp"

#include <netinet/udp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace os {

namespace {

constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
constexpr std::size_t kSegmentControl = CMSG_SPACE(sizeof(std::uint16_t));

// The errors with which a kernel turns down a segmented message on a socket
// whose route or device cannot segment (or a kernel that does not know how).
bool refuses_segmentation(int err) {
    return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

// How many datagrams from the front of `ds` one segmented message can carry:
// one destination, one size, a shorter last one ending the run, at most
// `room` iovecs. A run of one goes out as a plain message.
std::size_t run_length(std::span<const OutDatagram> ds, std::size_t room) {
    const std::size_t size = ds[0].bytes.size();
    if (size == 0 || size > kMaxSegmentedBytes)
        return 1;
    const std::size_t limit = std::min({ds.size(), room, kMaxSegments});
    std::size_t count = 1;
    std::size_t total = size;
    while (count < limit) {
        const OutDatagram& next = ds[count];
        const std::size_t len = next.bytes.size();
        if (len == 0 || len > size || total + len > kMaxSegmentedBytes)
            break;
        if (!same_destination(ds[0].dst, ds[0].dst_len, next.dst, next.dst_len))
            break;
        ++count;
        total += len;
        if (len < size)
            break;
    }
    return count;
}

}  // namespace

struct UdpBatchSender::Scratch {
    struct alignas(cmsghdr) Control {
        std::array<unsigned char, kSegmentControl> bytes;
    };
    std::array<mmsghdr, kMaxBatchDatagrams> msgs;
    std::array<iovec, kMaxBatchDatagrams> iovs;
    std::array<Control, kMaxBatchDatagrams> controls;
    // Datagrams carried by each message, and whether it is segmented.
    std::array<std::uint16_t, kMaxBatchDatagrams> runs;
    std::array<bool, kMaxBatchDatagrams> segmented;
};

bool same_destination(const sockaddr* a, socklen_t a_len, const sockaddr* b, socklen_t b_len) noexcept {
    if (a == b && a_len == b_len)
        return true;
    if (a == nullptr || b == nullptr || a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET && a_len >= sizeof(sockaddr_in) && b_len >= sizeof(sockaddr_in)) {
        sockaddr_in x;
        sockaddr_in y;
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6 && a_len >= sizeof(sockaddr_in6) && b_len >= sizeof(sockaddr_in6)) {
        sockaddr_in6 x;
        sockaddr_in6 y;
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return a_len == b_len && std::memcmp(a, b, a_len) == 0;
}

bool segmentation_supported(Syscalls& sys, int fd) noexcept {
    int value = 0;
    socklen_t len = sizeof value;
    return sys.getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &len).ok();
}

UdpBatchSender::UdpBatchSender(SegmentOffload& offload, Syscalls& sys)
    : offload_(offload), sys_(sys), scratch_(std::make_unique<Scratch>()) {}

UdpBatchSender::~UdpBatchSender() = default;

// Fills the scratch with the messages for the front of `ds`; gives their count.
std::size_t UdpBatchSender::plan(std::span<const OutDatagram> ds, bool segment) {
    Scratch& s = *scratch_;
    std::size_t msgs = 0;
    std::size_t iovs = 0;
    while (iovs < ds.size() && iovs < kMaxBatchDatagrams) {
        const std::span<const OutDatagram> rest = ds.subspan(iovs);
        const std::size_t count = segment ? run_length(rest, kMaxBatchDatagrams - iovs) : 1;
        for (std::size_t i = 0; i < count; ++i) {
            const auto bytes = rest[i].bytes;
            s.iovs[iovs + i] = {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
        }
        msghdr& h = s.msgs[msgs].msg_hdr;
        h = {};
        h.msg_name = const_cast<sockaddr*>(rest[0].dst);
        h.msg_namelen = rest[0].dst_len;
        h.msg_iov = &s.iovs[iovs];
        h.msg_iovlen = count;
        s.msgs[msgs].msg_len = 0;
        s.runs[msgs] = static_cast<std::uint16_t>(count);
        s.segmented[msgs] = count > 1;
        if (count > 1) {
            auto* c = reinterpret_cast<cmsghdr*>(s.controls[msgs].bytes.data());
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto size = static_cast<std::uint16_t>(rest[0].bytes.size());
            std::memcpy(CMSG_DATA(c), &size, sizeof size);
            h.msg_control = c;
            h.msg_controllen = kSegmentControl;
        }
        ++msgs;
        iovs += count;
    }
    return msgs;
}

BatchSendResult UdpBatchSender::send(int fd, std::span<const OutDatagram> datagrams) {
    BatchSendResult r;
    Scratch& s = *scratch_;
    std::size_t pos = 0;
    while (pos < datagrams.size()) {
        const std::size_t msgs = plan(datagrams.subspan(pos), offload_.enabled());
        SysResult res;
        do {
            ++r.calls;
            if (msgs == 1) {
                res = sys_.sendmsg(fd, &s.msgs[0].msg_hdr, kSendFlags);
                if (res.ok())
                    res.rc = 1;
            } else {
                res = sys_.sendmmsg(fd, s.msgs.data(), static_cast<unsigned>(msgs), kSendFlags);
            }
        } while (!res.ok() && res.err == EINTR);

        if (res.ok() && res.rc > 0) {
            // A partial count: the next round starts at the first message the
            // kernel did not take.
            const auto taken = std::min(static_cast<std::size_t>(res.rc), msgs);
            for (std::size_t i = 0; i < taken; ++i)
                pos += s.runs[i];
            continue;
        }
        if (!res.ok() && s.segmented[0] && refuses_segmentation(res.err)) {
            // The first message is where the kernel stopped; plan it again
            // without segmentation.
            offload_.refuse();
            continue;
        }
        r.sent = pos;
        r.err = res.ok() ? EAGAIN : res.err;
        return r;
    }
    r.sent = pos;
    return r;
}

}  // namespace os
