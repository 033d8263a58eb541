#pragma once
// Big-endian field access for the packet headers that gso and gro rewrite.
// Callers check the bounds before.

#include <cstddef>
#include <cstdint>

namespace tarnwick_desktop::network::detail {

inline std::uint16_t load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t load32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline void store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Layout of an Ethernet frame carrying IPv4 with a 20-byte header and TCP.
inline constexpr std::size_t kEthLen = 14;
inline constexpr std::size_t kIpLen = 20;
inline constexpr std::size_t kTcpAt = kEthLen + kIpLen;  // 34
inline constexpr std::size_t kIpTotalLenAt = 16;
inline constexpr std::size_t kIpIdAt = 18;
inline constexpr std::size_t kIpCsumAt = 24;
inline constexpr std::size_t kIpSrcAt = 26;
inline constexpr std::size_t kIpDstAt = 30;
inline constexpr std::size_t kTcpSeqAt = 38;
inline constexpr std::size_t kTcpAckAt = 42;
inline constexpr std::size_t kTcpOffAt = 46;
inline constexpr std::size_t kTcpFlagsAt = 47;
inline constexpr std::size_t kTcpCsumAt = 50;
inline constexpr std::uint8_t kProtoTcp = 6;

inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kPsh = 0x08;
inline constexpr std::uint8_t kAck = 0x10;
inline constexpr std::uint8_t kCwr = 0x80;

}  // namespace tarnwick_desktop::network::detail
