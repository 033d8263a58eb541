#include "tarnwick_desktop/network/gro.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "bytes.hpp"
#include "tarnwick_desktop/network/gso.hpp"
#include "tarnwick_desktop/network/virtio_net_hdr.hpp"

namespace tarnwick_desktop::network::gro {

using namespace detail;

namespace {

constexpr std::size_t kMaxIpTotalLen = 0xFFFF;

// Two segments can only merge when these are equal; the acknowledgement number
// is part of it, so segments that acknowledge different data never merge.
struct TcpFlowKey {
    std::array<std::uint8_t, 8> addresses{};  // source and destination IPv4 address
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::uint32_t ack = 0;
    bool operator==(const TcpFlowKey&) const = default;
};

// One group of frames of a flow written as one frame.
struct TcpGroItem {
    std::vector<std::size_t> frames;  // batch indices in sequence order; the first gives the headers
    std::size_t total_len = 0;        // merged frame without the virtio-net header
    std::size_t gso_size = 0;         // largest payload among the frames
    std::size_t ip_header_len = kIpLen;
    std::size_t tcp_header_len = 0;
    std::size_t merged = 0;  // frames added after the first
    TcpFlowKey key;
    std::uint32_t seq = 0;  // sequence number of the first frame
    bool psh = false;       // ends in a PSH segment: nothing may follow
    bool open = true;       // cleared when its only frame fails the checksum test
};

// The frames of one TCP connection (addresses and ports) that are held back,
// as items in creation order.
using ConnectionEnds = std::array<std::uint8_t, 12>;
struct Connection {
    ConnectionEnds ends{};
    std::vector<TcpGroItem> items;
};

struct Segment {
    TcpFlowKey key;
    ConnectionEnds ends{};
    std::uint32_t seq = 0;
    std::size_t payload = 0;
    std::size_t tcp_header_len = 0;
    std::uint8_t flags = 0;
};

// A coalescing candidate: an unfragmented TCP/IPv4 segment with a 20-byte IPv4
// header, consistent lengths, flags ACK or ACK+PSH and a payload.
std::optional<Segment> candidate(std::span<const std::uint8_t> f) {
    const std::size_t len = f.size();
    if (len < kTcpAt + 20 || f[kEthLen] != 0x45 || f[23] != kProtoTcp)
        return std::nullopt;
    if (load16(f.data() + kIpTotalLenAt) != len - kEthLen)
        return std::nullopt;
    const std::size_t tcp_hlen = 4u * (f[kTcpOffAt] >> 4);
    if (tcp_hlen < 20 || len < kTcpAt + tcp_hlen)
        return std::nullopt;
    if ((f[20] & 0x3F) != 0 || f[21] != 0)
        return std::nullopt;
    const std::uint8_t flags = f[kTcpFlagsAt];
    if (flags != kAck && flags != (kAck | kPsh))
        return std::nullopt;
    if (len == kTcpAt + tcp_hlen)
        return std::nullopt;
    Segment s;
    std::memcpy(s.key.addresses.data(), f.data() + kIpSrcAt, 8);
    s.key.src_port = load16(f.data() + kTcpAt);
    s.key.dst_port = load16(f.data() + kTcpAt + 2);
    s.key.ack = load32(f.data() + kTcpAckAt);
    std::memcpy(s.ends.data(), f.data() + kIpSrcAt, 12);
    s.seq = load32(f.data() + kTcpSeqAt);
    s.payload = len - kTcpAt - tcp_hlen;
    s.tcp_header_len = tcp_hlen;
    s.flags = flags;
    return s;
}

// Addresses and ports of any TCP/IPv4 frame long enough to carry them.
std::optional<ConnectionEnds> tcp_connection(std::span<const std::uint8_t> f) {
    if (f.size() < kEthLen + 20 || (f[kEthLen] >> 4) != 4 || f[23] != kProtoTcp)
        return std::nullopt;
    const std::size_t ihl = 4u * (f[kEthLen] & 0x0F);
    if (ihl < 20 || f.size() < kEthLen + ihl + 4)
        return std::nullopt;
    ConnectionEnds ends;
    std::memcpy(ends.data(), f.data() + kIpSrcAt, 8);
    std::memcpy(ends.data() + 8, f.data() + kEthLen + ihl, 4);
    return ends;
}

class Coalescer {
public:
    explicit Coalescer(std::vector<Buff>& batch) : batch_(batch) { out_.reserve(batch.size()); }

