/*
 * Builds raw Ethernet frames byte by byte for tests. Packets grow from the inside out: tcp, udp
 * and icmp make a transport message, ipv4 puts its header in front, and ethernet adds the
 * addresses and the type; arp and ipv6 go to ethernet directly. Multi-byte fields are in network
 * byte order. Where a checksum is computed, its field is first written as zero, the sum is taken
 * over the bytes, and set16 then fills in the result.
 */
#include "tarnwick_testing/frames.hpp"

#include <cassert>

namespace tarnwick_testing::frames {
namespace {

void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Overwrites two bytes already present; at + 1 must be inside the buffer, as operator[] does not
// check.
void set16(Bytes& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v);
}

// Adds big-endian 16-bit words and leaves the carries in the upper half for internet_checksum to
// fold. An odd last byte counts as the high byte of a word: 01 02 03 gives 0x0102 + 0x0300 =
// 0x0402. When sums are chained through acc, only the last piece may therefore have an odd length.
std::uint32_t sum16(std::span<const std::uint8_t> bytes, std::uint32_t acc) {
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        acc += static_cast<std::uint32_t>(bytes[i]) << 8 | bytes[i + 1];
    }
    if (i < bytes.size()) {
        acc += static_cast<std::uint32_t>(bytes[i]) << 8;
    }
    return acc;
}

// Sum of the IPv4 pseudo header used by the TCP and UDP checksums.
std::uint32_t pseudo_header_sum(const Ipv4Frame& ip, std::uint8_t protocol, std::size_t length) {
    std::uint32_t acc = 0;
    acc = sum16(ip.src, acc);
    acc = sum16(ip.dst, acc);
    // In the pseudo header the protocol is the low byte of a word whose high byte is zero, so it
    // can be added as a plain number.
    acc += protocol;
    acc += static_cast<std::uint32_t>(length);
    return acc;
}

}  // namespace

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes, std::uint32_t initial) {
    std::uint32_t acc = sum16(bytes, initial);
    // One fold can itself carry, hence the loop: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, then
    // 0x0001, and the result is 0xFFFE.
    while (acc >> 16) {
        acc = (acc & 0xFFFF) + (acc >> 16);
    }
    return static_cast<std::uint16_t>(~acc);
}

