// libFuzzer target over segmentation-offload splitting and receive coalescing.
// Every frame is an exact-size heap copy, so AddressSanitizer reports any read
// past its end. Mode 0: one TAP read (virtio-net header and frame, up to 64 KiB)
// through the reader's own step, frames_from_read. Mode 1: a batch of frames,
// each behind a 2-byte word (bits 0-11 length, bit 15 "make lengths and checksums
// right", bit 14 "no headroom"), for coalescing. Mode 2: a well-formed TCPv4
// offload frame of any size up to 64 KiB (IP and TCP options, gso_size and the
// payload from the input) split by the reader and coalesced again in received
// batches of 32. Checked: split segments and merged frames carry valid checksums
// and consistent lengths, and across split-then-coalesce every payload byte
// comes out once, in order, at its sequence number.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "tarnwick_desktop/network/gro.hpp"
#include "tarnwick_desktop/network/gso.hpp"
#include "tarnwick_desktop/network/tap_read.hpp"

using namespace tarnwick_desktop::network;
using tarnwick_protocol::Buff;

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// A plain 16-bit one's-complement checksum, independent of the code under test.
std::uint16_t checksum(std::span<const std::uint8_t> b, std::uint32_t acc) {
    std::size_t i = 0;
    for (; i + 1 < b.size(); i += 2)
        acc += be16(b, i);
    if (i < b.size())
        acc += std::uint32_t{b[i]} << 8;
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<std::uint16_t>(~acc);
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{be16(b, at)} << 16 | be16(b, at + 2);
}

// Where the TCP header of an Ethernet + IPv4 frame starts (its IHL, options included).
std::size_t tcp_at(std::span<const std::uint8_t> f) {
    return 14 + 4u * (f[14] & 0x0F);
}

std::uint32_t pseudo(std::span<const std::uint8_t> f) {
    return be16(f, 26) + be16(f, 28) + be16(f, 30) + be16(f, 32) + 6u +
           static_cast<std::uint32_t>(f.size() - tcp_at(f));
}

bool ip_ok(std::span<const std::uint8_t> f) {
    return checksum(f.subspan(14, tcp_at(f) - 14), 0) == 0;
}
bool tcp_ok(std::span<const std::uint8_t> f) {
    return checksum(f.subspan(tcp_at(f)), pseudo(f)) == 0;
}

// One TAP read through the reader's step.
void read_step(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> read(data, data + size);
    const std::vector<Buff> frames = linux::frames_from_read(read);
    if (size < kVirtioNetHdrLen) {
        check(frames.empty());
        return;
    }
    VirtioNetHdr hdr = VirtioNetHdr::decode(std::span<const std::uint8_t, kVirtioNetHdrLen>(data, kVirtioNetHdrLen));
    const std::span<const std::uint8_t> frame(data + kVirtioNetHdrLen, size - kVirtioNetHdrLen);
    if ((hdr.gso_type & ~kGsoEcn) != kGsoTcpV4) {
        check(frames.size() <= 1);
        if (!frames.empty())
            check(frames[0].len() == frame.size());
        return;
    }
    if (frames.empty())
        return;
    // A split: the header length as the splitter finds it in the frame.
    const std::size_t tcp = tcp_at(frame);
    const std::size_t hdr_len = tcp + 4u * (frame[tcp + 12] >> 4);
    std::size_t payload = 0;
    for (const Buff& s : frames) {
        const auto f = s.bytes();
        check(f.size() > hdr_len && f.size() - hdr_len <= hdr.gso_size);
        check(be16(f, 16) == f.size() - 14);
        check(ip_ok(f) && tcp_ok(f));
        check(std::equal(f.begin() + static_cast<std::ptrdiff_t>(hdr_len), f.end(),
                         frame.begin() + static_cast<std::ptrdiff_t>(hdr_len + payload)));
        payload += f.size() - hdr_len;
    }
    check(payload == frame.size() - hdr_len);
}

void fix_up(std::vector<std::uint8_t>& f) {
    if (f.size() < 54 || f[14] != 0x45)
        return;
    f[16] = static_cast<std::uint8_t>((f.size() - 14) >> 8);
    f[17] = static_cast<std::uint8_t>(f.size() - 14);
    f[23] = 6;
    f[50] = f[51] = 0;
    const std::uint16_t c = checksum(std::span<const std::uint8_t>(f).subspan(34), pseudo(f));
    f[50] = static_cast<std::uint8_t>(c >> 8);
    f[51] = static_cast<std::uint8_t>(c);
}

void coalesce(const std::uint8_t* data, std::size_t size) {
    std::vector<Buff> batch;
    std::size_t at = 0;
    while (at + 2 <= size && batch.size() < 64) {
        const std::uint16_t word = static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        const std::size_t len = std::min<std::size_t>(word & 0x0FFF, size - at);
        std::vector<std::uint8_t> f(data + at, data + at + len);
        at += len;
        if (word & 0x8000)
            fix_up(f);
        Buff b = (word & 0x4000) ? Buff::with_capacity(f.size()) : Buff::with_capacity_and_headroom(f.size());
        b.append(f);
        batch.push_back(std::move(b));
    }
    const std::size_t in = batch.size();
    const std::vector<Buff> out = gro::handle_gro(std::move(batch));
    check(out.size() <= in);
    for (const Buff& b : out) {
        check(b.len() >= kVirtioNetHdrLen);
        const VirtioNetHdr hdr = VirtioNetHdr::decode(b.bytes().first<kVirtioNetHdrLen>());
        if (hdr == VirtioNetHdr{})
            continue;
        std::vector<std::uint8_t> f(b.bytes().begin() + kVirtioNetHdrLen, b.bytes().end());
        check(hdr.flags == kVirtioNeedsCsum && hdr.gso_type == kGsoTcpV4 && hdr.csum_start == 34 &&
              hdr.csum_offset == 16);
        check(f.size() <= 0xFFFF + 14 && be16(f, 16) == f.size() - 14 && ip_ok(f));
        check(f.size() - hdr.hdr_len > hdr.gso_size);  // more than one segment's payload
        check(gso::complete_checksum(f, hdr) && tcp_ok(f));
    }
}

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}

