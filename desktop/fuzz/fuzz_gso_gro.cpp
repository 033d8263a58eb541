// libFuzzer target over segmentation-offload splitting and receive coalescing.
// Every frame is an exact-size heap copy, so AddressSanitizer reports any read
// past its end. Mode byte 0: a virtio-net header and one frame for the TAP
// reader's path (split or checksum completion). Mode byte 1: a batch of frames,
// each behind a 2-byte word (bits 0-11 length, bit 15 "make lengths and checksums
// right", bit 14 "no headroom"), for coalescing. Checked: split segments and
// merged frames carry valid checksums and consistent lengths.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tarnwick_desktop/network/gro.hpp"
#include "tarnwick_desktop/network/gso.hpp"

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

std::uint32_t pseudo(std::span<const std::uint8_t> f) {
    return be16(f, 26) + be16(f, 28) + be16(f, 30) + be16(f, 32) + 6u + static_cast<std::uint32_t>(f.size() - 34);
}

bool ip_ok(std::span<const std::uint8_t> f) {
    return checksum(f.subspan(14, 20), 0) == 0;
}
bool tcp_ok(std::span<const std::uint8_t> f) {
    return checksum(f.subspan(34), pseudo(f)) == 0;
}

void split(const std::uint8_t* data, std::size_t size) {
    if (size < kVirtioNetHdrLen)
        return;
    VirtioNetHdr hdr = VirtioNetHdr::decode(std::span<const std::uint8_t, kVirtioNetHdrLen>(data, kVirtioNetHdrLen));
    const std::vector<std::uint8_t> frame(data + kVirtioNetHdrLen, data + size);
    const std::vector<Buff> segs = gso::frame_split(frame, hdr);
    std::size_t payload = 0;
    for (const Buff& s : segs) {
        const auto f = s.bytes();
        check(f.size() >= hdr.hdr_len && f.size() - hdr.hdr_len <= hdr.gso_size && f.size() > hdr.hdr_len);
        check(be16(f, 16) == f.size() - 14);
        check(ip_ok(f) && tcp_ok(f));
        payload += f.size() - hdr.hdr_len;
    }
    if (!segs.empty())
        check(payload == frame.size() - hdr.hdr_len);

    Buff read = Buff::with_capacity(size);
    read.append({data, size});
    (void)gso::frames_from_tap(std::move(read));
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    if (data[0] & 1)
        coalesce(data + 1, size - 1);
    else
        split(data + 1, size - 1);
    return 0;
}
