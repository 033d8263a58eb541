#pragma once
// The 10-byte virtio-net header in front of every frame read from or written to
// a TAP device opened with IFF_VNET_HDR. Its fields are in host byte order, as
// the TUN/TAP driver defines them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tarnwick_desktop::network {

inline constexpr std::size_t kVirtioNetHdrLen = 10;

// flags: the checksum starting at csum_start is still to be computed.
inline constexpr std::uint8_t kVirtioNeedsCsum = 0x01;
// gso_type values.
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcpV4 = 1;
inline constexpr std::uint8_t kGsoUdp = 3;
inline constexpr std::uint8_t kGsoTcpV6 = 4;
inline constexpr std::uint8_t kGsoEcn = 0x80;

struct VirtioNetHdr {
    std::uint8_t flags = 0;
    std::uint8_t gso_type = kGsoNone;
    std::uint16_t hdr_len = 0;
    std::uint16_t gso_size = 0;
    std::uint16_t csum_start = 0;
    std::uint16_t csum_offset = 0;

    bool operator==(const VirtioNetHdr&) const = default;

    static VirtioNetHdr decode(std::span<const std::uint8_t, kVirtioNetHdrLen> b) {
        VirtioNetHdr h;
        h.flags = b[0];
        h.gso_type = b[1];
        std::memcpy(&h.hdr_len, b.data() + 2, 2);
        std::memcpy(&h.gso_size, b.data() + 4, 2);
        std::memcpy(&h.csum_start, b.data() + 6, 2);
        std::memcpy(&h.csum_offset, b.data() + 8, 2);
        return h;
    }

    void encode(std::span<std::uint8_t, kVirtioNetHdrLen> b) const {
        b[0] = flags;
        b[1] = gso_type;
        std::memcpy(b.data() + 2, &hdr_len, 2);
        std::memcpy(b.data() + 4, &gso_size, 2);
        std::memcpy(b.data() + 6, &csum_start, 2);
        std::memcpy(b.data() + 8, &csum_offset, 2);
    }
};

}  // namespace tarnwick_desktop::network