// A well-formed offload frame split and coalesced again: the payload survives.
void split_then_coalesce(const std::uint8_t* data, std::size_t size) {
    if (size < 9)
        return;
    const std::size_t ip_opt = 4u * (data[0] % 11);
    const std::size_t tcp_opt = 4u * (data[1] % 11);
    const std::size_t gso = 1u + (std::size_t{data[2]} << 8 | data[3]) % 9000;
    const std::uint8_t flags = (data[4] & 1) ? 0x18 : 0x10;  // ACK, or ACK and PSH
    const std::uint32_t seq0 = static_cast<std::uint32_t>(data[5]) << 24 | std::uint32_t{data[6]} << 16 |
                               std::uint32_t{data[7]} << 8 | data[8];
    const std::size_t tcp = 14 + 20 + ip_opt;
    const std::size_t hdr_len = tcp + 20 + tcp_opt;
    std::size_t payload = size - 9;
    payload = std::min(payload, 65535 - (hdr_len - 14));  // an IPv4 packet's most
    if (payload == 0)
        return;

    std::vector<std::uint8_t> read(kVirtioNetHdrLen + hdr_len + payload, 0);
    VirtioNetHdr{kVirtioNeedsCsum, kGsoTcpV4, 0, static_cast<std::uint16_t>(gso), static_cast<std::uint16_t>(tcp), 16}
        .encode(std::span<std::uint8_t, kVirtioNetHdrLen>(read.data(), kVirtioNetHdrLen));
    std::vector<std::uint8_t> f(hdr_len + payload, 0);
    f[12] = 0x08;
    f[14] = static_cast<std::uint8_t>(0x40 | ((20 + ip_opt) / 4));
    put16(f, 16, static_cast<std::uint32_t>(f.size() - 14));
    put16(f, 18, 0x1234);
    f[22] = 64;
    f[23] = 6;
    put32(f, 26, 0xC6120001);
    put32(f, 30, 0xC6120002);
    std::fill(f.begin() + 34, f.begin() + static_cast<std::ptrdiff_t>(tcp), 1);  // IP NOPs
    put16(f, tcp, 40000);
    put16(f, tcp + 2, 5000);
    put32(f, tcp + 4, seq0);
    put32(f, tcp + 8, 777);
    f[tcp + 12] = static_cast<std::uint8_t>(((20 + tcp_opt) / 4) << 4);
    f[tcp + 13] = flags;
    put16(f, tcp + 14, 65000);
    std::fill(f.begin() + static_cast<std::ptrdiff_t>(tcp + 20), f.begin() + static_cast<std::ptrdiff_t>(hdr_len), 1);
    std::copy(data + 9, data + 9 + payload, f.begin() + static_cast<std::ptrdiff_t>(hdr_len));
    std::copy(f.begin(), f.end(), read.begin() + kVirtioNetHdrLen);

    std::vector<Buff> segments = linux::frames_from_read(read);
    check(segments.size() == (payload + gso - 1) / gso);

    // Received in batches of at most 32, as the receive loop hands them on.
    std::vector<std::uint8_t> out;
    std::uint32_t next_seq = seq0;
    for (std::size_t at = 0; at < segments.size(); at += 32) {
        std::vector<Buff> batch;
        for (std::size_t k = at; k < std::min(segments.size(), at + 32); ++k)
            batch.push_back(std::move(segments[k]));
        for (const Buff& b : gro::handle_gro(std::move(batch))) {
            const VirtioNetHdr hdr = VirtioNetHdr::decode(b.bytes().first<kVirtioNetHdrLen>());
            std::vector<std::uint8_t> g(b.bytes().begin() + kVirtioNetHdrLen, b.bytes().end());
            if (!(hdr == VirtioNetHdr{}))
                check(gso::complete_checksum(g, hdr));
            check(ip_ok(g) && tcp_ok(g) && be16(g, 16) == g.size() - 14);
            const std::size_t t = tcp_at(g);
            const std::size_t h = t + 4u * (g[t + 12] >> 4);
            check(be32(g, t + 4) == next_seq);
            next_seq += static_cast<std::uint32_t>(g.size() - h);
            out.insert(out.end(), g.begin() + static_cast<std::ptrdiff_t>(h), g.end());
        }
    }
    check(out.size() == payload && std::equal(out.begin(), out.end(), data + 9));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    switch (data[0] % 3) {
        case 0:
            read_step(data + 1, size - 1);
            break;
        case 1:
            coalesce(data + 1, size - 1);
            break;
        default:
            split_then_coalesce(data + 1, size - 1);
            break;
    }
    return 0;
}
