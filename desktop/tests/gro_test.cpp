#include "tarnwick_desktop/network/gro.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tarnwick_desktop/network/gso.hpp"
#include "tcp_segment.hpp"

namespace {

using namespace tarnwick_desktop::network;
using namespace desktop_test;
using tarnwick_protocol::Buff;

struct Out {
    VirtioNetHdr hdr;
    Bytes frame;
};

std::vector<Out> coalesce(const std::vector<Bytes>& frames_in) {
    std::vector<Buff> batch;
    for (const Bytes& f : frames_in)
        batch.push_back(Buff::copy_from_slice_with_headroom(f));
    std::vector<Out> out;
    for (const Buff& b : gro::handle_gro(std::move(batch))) {
        const auto bytes = b.bytes();
        EXPECT_GE(bytes.size(), kVirtioNetHdrLen);
        out.push_back({VirtioNetHdr::decode(bytes.first<kVirtioNetHdrLen>()),
                       Bytes(bytes.begin() + kVirtioNetHdrLen, bytes.end())});
    }
    return out;
}

// Segment k of a stream of 1448-byte segments starting at sequence 1000.
Bytes seg(std::size_t from, std::size_t len, std::uint8_t flags = frames::kAck, TcpSpec t = {}) {
    t.seq = static_cast<std::uint32_t>(1000 + from);
    t.flags = flags;
    return stream_segment(t, from, len);
}

std::uint16_t folded_pseudo_sum(std::span<const std::uint8_t> frame) {
    std::uint32_t s = pseudo_sum(frame, frame.size() - 34);
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return static_cast<std::uint16_t>(s);
}

// A merged frame: its header, lengths, checksums, and the stream bytes [from, from + len).
void expect_merged(const Out& o, std::uint16_t gso_size, std::size_t from, std::size_t len,
                   std::uint16_t headers = 54) {
    EXPECT_EQ(o.hdr, (VirtioNetHdr{1, 1, headers, gso_size, 34, 16}));
    ASSERT_EQ(o.frame.size(), headers + len);
    EXPECT_EQ(get16(o.frame, 16), headers - 14 + len);
    EXPECT_TRUE(ip_checksum_ok(o.frame));
    EXPECT_EQ(get32(o.frame, 38), 1000 + from);
    EXPECT_EQ(get16(o.frame, 50), folded_pseudo_sum(o.frame));
    for (std::size_t k = 0; k < len; ++k)
        ASSERT_EQ(o.frame[headers + k], stream_byte(from + k)) << k;
}

void expect_single(const Out& o, const Bytes& frame) {
    EXPECT_EQ(o.hdr, VirtioNetHdr{});
    EXPECT_EQ(o.frame, frame);
}

TEST(HandleGro, MergesInOrderSegmentsOfOneFlow) {
    using frames::kAck, frames::kPsh;
    const auto out = coalesce({seg(0, 1448), seg(1448, 1448), seg(2896, 500, kAck | kPsh)});
    ASSERT_EQ(out.size(), 1u);
    expect_merged(out[0], 1448, 0, 3396);
    EXPECT_EQ(get16(out[0].frame, 16), 3436);
    EXPECT_EQ(out[0].frame[47], kAck | kPsh);

    // The partial sum plus the TCP bytes gives the checksum that a plain 16-bit
    // checksum computes over the finished segment.
    Bytes done = out[0].frame;
    ASSERT_TRUE(gso::complete_checksum(done, out[0].hdr));
    EXPECT_TRUE(tcp_checksum_ok(done));
}

// The merged frame carries the PSH of its last segment, also when an earlier
// segment joined in front afterwards and gives the headers.
TEST(HandleGro, PshOfTheLastSegmentSurvivesAPrepend) {
    using frames::kAck, frames::kPsh;
    const auto out = coalesce({seg(1448, 1448), seg(2896, 1448, kAck | kPsh), seg(0, 1448)});
    ASSERT_EQ(out.size(), 1u);
    expect_merged(out[0], 1448, 0, 4344);
    EXPECT_EQ(out[0].frame[47], kAck | kPsh);
}

TEST(HandleGro, MergeRules) {
    using frames::kAck, frames::kPsh;
    struct Case {
        std::string label;
        std::vector<Bytes> in;
        // Expected output: (stream offset, length, gso_size) of merged frames, or
        // an input index for a frame passed on behind a zero header.
        struct Expect {
            int single = -1;
            std::size_t from = 0, len = 0;
            std::uint16_t gso = 0;
            std::uint16_t headers = 54;
        };
        std::vector<Expect> out;
    };
    TcpSpec ts_a, ts_b;
    ts_a.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    ts_b.options = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 2};
    TcpSpec other_ack, other_ttl, other_tos, no_df;
    other_ack.ack = 7777;
    other_ttl.ip.ttl = 3;
    other_tos.tos = 0x10;
    Bytes no_df_seg = seg(1448, 1448);
    no_df_seg[20] = 0;
    fix_ip_checksum(no_df_seg);
    const std::vector<Case> cases = {
        {"PSH ends an item", {seg(0, 1448), seg(1448, 1448, kAck | kPsh), seg(2896, 1448)}, {{-1, 0, 2896, 1448}, {2}}},
        {"a short segment ends an item", {seg(0, 1448), seg(1448, 500), seg(1948, 1448)}, {{-1, 0, 1948, 1448}, {2}}},
        {"prepend", {seg(1448, 1448), seg(0, 1448), seg(2896, 1448)}, {{-1, 0, 4344, 1448}}},
        {"prepend a longer segment to a short one", {seg(1448, 500), seg(0, 1448)}, {{-1, 0, 1948, 1448}}},
        {"no prepend with PSH", {seg(1448, 1448), seg(0, 1448, kAck | kPsh)}, {{0}, {1}}},
        {"same timestamps merge", {seg(0, 1448, kAck, ts_a), seg(1448, 1448, kAck, ts_a)}, {{-1, 0, 2896, 1448, 66}}},
        {"different timestamps", {seg(0, 1448, kAck, ts_a), seg(1448, 1448, kAck, ts_b)}, {{0}, {1}}},
        {"different ack", {seg(0, 1448), seg(1448, 1448, kAck, other_ack)}, {{0}, {1}}},
        {"different TTL", {seg(0, 1448), seg(1448, 1448, kAck, other_ttl)}, {{0}, {1}}},
        {"different TOS", {seg(0, 1448), seg(1448, 1448, kAck, other_tos)}, {{0}, {1}}},
        {"different IPv4 flags", {seg(0, 1448), no_df_seg}, {{0}, {1}}},
        {"a gap", {seg(0, 1448), seg(2896, 1448)}, {{0}, {1}}},
        {"a longer segment after shorter ones", {seg(0, 500), seg(500, 1448)}, {{0}, {1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto out = coalesce(c.in);
        ASSERT_EQ(out.size(), c.out.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.out[i].single >= 0)
                expect_single(out[i], c.in[static_cast<std::size_t>(c.out[i].single)]);
            else
                expect_merged(out[i], c.out[i].gso, c.out[i].from, c.out[i].len, c.out[i].headers);
        }
    }
}

TEST(HandleGro, PassesNonCandidatesBehindAZeroHeader) {
    using namespace frames;
    Bytes fragment = seg(0, 1448);
    fragment[20] |= 0x20;  // more fragments
    fix_ip_checksum(fragment);
    Bytes wrong_total_length = seg(0, 1448);
    set16(wrong_total_length, 16, 1400);
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"fragment", fragment},
        {"SYN", seg(0, 100, kSyn | kAck)},
        {"FIN", seg(0, 100, kFin | kAck)},
        {"RST", seg(0, 100, kRst | kAck)},
        {"URG", seg(0, 100, kUrg | kAck)},
        {"pure ACK", seg(0, 0)},
        {"IPv4 total length not the frame's", wrong_total_length},
        {"UDP", udp(Ipv4Frame{}, 1, 2, std::vector<std::uint8_t>(100))},
        {"ARP", arp({2, 0, 0, 0, 0, 1}, {10, 0, 0, 1}, {10, 0, 0, 2})},
        {"IPv6", ipv6({2, 0, 0, 0, 0, 2}, {2, 0, 0, 0, 0, 1}, 6, std::vector<std::uint8_t>(60))},
        {"runt", Bytes(20, 0x45)},
    };
    for (const auto& [label, frame] : cases) {
        SCOPED_TRACE(label);
        const auto alone = coalesce({frame});
        ASSERT_EQ(alone.size(), 1u);
        expect_single(alone[0], frame);
    }
    EXPECT_TRUE(coalesce({}).empty());
}

