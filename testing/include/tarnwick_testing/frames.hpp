#pragma once
// Test frame builder: Ethernet frames carrying IPv4 (with optional header options)
// TCP, UDP, ICMP or any other protocol, ARP and IPv6, with correct lengths and
// checksums. Frames come back as plain byte vectors; truncate them to make short ones.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick_testing::frames {

using Bytes = std::vector<std::uint8_t>;
using MacBytes = std::array<std::uint8_t, 6>;
using Ipv4Bytes = std::array<std::uint8_t, 4>;

inline constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr std::uint16_t kEtherTypeArp = 0x0806;
inline constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;

// TCP flag bits of the header's flags byte.
inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kRst = 0x04;
inline constexpr std::uint8_t kPsh = 0x08;
inline constexpr std::uint8_t kAck = 0x10;
inline constexpr std::uint8_t kUrg = 0x20;
inline constexpr std::uint8_t kEce = 0x40;
inline constexpr std::uint8_t kCwr = 0x80;

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoGre = 47;

// The link and network layer of an IPv4 frame.
struct Ipv4Frame {
    MacBytes dst_mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    MacBytes src_mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    Ipv4Bytes src{10, 0, 0, 1};
    Ipv4Bytes dst{10, 0, 0, 2};
    // Bytes of IPv4 options (NOP-filled, ended by an end-of-list byte); a multiple of
    // 4 up to 40, giving a header of 20 + options_len bytes.
    std::size_t options_len = 0;
    std::uint8_t ttl = 64;
};

// dst MAC, src MAC, type, payload.
Bytes ethernet(const MacBytes& dst, const MacBytes& src, std::uint16_t ether_type,
               std::span<const std::uint8_t> payload);

// An IPv4 frame with the given protocol number and transport bytes as they are.
Bytes ipv4(const Ipv4Frame& ip, std::uint8_t protocol, std::span<const std::uint8_t> transport);

// A TCP segment with a 20-byte header, the given flags byte and payload.
Bytes tcp(const Ipv4Frame& ip, std::uint16_t src_port, std::uint16_t dst_port, std::uint8_t flags,
          std::span<const std::uint8_t> payload = {});

// A UDP datagram.
Bytes udp(const Ipv4Frame& ip, std::uint16_t src_port, std::uint16_t dst_port,
          std::span<const std::uint8_t> payload = {});

// A UDP frame of 1242 bytes between end-to-end test devices `from` and `to`
// (MAC 02:<n>:00:00:00:01, address 10.77.0.<n>), to the broadcast MAC when
// `broadcast`; `seed` varies the payload.
Bytes device_udp(std::uint8_t from, std::uint8_t to, std::uint8_t seed, bool broadcast);

// An ICMPv4 message: type, code and 4 bytes of rest-of-header (id/sequence), plus payload.
Bytes icmp(const Ipv4Frame& ip, std::uint8_t type, std::uint8_t code = 0, std::span<const std::uint8_t> payload = {});

// An ARP request (op 1) or reply (op 2) for Ethernet/IPv4.
Bytes arp(const MacBytes& src_mac, const Ipv4Bytes& sender_ip, const Ipv4Bytes& target_ip, std::uint16_t op = 1);

// An IPv6 frame with a 40-byte header, the next-header value and payload.
Bytes ipv6(const MacBytes& dst_mac, const MacBytes& src_mac, std::uint8_t next_header,
           std::span<const std::uint8_t> payload = {});

// The Internet checksum (RFC 1071) of the bytes, as it is written into a header.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes, std::uint32_t initial = 0);

}  // namespace tarnwick_testing::frames