    void add(std::size_t i) {
        const std::span<const std::uint8_t> f = batch_[i].bytes();
        const std::optional<Segment> seg = candidate(f);
        if (!seg) {
            if (auto ends = tcp_connection(f))
                flush(*ends);
            emit_single(i);
            return;
        }
        Connection& conn = connection(seg->ends);
        for (auto it = conn.items.rbegin(); it != conn.items.rend(); ++it) {
            TcpGroItem& item = *it;
            if (!fits(item, *seg, f))
                continue;
            const bool append = appends(item, *seg);
            if (!append && !prepends(item, *seg))
                continue;
            if (item.merged == 0 && !check_sum_valid(batch_[item.frames.front()].bytes(), kIpLen)) {
                item.open = false;
                continue;
            }
            if (!check_sum_valid(f, kIpLen)) {
                // Never merged; the kernel verifies it and drops it. It still
                // goes behind the connection's held data, keeping their order.
                flush(seg->ends);
                emit_single(i);
                return;
            }
            if (append) {
                item.psh = (seg->flags & kPsh) != 0;
                item.frames.push_back(i);
            } else {
                item.seq = seg->seq;
                item.frames.insert(item.frames.begin(), i);
            }
            item.total_len += seg->payload;
            item.gso_size = std::max(item.gso_size, seg->payload);
            item.merged += 1;
            return;
        }
        TcpGroItem item;
        item.frames = {i};
        item.total_len = f.size();
        item.gso_size = seg->payload;
        item.tcp_header_len = seg->tcp_header_len;
        item.key = seg->key;
        item.seq = seg->seq;
        item.psh = (seg->flags & kPsh) != 0;
        conn.items.push_back(std::move(item));
    }

    std::vector<Buff> finish() {
        for (Connection& conn : connections_)
            emit_items(conn);
        return std::move(out_);
    }

private:
    // Everything but the sequence rule: same flow, open, same TCP header length
    // and options, same TOS, IPv4 flags and TTL, and room in a 16-bit total length.
    bool fits(const TcpGroItem& item, const Segment& seg, std::span<const std::uint8_t> f) const {
        if (!item.open || item.key != seg.key || item.tcp_header_len != seg.tcp_header_len)
            return false;
        if (item.total_len - kEthLen + seg.payload > kMaxIpTotalLen)
            return false;
        const std::span<const std::uint8_t> first = batch_[item.frames.front()].bytes();
        const std::size_t h = seg.tcp_header_len;
        if (h > 20 && !std::equal(f.begin() + kTcpAt + 20, f.begin() + kTcpAt + h, first.begin() + kTcpAt + 20))
            return false;
        return f[15] == first[15] && (f[20] & 0xE0) == (first[20] & 0xE0) && f[22] == first[22];
    }

    static bool appends(const TcpGroItem& item, const Segment& seg) {
        const std::size_t so_far = item.total_len - kTcpAt - item.tcp_header_len;
        const auto expected = static_cast<std::uint32_t>(item.seq + (item.merged + 1) * item.gso_size);
        return seg.seq == expected && !item.psh && so_far % item.gso_size == 0 && seg.payload <= item.gso_size;
    }

    static bool prepends(const TcpGroItem& item, const Segment& seg) {
        return seg.flags == kAck && seg.payload >= item.gso_size &&
               static_cast<std::uint32_t>(seg.seq + seg.payload) == item.seq &&
               (item.merged == 0 || seg.payload == item.gso_size);
    }

    Connection& connection(const ConnectionEnds& ends) {
        // Batches hold at most a few dozen frames: a linear search is the cheap map.
        for (Connection& c : connections_)
            if (c.ends == ends)
                return c;
        connections_.push_back(Connection{ends, {}});
        return connections_.back();
    }

    void flush(const ConnectionEnds& ends) {
        for (Connection& c : connections_)
            if (c.ends == ends)
                emit_items(c);
    }