TEST(HandleGro, KeepsEachConnectionInArrivalOrder) {
    using namespace frames;
    const Bytes a0 = seg(0, 1448), a1 = seg(1448, 1448), fin = seg(2896, 0, kFin | kAck);
    TcpSpec other;
    other.src_port = 40001;
    const Bytes b0 = seg(0, 1448, kAck, other), b1 = seg(1448, 1448, kAck, other);
    const Bytes u = udp(Ipv4Frame{}, 1, 2, std::vector<std::uint8_t>(10));

    // The FIN follows the data it closes; the other connection stays held and
    // merged; the UDP frame goes at once.
    auto out = coalesce({a0, b0, u, a1, b1, fin});
    ASSERT_EQ(out.size(), 4u);
    expect_single(out[0], u);
    expect_merged(out[1], 1448, 0, 2896);
    EXPECT_EQ(get16(out[1].frame, 34), 40000);
    expect_single(out[2], fin);
    expect_merged(out[3], 1448, 0, 2896);
    EXPECT_EQ(get16(out[3].frame, 34), 40001);

    // A candidate alone in its flow comes after frames written at once.
    out = coalesce({a0, u});
    ASSERT_EQ(out.size(), 2u);
    expect_single(out[0], u);
    expect_single(out[1], a0);

    // A pure ACK with a new acknowledgement number follows the held data too.
    TcpSpec acked;
    acked.ack = 6000;
    const Bytes ack_only = seg(2896, 0, kAck, acked);
    out = coalesce({a0, a1, ack_only, seg(2896, 1448, kAck, acked)});
    ASSERT_EQ(out.size(), 3u);
    expect_merged(out[0], 1448, 0, 2896);
    expect_single(out[1], ack_only);
}

