#include "tarnwick_desktop/network/gso.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstddef>
#include <optional>

#include "bytes.hpp"

namespace tarnwick_desktop::network::gso {

using namespace detail;

std::uint64_t check_sum_no_fold(std::span<const std::uint8_t> bytes, std::uint64_t initial) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    std::uint64_t s = initial;
    // Eight words per step with one 64-bit accumulator: no carry handling inside
    // the loop, and the compiler turns the loads into byte swaps.
    while (n >= 32) {
        s += std::uint64_t{load32(p)} + load32(p + 4) + load32(p + 8) + load32(p + 12) + load32(p + 16) +
             load32(p + 20) + load32(p + 24) + load32(p + 28);
        p += 32;
        n -= 32;
    }
    while (n >= 4) {
        s += load32(p);
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        s += load16(p);
        p += 2;
        n -= 2;
    }
    if (n == 1)
        s += std::uint64_t{*p} << 8;
    return s;
}

namespace {

// Sums the halves of host-order 64-bit words, copying them to `dst` when Copy:
// no byte swap per word, and the one's-complement sum of byte-swapped words is
// the byte-swapped sum, so one swap of the folded result gives the
// network-order sum. The copy rides on the loads the sum needs anyway.
template <bool Copy>
std::uint64_t host_order_sum(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    std::uint64_t s = 0;
    auto add = [&s](std::uint64_t w) { s += (w & 0xFFFF'FFFFu) + (w >> 32); };
    while (n >= 32) {
        std::uint64_t w[4];
        std::memcpy(w, src, sizeof w);
        if constexpr (Copy) {
            std::memcpy(dst, w, sizeof w);
            dst += 32;
        }
        add(w[0]);
        add(w[1]);
        add(w[2]);
        add(w[3]);
        src += 32;
        n -= 32;
    }
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, src, 8);
        if constexpr (Copy) {
            std::memcpy(dst, &w, 8);
            dst += 8;
        }
        add(w);
        src += 8;
        n -= 8;
    }
    if (n > 0) {
        // The last bytes in place in a zeroed word: an odd last byte is the
        // high byte of its network-order word, as the sum wants it.
        std::uint64_t w = 0;
        std::memcpy(&w, src, n);
        if constexpr (Copy)
            std::memcpy(dst, &w, n);
        add(w);
    }
    const std::uint16_t folded = fold(s);
    if constexpr (std::endian::native == std::endian::little)
        return std::byteswap(folded);
    return folded;
}

}  // namespace

std::uint64_t copy_check_sum(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    return host_order_sum<true>(dst, src, n);
}

std::uint64_t check_sum(std::span<const std::uint8_t> bytes) {
    return host_order_sum<false>(nullptr, bytes.data(), bytes.size());
}