    void emit_items(Connection& conn) {
        for (const TcpGroItem& item : conn.items) {
            // An item closed because its only frame failed the checksum test is
            // written as it is; the kernel verifies it.
            if (item.merged == 0)
                emit_single(item.frames.front());
            else
                emit_merged(item);
        }
        conn.items.clear();
    }

    void emit_single(std::size_t i) {
        Buff& b = batch_[i];
        const std::span<std::uint8_t> head = b.prepend_uninit(kVirtioNetHdrLen);
        if (!head.empty()) {
            std::memset(head.data(), 0, head.size());
            out_.push_back(std::move(b));
            return;
        }
        Buff copy = Buff::with_capacity(kVirtioNetHdrLen + b.len());
        copy.set_len(kVirtioNetHdrLen + b.len());
        std::memset(copy.data(), 0, kVirtioNetHdrLen);
        std::memcpy(copy.data() + kVirtioNetHdrLen, b.data(), b.len());
        out_.push_back(std::move(copy));
    }

    void emit_merged(const TcpGroItem& item) {
        const std::size_t headers = kTcpAt + item.tcp_header_len;
        Buff out = Buff::with_capacity(kVirtioNetHdrLen + item.total_len);
        out.set_len(kVirtioNetHdrLen + item.total_len);
        std::uint8_t* const base = out.data();
        VirtioNetHdr hdr{kVirtioNeedsCsum,
                         kGsoTcpV4,
                         static_cast<std::uint16_t>(headers),
                         static_cast<std::uint16_t>(item.gso_size),
                         static_cast<std::uint16_t>(kTcpAt),
                         static_cast<std::uint16_t>(kTcpCsumAt - kTcpAt)};
        hdr.encode(std::span<std::uint8_t, kVirtioNetHdrLen>(base, kVirtioNetHdrLen));
        std::uint8_t* const s = base + kVirtioNetHdrLen;
        std::memcpy(s, batch_[item.frames.front()].data(), headers);
        std::size_t at = headers;
        for (std::size_t i : item.frames) {
            const Buff& f = batch_[i];
            std::memcpy(s + at, f.data() + headers, f.len() - headers);
            at += f.len() - headers;
        }

        store16(s + kIpTotalLenAt, static_cast<std::uint16_t>(item.total_len - kEthLen));
        store16(s + kIpCsumAt, 0);
        store16(s + kIpCsumAt,
                static_cast<std::uint16_t>(~gso::fold(gso::check_sum_no_fold({s + kEthLen, kIpLen}, 0))));
        if (item.psh)
            s[kTcpFlagsAt] |= kPsh;
        // The partial checksum that NEEDS_CSUM asks for: the pseudo-header sum,
        // folded, not inverted; the kernel adds the TCP bytes and inverts.
        const std::uint64_t pseudo = std::uint64_t{load32(s + kIpSrcAt)} + load32(s + kIpDstAt) + kProtoTcp +
                                     ((item.total_len - kTcpAt) & 0xFFFF);
        store16(s + kTcpCsumAt, gso::fold(pseudo));
        out_.push_back(std::move(out));
    }

    std::vector<Buff>& batch_;
    std::vector<Connection> connections_;
    std::vector<Buff> out_;
};

}  // namespace

bool check_sum_valid(std::span<const std::uint8_t> frame, std::size_t ip_header_len) {
    if (frame.size() < kEthLen + ip_header_len || ip_header_len < kIpLen)
        return false;
    const std::uint64_t pseudo = std::uint64_t{load32(frame.data() + kIpSrcAt)} + load32(frame.data() + kIpDstAt) +
                                 kProtoTcp + ((frame.size() - ip_header_len - kEthLen) & 0xFFFF);
    return gso::fold(pseudo + gso::check_sum(frame.subspan(kEthLen + ip_header_len))) == 0xFFFF;
}

std::vector<Buff> handle_gro(std::vector<Buff> batch) {
    Coalescer c(batch);
    for (std::size_t i = 0; i < batch.size(); ++i)
        c.add(i);
    return c.finish();
}

}  // namespace tarnwick_desktop::network::gro
