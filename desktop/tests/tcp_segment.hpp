#pragma once
// Builds TCP/IPv4 Ethernet frames with chosen sequence and acknowledgement
// numbers, flags, options, TTL and identification, with checksums from the
// testing library's plain 16-bit checksum (independent of the code under test).

#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick_testing/frames.hpp"

namespace desktop_test {

namespace frames = tarnwick_testing::frames;
using Bytes = frames::Bytes;

struct TcpSpec {
    frames::Ipv4Frame ip;
    std::uint16_t src_port = 40000;
    std::uint16_t dst_port = 5000;
    std::uint32_t seq = 1000;
    std::uint32_t ack = 5000;
    std::uint8_t flags = frames::kAck;
    std::vector<std::uint8_t> options;  // multiple of 4
    std::uint16_t id = 0x1234;
    std::uint8_t tos = 0;
};

inline std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{get16(b, at)} << 16 | get16(b, at + 2);
}
inline void set16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void set32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    set16(b, at, static_cast<std::uint16_t>(v >> 16));
    set16(b, at + 2, static_cast<std::uint16_t>(v));
}

// Pseudo-header sum of a TCP (or other protocol's) segment of len bytes in an IPv4 frame.
inline std::uint32_t pseudo_sum(std::span<const std::uint8_t> frame, std::size_t len, std::uint8_t protocol = 6) {
    std::uint32_t s = 0;
    for (std::size_t i = 26; i < 34; i += 2)
        s += get16(frame, i);
    return s + protocol + static_cast<std::uint32_t>(len);
}

inline void fix_ip_checksum(std::span<std::uint8_t> frame) {
    set16(frame, 24, 0);
    set16(frame, 24, frames::internet_checksum(frame.subspan(14, 20)));
}

inline void fix_tcp_checksum(std::span<std::uint8_t> frame) {
    set16(frame, 50, 0);
    set16(frame, 50, frames::internet_checksum(frame.subspan(34), pseudo_sum(frame, frame.size() - 34)));
}

inline bool ip_checksum_ok(std::span<const std::uint8_t> frame) {
    return frames::internet_checksum(frame.subspan(14, 20)) == 0;
}
inline bool tcp_checksum_ok(std::span<const std::uint8_t> frame) {
    return frames::internet_checksum(frame.subspan(34), pseudo_sum(frame, frame.size() - 34)) == 0;
}

// Payload byte k of a stream: a pattern that shows misplaced bytes.
inline std::uint8_t stream_byte(std::size_t k) {
    return static_cast<std::uint8_t>((k * 7 + k / 251) & 0xFF);
}

inline Bytes tcp_segment(const TcpSpec& t, std::span<const std::uint8_t> payload) {
    Bytes h(20 + t.options.size(), 0);
    set16(h, 0, t.src_port);
    set16(h, 2, t.dst_port);
    set32(h, 4, t.seq);
    set32(h, 8, t.ack);
    h[12] = static_cast<std::uint8_t>((h.size() / 4) << 4);
    h[13] = t.flags;
    set16(h, 14, 65000);
    std::copy(t.options.begin(), t.options.end(), h.begin() + 20);
    h.insert(h.end(), payload.begin(), payload.end());
    Bytes f = frames::ipv4(t.ip, frames::kProtoTcp, h);
    f[15] = t.tos;
    set16(f, 18, t.id);
    fix_ip_checksum(f);
    fix_tcp_checksum(f);
    return f;
}

// A segment whose payload is bytes [from, from + len) of the stream pattern.
inline Bytes stream_segment(const TcpSpec& t, std::size_t from, std::size_t len) {
    Bytes p(len);
    for (std::size_t k = 0; k < len; ++k)
        p[k] = stream_byte(from + k);
    return tcp_segment(t, p);
}

}  // namespace desktop_test