std::uint16_t fold(std::uint64_t sum) {
    for (int i = 0; i < 4; ++i)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

namespace {

std::uint16_t ipv4_header_checksum(std::span<const std::uint8_t> header) {
    return static_cast<std::uint16_t>(~fold(check_sum_no_fold(header, 0)));
}

// Where the headers of a splittable frame lie: the IPv4 header at 14 with its
// own length (options included), the TCP header right behind it.
struct Layout {
    std::size_t ip_hlen = 0;
    std::size_t tcp_at = 0;
    std::size_t tcp_hlen = 0;
};

// The frame must be Ethernet + IPv4 (options allowed) + TCP, csum_start at the
// TCP header and the checksum field where TCP has it, a gso_size, and the
// headers inside the frame.
std::optional<Layout> splittable(std::span<const std::uint8_t> frame, const VirtioNetHdr& hdr) {
    const std::size_t len = frame.size();
    if (hdr.gso_size == 0 || len < kEthLen + kIpLen || (frame[kEthLen] >> 4) != 4 || frame[23] != kProtoTcp)
        return std::nullopt;
    Layout l;
    l.ip_hlen = 4u * (frame[kEthLen] & 0x0F);
    l.tcp_at = kEthLen + l.ip_hlen;
    if (l.ip_hlen < kIpLen || hdr.csum_start != l.tcp_at || hdr.csum_offset != kTcpCsumAt - kTcpAt ||
        len < l.tcp_at + 20)
        return std::nullopt;
    l.tcp_hlen = 4u * (frame[l.tcp_at + 12] >> 4);
    if (l.tcp_hlen < 20 || l.tcp_at + l.tcp_hlen > len)
        return std::nullopt;
    return l;
}

}  // namespace

std::vector<Buff> frame_split(std::span<const std::uint8_t> frame, VirtioNetHdr& hdr) {
    std::vector<Buff> out;
    const auto layout = splittable(frame, hdr);
    if (!layout)
        return out;
    const std::size_t len = frame.size();
    const std::size_t ip_hlen = layout->ip_hlen;
    const std::size_t tcp_at = layout->tcp_at;
    const std::size_t tcp_hlen = layout->tcp_hlen;
    const std::size_t hdr_len = tcp_at + tcp_hlen;
    hdr.hdr_len = static_cast<std::uint16_t>(hdr_len);
    const std::size_t gso = hdr.gso_size;
    const std::size_t payload = len - hdr_len;
    // Each segment's IPv4 total length must fit its 16-bit field.
    if (hdr_len - kEthLen + std::min(gso, payload) > 0xFFFF)
        return out;
    const std::size_t count = (payload + gso - 1) / gso;
    out.reserve(count);

    const std::size_t seq_at = tcp_at + 4;
    const std::size_t flags_at = tcp_at + 13;
    const std::size_t tcp_csum_at = tcp_at + (kTcpCsumAt - kTcpAt);
    const std::uint16_t id0 = load16(frame.data() + kIpIdAt);
    const std::uint32_t seq0 = load32(frame.data() + seq_at);
    const std::uint64_t addresses =
        std::uint64_t{load32(frame.data() + kIpSrcAt)} + load32(frame.data() + kIpDstAt) + kProtoTcp;

    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t start = hdr_len + i * gso;
        const std::size_t end = std::min(len, start + gso);
        const std::size_t p = end - start;
        // Assembled once, directly in its buffer; the payload is summed while
        // it is copied.
        Buff b = Buff::with_capacity_and_headroom(hdr_len + p);
        b.set_len(hdr_len + p);
        std::uint8_t* s = b.data();
        std::memcpy(s, frame.data(), hdr_len);
        const std::uint64_t payload_sum = copy_check_sum(s + hdr_len, frame.data() + start, p);

        store16(s + kIpTotalLenAt, static_cast<std::uint16_t>(hdr_len - kEthLen + p));
        if (i > 0)
            store16(s + kIpIdAt, static_cast<std::uint16_t>(id0 + i));
        store16(s + kIpCsumAt, 0);
        store16(s + kIpCsumAt, ipv4_header_checksum({s + kEthLen, ip_hlen}));

        store32(s + seq_at, static_cast<std::uint32_t>(seq0 + i * gso));
        if (end != len)
            s[flags_at] &= static_cast<std::uint8_t>(~(kFin | kPsh));
        // Congestion window reduced is signalled once, on the first segment, as
        // the kernel's own segmentation does.
        if (i > 0)
            s[flags_at] &= static_cast<std::uint8_t>(~kCwr);
        store16(s + tcp_csum_at, 0);
        // The payload starts a whole number of 32-bit words into the TCP
        // header, so its sum adds to the header's as it is.
        const std::uint64_t initial = addresses + ((tcp_hlen + p) & 0xFFFF) + payload_sum;
        const std::uint16_t sum = fold(check_sum_no_fold({s + tcp_at, tcp_hlen}, initial));
        store16(s + tcp_csum_at, static_cast<std::uint16_t>(~sum));
        out.push_back(std::move(b));
    }
    return out;
}

bool complete_checksum(std::span<std::uint8_t> frame, const VirtioNetHdr& hdr) {
    const std::size_t start = hdr.csum_start;
    const std::size_t pos = start + hdr.csum_offset;
    if (start > frame.size() || pos + 2 > frame.size())
        return false;
    const std::uint16_t partial = load16(frame.data() + pos);
    store16(frame.data() + pos, 0);
    const std::uint16_t sum = fold(check_sum_no_fold(frame.subspan(start), partial));
    const auto checksum = static_cast<std::uint16_t>(~sum);
    store16(frame.data() + pos, checksum == 0 ? 0xFFFF : checksum);
    return true;
}

}  // namespace tarnwick_desktop::network::gso
