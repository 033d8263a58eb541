#include "tarnwick_desktop/network/tap_read.hpp"

#include "tarnwick_desktop/network/gso.hpp"
#include "tarnwick_desktop/network/virtio_net_hdr.hpp"

namespace tarnwick_desktop::network::linux {

using tarnwick_protocol::Buff;

std::vector<Buff> frames_from_read(std::span<const std::uint8_t> read) {
    std::vector<Buff> out;
    if (read.size() < kVirtioNetHdrLen)
        return out;
    VirtioNetHdr hdr = VirtioNetHdr::decode(read.first<kVirtioNetHdrLen>());
    const std::span<const std::uint8_t> frame = read.subspan(kVirtioNetHdrLen);
    if ((hdr.gso_type & ~kGsoEcn) == kGsoTcpV4)
        return gso::frame_split(frame, hdr);
    Buff copy = Buff::with_capacity_and_headroom(frame.size());
    (void)copy.append(frame);
    // Only a frame without segmentation gets its checksum completed; a TCPv6 or
    // UDP segmentation frame leaves whole, as the kernel gave it.
    if (hdr.gso_type == kGsoNone && (hdr.flags & kVirtioNeedsCsum) != 0 && !gso::complete_checksum(copy.bytes(), hdr))
        return out;
    out.push_back(std::move(copy));
    return out;
}

}  // namespace tarnwick_desktop::network::linux