// Adds neither padding to the Ethernet minimum nor a frame check sequence, so the frame is exactly
// 14 bytes longer than the payload.
Bytes ethernet(const MacBytes& dst, const MacBytes& src, std::uint16_t ether_type,
               std::span<const std::uint8_t> payload) {
    Bytes out;
    out.reserve(14 + payload.size());
    out.insert(out.end(), dst.begin(), dst.end());
    out.insert(out.end(), src.begin(), src.end());
    put16(out, ether_type);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes ipv4(const Ipv4Frame& ip, std::uint8_t protocol, std::span<const std::uint8_t> transport) {
    // The header length is stored in 4 bits as a count of 4-byte words. Without options it is 20 /
    // 4 = 5, giving 0x45; 40 option bytes give 60 / 4 = 15, the largest value that fits.
    assert(ip.options_len % 4 == 0 && ip.options_len <= 40);
    const std::size_t header_len = 20 + ip.options_len;
    Bytes h;
    h.reserve(header_len + transport.size());
    h.push_back(static_cast<std::uint8_t>(0x40 | (header_len / 4)));
    h.push_back(0);                                                       // DSCP/ECN
    put16(h, static_cast<std::uint16_t>(header_len + transport.size()));  // total length
    put16(h, 0x1234);                                                     // identification
    put16(h, 0x4000);                                                     // don't fragment
    h.push_back(ip.ttl);
    h.push_back(protocol);
    put16(h, 0);  // checksum, filled below
    h.insert(h.end(), ip.src.begin(), ip.src.end());
    h.insert(h.end(), ip.dst.begin(), ip.dst.end());
    if (ip.options_len > 0) {
        // Four option bytes become three NOPs and one end marker. The test above matters because
        // options_len - 1 would wrap around at zero.
        h.insert(h.end(), ip.options_len - 1, std::uint8_t{1});  // NOP
        h.push_back(0);                                          // end of option list
    }
    // The IPv4 checksum covers the header alone, so it must be filled in before the transport
    // bytes are appended.
    set16(h, 10, internet_checksum(h));
    h.insert(h.end(), transport.begin(), transport.end());
    return ethernet(ip.dst_mac, ip.src_mac, kEtherTypeIpv4, h);
}

Bytes tcp(const Ipv4Frame& ip, std::uint16_t src_port, std::uint16_t dst_port, std::uint8_t flags,
          std::span<const std::uint8_t> payload) {
    Bytes t;
    t.reserve(20 + payload.size());
    put16(t, src_port);
    put16(t, dst_port);
    put16(t, 0x0001);  // sequence number
    put16(t, 0x0000);
    put16(t, 0x0000);  // acknowledgement number
    put16(t, (flags & kAck) ? 0x0001 : 0x0000);
    t.push_back(5 << 4);  // data offset: 20 bytes
    t.push_back(flags);
    put16(t, 0xFFFF);  // window
    put16(t, 0);       // checksum, filled below
    put16(t, 0);       // urgent pointer
    t.insert(t.end(), payload.begin(), payload.end());
    // The length in the pseudo header is that of header and payload together, so the sum is taken
    // once the payload is in place.
    set16(t, 16, internet_checksum(t, pseudo_header_sum(ip, kProtoTcp, t.size())));
    return ipv4(ip, kProtoTcp, t);
}

Bytes udp(const Ipv4Frame& ip, std::uint16_t src_port, std::uint16_t dst_port, std::span<const std::uint8_t> payload) {
    Bytes u;
    u.reserve(8 + payload.size());
    put16(u, src_port);
    put16(u, dst_port);
    put16(u, static_cast<std::uint16_t>(8 + payload.size()));
    put16(u, 0);
    u.insert(u.end(), payload.begin(), payload.end());
    std::uint16_t sum = internet_checksum(u, pseudo_header_sum(ip, kProtoUdp, u.size()));
    // In one's complement arithmetic 0xFFFF also stands for zero, so the receiver's check still
    // holds.
    set16(u, 6, sum == 0 ? 0xFFFF : sum);  // zero means "no checksum" in UDP
    return ipv4(ip, kProtoUdp, u);
}

Bytes icmp(const Ipv4Frame& ip, std::uint8_t type, std::uint8_t code, std::span<const std::uint8_t> payload) {
    Bytes m{type, code, 0, 0, 0x00, 0x01, 0x00, 0x01};  // id 1, sequence 1
    m.insert(m.end(), payload.begin(), payload.end());
    // Unlike TCP and UDP, ICMP over IPv4 uses no pseudo header; the sum covers just the message.
    set16(m, 2, internet_checksum(m));
    return ipv4(ip, kProtoIcmp, m);
}

Bytes arp(const MacBytes& src_mac, const Ipv4Bytes& sender_ip, const Ipv4Bytes& target_ip, std::uint16_t op) {
    Bytes a;
    a.reserve(28);
    put16(a, 1);               // hardware: Ethernet
    put16(a, kEtherTypeIpv4);  // protocol: IPv4
    // Address lengths: 6 bytes for a MAC, 4 for an IPv4 address.
    a.push_back(6);
    a.push_back(4);
    put16(a, op);
    a.insert(a.end(), src_mac.begin(), src_mac.end());
    a.insert(a.end(), sender_ip.begin(), sender_ip.end());
    a.insert(a.end(), 6, std::uint8_t{0});  // target MAC unknown
    a.insert(a.end(), target_ip.begin(), target_ip.end());
    // Only a request (op 1) is broadcast. Other operations go to the all-zero MAC, as the function
    // is given no destination MAC.
    const MacBytes dst = op == 1 ? MacBytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF} : MacBytes{};
    return ethernet(dst, src_mac, kEtherTypeArp, a);
}

Bytes ipv6(const MacBytes& dst_mac, const MacBytes& src_mac, std::uint8_t next_header,
           std::span<const std::uint8_t> payload) {
    Bytes h;
    h.reserve(40 + payload.size());
    h.insert(h.end(), {0x60, 0, 0, 0});
    // The IPv6 length field leaves out the 40-byte header. The payload is copied as it is, so a
    // transport checksum must already be in it.
    put16(h, static_cast<std::uint16_t>(payload.size()));
    h.push_back(next_header);
    h.push_back(64);  // hop limit
    const std::array<std::uint8_t, 16> src{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::array<std::uint8_t, 16> dst{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    h.insert(h.end(), src.begin(), src.end());
    h.insert(h.end(), dst.begin(), dst.end());
    h.insert(h.end(), payload.begin(), payload.end());
    return ethernet(dst_mac, src_mac, kEtherTypeIpv6, h);
}

Bytes device_udp(std::uint8_t from, std::uint8_t to, std::uint8_t seed, bool broadcast) {
    Ipv4Frame ip;
    ip.src_mac = {0x02, from, 0, 0, 0, 1};
    ip.dst_mac = {0x02, to, 0, 0, 0, 1};
    // Only the MAC changes for a broadcast; the IP destination stays that of the device given by
    // to.
    if (broadcast)
        ip.dst_mac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    ip.src = {10, 77, 0, from};
    ip.dst = {10, 77, 0, to};
    Bytes payload(1200);
    // Since 131 is odd, 256 bytes in a row all differ, and the seed shifts the whole pattern: seed
    // 1 starts with 1, 132, 7. Shifted or mixed-up data thus shows when payloads are compared.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 131 + seed);
    return udp(ip, 5000, 6000, payload);
}

}  // namespace tarnwick_testing::frames