TEST(HandleGro, NeverMergesAFrameWithABadChecksum) {
    const Bytes a0 = seg(0, 1448), a1 = seg(1448, 1448), a2 = seg(2896, 1448);
    Bytes bad0 = a0, bad1 = a1;
    bad0[100] ^= 1;
    bad1[100] ^= 1;
    EXPECT_FALSE(gro::check_sum_valid(bad0, 20));
    EXPECT_TRUE(gro::check_sum_valid(a0, 20));
    EXPECT_FALSE(gro::check_sum_valid(Bytes(30), 20));

    // The failing frame joining is passed on after the held data, which stays whole.
    auto out = coalesce({a0, bad1, a2});
    ASSERT_EQ(out.size(), 3u);
    expect_single(out[0], a0);
    expect_single(out[1], bad1);
    expect_single(out[2], a2);

    // An item whose only frame fails is closed, but its frame is still written
    // (the kernel drops it); the next frame starts an item of its own.
    out = coalesce({bad0, a1, a2});
    ASSERT_EQ(out.size(), 2u);
    expect_single(out[0], bad0);
    expect_merged(out[1], 1448, 1448, 2896);
}

TEST(HandleGro, MergedFramesStayWithinA16BitTotalLength) {
    std::vector<Bytes> in;
    std::vector<Buff> batch;
    for (std::size_t k = 0; k < 60; ++k) {
        in.push_back(seg(k * 1448, 1448));
        batch.push_back(Buff::copy_from_slice_with_headroom(in.back()));
    }
    // Also: input buffers without headroom for the header are copied.
    batch.push_back(Buff::with_capacity(in[0].size()));
    batch.back().append(frames::udp(frames::Ipv4Frame{}, 1, 2));
    const auto out = gro::handle_gro(std::move(batch));
    ASSERT_EQ(out.size(), 3u);
    std::size_t from = 0;
    for (std::size_t i = 1; i < out.size(); ++i) {
        const auto f = out[i].bytes().subspan(kVirtioNetHdrLen);
        // The frame's own length, not its 16-bit field, which cannot say more.
        EXPECT_LE(f.size() - 14, 0xFFFFu);
        EXPECT_EQ(get16(f, 16), f.size() - 14);
        EXPECT_EQ(get32(f, 38), 1000 + from);
        from += f.size() - 54;
    }
    EXPECT_EQ(from, 60u * 1448);
}

}  // namespace
