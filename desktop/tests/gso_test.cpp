/*
 * Checks how a large TCP frame read from a TAP device is cut into segments, and how Internet
 * checksums are summed, copied and completed. Payloads follow stream_byte, a function of the
 * stream offset, so lost, repeated or shifted bytes show up in the output. Frames go either
 * straight to gso::frame_split with a separate header, or through linux::frames_from_read, which
 * takes the encoded 10-byte header followed by the frame. Fixed offsets count Ethernet from 0,
 * IPv4 from 14 and, without IP options, TCP from 34. The tests share no state.
 */
#include "tarnwick_desktop/network/gso.hpp"
#include "tarnwick_desktop/network/tap_read.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "tcp_segment.hpp"

namespace {

using namespace tarnwick_desktop::network;
using namespace desktop_test;
using tarnwick_protocol::Buff;

// The header length is left at 0, so frame_split has to work it out from the frame. The TCP header
// starts at 34 (14 Ethernet + 20 IPv4) and its checksum lies 16 bytes further on, at 50.
VirtioNetHdr tso_header(std::uint16_t gso_size) {
    return VirtioNetHdr{kVirtioNeedsCsum, kGsoTcpV4, 0, gso_size, 34, 16};
}

// One input frame and the cut expected from it. options_len must be a multiple of 4, since the TCP
// data offset counts 32-bit words. An empty sizes list means that no frame comes out.
struct SplitCase {
    std::string label;
    std::size_t options_len;
    std::uint16_t gso_size;
    std::size_t payload;
    std::uint16_t id0;
    std::uint32_t seq0;
    std::uint8_t flags;
    std::vector<std::size_t> sizes;  // expected frame lengths
};

TEST(FrameSplit, CutsIntoSegmentsWithHeadersAndChecksums) {
    using namespace frames;
    // An expected size is the headers plus that segment's share of the payload. With 12 bytes of
    // options the headers take 66 bytes, and 4000 bytes split into 1448, 1448 and 1104, giving
    // 1514, 1514 and 1170. In the wrap case 0xFFFFFF9C is 100 below 2^32, so the second segment
    // has sequence 0 and identification 0.
    const std::vector<SplitCase> cases = {
        {"three segments, 12 bytes of options", 12, 1448, 4000, 0x1234, 1000, kAck | kPsh | kFin, {1514, 1514, 1170}},
        {"exact multiple", 0, 1448, 2 * 1448, 7, 1, kAck | kPsh | kFin, {1502, 1502}},
        {"single segment", 0, 1448, 1000, 9, 5, kAck | kPsh, {1054}},
        {"payload of exactly gso_size", 0, 1448, 1448, 9, 5, kAck, {1502}},
        {"empty payload", 0, 1448, 0, 9, 5, kAck, {}},
        {"identification and sequence wrap", 0, 100, 250, 0xFFFF, 0xFFFFFF9C, kAck | kFin, {154, 154, 104}},
        {"one-byte segments", 0, 1, 3, 1, 1, kAck | kPsh, {55, 55, 55}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TcpSpec t;
        t.options.assign(c.options_len, 1);  // NOPs
        t.seq = c.seq0;
        t.id = c.id0;
        t.flags = c.flags;
        const Bytes in = stream_segment(t, 0, c.payload);
        const std::size_t hdr_len = 54 + c.options_len;
        VirtioNetHdr hdr = tso_header(c.gso_size);
        // The header is passed as a mutable object because the call writes the computed header
        // length back into it.
        const std::vector<Buff> out = gso::frame_split(in, hdr);
        EXPECT_EQ(hdr.hdr_len, hdr_len);
        ASSERT_EQ(out.size(), c.sizes.size());
        std::size_t offset = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(i);
            const auto f = out[i].bytes();
            const bool last = i + 1 == out.size();
            ASSERT_EQ(f.size(), c.sizes[i]);
            EXPECT_EQ(out[i].headroom(), tarnwick_protocol::kHeadroom);
            EXPECT_EQ(get16(f, 16), f.size() - 14);
            EXPECT_EQ(get16(f, 18), static_cast<std::uint16_t>(c.id0 + i));
            // offset counts the payload bytes of the segments before this one. The cast gives the
            // same wrap at 2^32 that TCP sequence numbers have.
            EXPECT_EQ(get32(f, 38), static_cast<std::uint32_t>(c.seq0 + offset));
            // FIN and PSH belong after the last byte of the original payload. On an earlier
            // segment, a FIN would end the stream before the remaining data.
            EXPECT_EQ(f[47], last ? c.flags : (c.flags & ~(kFin | kPsh)));
            EXPECT_TRUE(ip_checksum_ok(f));
            EXPECT_TRUE(tcp_checksum_ok(f));
            EXPECT_TRUE(std::equal(f.begin(), f.begin() + 14, in.begin()));                 // Ethernet
            EXPECT_TRUE(std::equal(f.begin() + 54, f.begin() + hdr_len, in.begin() + 54));  // options
            for (std::size_t k = hdr_len; k < f.size(); ++k)
                ASSERT_EQ(f[k], stream_byte(offset + k - hdr_len));
            offset += f.size() - hdr_len;
        }
        // Together with the byte comparison above, this shows that the segments cover the payload
        // exactly once. For an empty payload the loop does not run and both sides are 0.
        EXPECT_EQ(offset, c.payload);
        if (out.size() == 1) {
            // Already valid checksums: the one segment is the input itself.
            EXPECT_TRUE(std::equal(in.begin(), in.end(), out[0].bytes().begin(), out[0].bytes().end()));
        }
    }
}

// A frame whose IPv4 header carries options (a socket with IP_OPTIONS): the
// TCP header starts at csum_start, not at 34.
TEST(FrameSplit, IpOptionsMoveTheTcpHeader) {
    struct Case {
        const char* label;
        std::size_t ip_options;  // bytes, a multiple of 4
        std::size_t tcp_options;
    };
    // 40 bytes is the most IPv4 allows: the header is then 60 bytes, the TCP header starts at 74
    // and the payload at 106.
    for (const Case& c : {Case{"8 bytes of IP options", 8, 0}, Case{"40 bytes of IP options, TCP options", 40, 12},
                          Case{"4 bytes of IP options", 4, 12}}) {
        SCOPED_TRACE(c.label);
        TcpSpec t;
        t.options.assign(c.tcp_options, 1);
        t.seq = 77;
        t.id = 0x4242;
        t.flags = frames::kAck | frames::kPsh;
        Bytes in = stream_segment(t, 0, 3000);
        // Insert NOP options after the 20-byte IPv4 header and fix its fields.
        in.insert(in.begin() + 34, c.ip_options, 1);
        const std::size_t ip_hlen = 20 + c.ip_options;
        const std::size_t tcp_at = 14 + ip_hlen;
        const std::size_t hdr_len = tcp_at + 20 + c.tcp_options;
        // The low four bits give the header length in 32-bit words: 28 bytes become 0x47, 60 bytes
        // become 0x4F. The IPv4 checksum is not updated here, so the valid one expected in each
        // segment has to be computed by the split.
        in[14] = static_cast<std::uint8_t>(0x40 | (ip_hlen / 4));
        set16(in, 16, static_cast<std::uint16_t>(in.size() - 14));

        VirtioNetHdr hdr{kVirtioNeedsCsum, kGsoTcpV4, 0, 1000, static_cast<std::uint16_t>(tcp_at), 16};
        const std::vector<Buff> out = gso::frame_split(in, hdr);
        EXPECT_EQ(hdr.hdr_len, hdr_len);
        ASSERT_EQ(out.size(), 3u);
        std::size_t offset = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(i);
            const auto f = out[i].bytes();
            EXPECT_EQ(get16(f, 16), f.size() - 14);
            EXPECT_EQ(get16(f, 18), static_cast<std::uint16_t>(0x4242 + i));
            // Summing a header together with its own correct checksum gives 0 after inversion, so
            // no expected value has to be worked out. The TCP check below does the same, starting
            // from the pudo-header sum.
            EXPECT_EQ(frames::internet_checksum(f.subspan(14, ip_hlen)), 0) << "IPv4 header checksum";
            EXPECT_TRUE(std::equal(f.begin() + 34, f.begin() + static_cast<std::ptrdiff_t>(tcp_at), in.begin() + 34))
                << "IP options copied";
            EXPECT_EQ(get32(f, tcp_at + 4), 77 + offset);
            EXPECT_EQ(f[tcp_at + 13], i + 1 == out.size() ? t.flags : frames::kAck);
            EXPECT_EQ(frames::internet_checksum(f.subspan(tcp_at), pseudo_sum(f, f.size() - tcp_at)), 0)
                << "TCP checksum";
            for (std::size_t k = hdr_len; k < f.size(); ++k)
                ASSERT_EQ(f[k], stream_byte(offset + k - hdr_len));
            offset += f.size() - hdr_len;
        }
        EXPECT_EQ(offset, 3000u);

        // A csum_start that is not where the IPv4 header ends is no frame the kernel makes.
        VirtioNetHdr wrong{kVirtioNeedsCsum, kGsoTcpV4, 0, 1000, 34, 16};
        EXPECT_TRUE(gso::frame_split(in, wrong).empty());
    }
}

// CWR announces a single window reduction, so it stays on the first segment, while ECE is repeated
// on all three. The ECN bit is set beside the TCPv4 type, so the read path must still recognise
// the frame as one to split.
TEST(FrameSplit, CongestionWindowReducedOnlyOnFirstSegment) {
    TcpSpec t;
    t.flags = frames::kAck | frames::kCwr | frames::kEce;
    const Bytes in = stream_segment(t, 0, 300);
    Bytes read(10);
    VirtioNetHdr{kVirtioNeedsCsum, kGsoTcpV4 | kGsoEcn, 0, 100, 34, 16}.encode(std::span<std::uint8_t, 10>(read.data(), 10));
    read.insert(read.end(), in.begin(), in.end());
    const std::vector<Buff> out = linux::frames_from_read(read);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].bytes()[47], frames::kAck | frames::kCwr | frames::kEce);
    EXPECT_EQ(out[1].bytes()[47], frames::kAck | frames::kEce);
    EXPECT_EQ(out[2].bytes()[47], frames::kAck | frames::kEce);
    EXPECT_TRUE(tcp_checksum_ok(out[1].bytes()));
}

// Input the kernel does not produce is dropped without touching memory outside
// the frame (AddressSanitizer watches the reads: each frame is an exact-size copy).
TEST(FrameSplit, DropsMalformedInput) {
    TcpSpec t;
    const Bytes good = stream_segment(t, 0, 3000);
    TcpSpec opt;
    opt.ip.options_len = 4;
    const Bytes with_ip_options = stream_segment(opt, 0, 3000);
    struct Case {
        std::string label;
        Bytes frame;
        VirtioNetHdr hdr;
    };
    auto with = [&](auto change) {
        Bytes f = good;
        change(f);
        return f;
    };
    // Worked limits: data offset 0xF0 claims a 60-byte TCP header ending at 94 in a 60-byte frame,
    // and 0x20 claims 8 bytes, under the minimum of 20. A 65500-byte segment plus 40 bytes of IPv4
    // and TCP headers makes 65540, five more than the total length field can hold.
    std::vector<Case> cases = {
        {"gso_size 0", good, tso_header(0)},
        {"IPv4 options behind csum_start 34", with_ip_options, tso_header(1448)},
        {"csum_start beyond frame", good, VirtioNetHdr{1, 1, 0, 1448, 60000, 16}},
        {"checksum field outside TCP header", good, VirtioNetHdr{1, 1, 0, 1448, 34, 6}},
        {"csum_offset far out", good, VirtioNetHdr{1, 1, 0, 1448, 34, 65535}},
        {"frame of 40 bytes", Bytes(good.begin(), good.begin() + 40), tso_header(1448)},
        {"empty frame", Bytes{}, tso_header(1448)},
        {"data offset beyond frame", with([](Bytes& f) {
             f.resize(60);
             f[46] = 0xF0;
         }),
         tso_header(1448)},
        {"data offset below 5", with([](Bytes& f) { f[46] = 0x20; }), tso_header(1448)},
        {"not TCP", with([](Bytes& f) { f[23] = 17; }), tso_header(1448)},
        {"segment beyond a 16-bit total length", stream_segment(t, 0, 65500), tso_header(65500)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A shortened frame such as the one resized to 60 bytes keeps its old, larger allocation.
        // The copy is allocated at its own size, so a read past the end leaves the allocation.
        const std::vector<std::uint8_t> exact(c.frame.begin(), c.frame.end());
        EXPECT_TRUE(gso::frame_split(exact, c.hdr).empty());
    }
    // IPv4 options with csum_start where the header ends are no malformation.
    VirtioNetHdr at_38{1, 1, 0, 1448, 38, 16};
    EXPECT_EQ(gso::frame_split(with_ip_options, at_38).size(), 3u);
}

// A plain sum of big-endian 32-bit words, then a 16-bit word and an odd byte.
std::uint64_t plain_sum(std::span<const std::uint8_t> b, std::uint64_t s) {
    // 32-bit words fold to the same result as 16-bit ones because 2^16 leaves remainder 1 modulo
    // 0xFFFF. At the lengths used here the 64-bit total cannot overflow.
    std::size_t i = 0;
    for (; i + 4 <= b.size(); i += 4)
        s += get32(b, i);
    if (i + 2 <= b.size()) {
        s += get16(b, i);
        i += 2;
    }
    // A last odd byte counts as the high half of a 16-bit word padded with zero.
    if (i < b.size())
        s += std::uint64_t{b[i]} << 8;
    return s;
}

TEST(CheckSum, AccumulatesWordsWithoutFolding) {
    const std::vector<std::uint8_t> three{0x01, 0x02, 0x03};
    // 0x0102 plus the padded last byte 0x0300 makes 0x0402. Empty input returns the starting sum
    // unchanged.
    EXPECT_EQ(gso::check_sum_no_fold(three, 0), 0x0402u);
    EXPECT_EQ(gso::check_sum_no_fold({}, 12345), 12345u);

    // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> bytes(65535);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(rng());
    for (std::size_t len : {1u, 2u, 3u, 4u, 5u, 31u, 32u, 63u, 64u, 127u, 128u, 130u, 131u, 1500u, 9000u, 65535u}) {
        SCOPED_TRACE(len);
        const std::span<const std::uint8_t> part(bytes.data(), len);
        const std::uint64_t sum = gso::check_sum_no_fold(part, 99);
        // The unfolded totals must be equal, not merely fold alike, and the starting value 99 must
        // be included once.
        EXPECT_EQ(sum, plain_sum(part, 99));
        EXPECT_EQ(static_cast<std::uint16_t>(~gso::fold(gso::check_sum_no_fold(part, 0))),
                  frames::internet_checksum(part));
    }
    // Carries are added back in at the bottom, so 0x10000 folds to 1 and all ones fold to 0xFFFF,
    // not 0.
    EXPECT_EQ(gso::fold(0xFFFF'FFFF'FFFF'FFFFull), 0xFFFF);
    EXPECT_EQ(gso::fold(0x1'0000), 1);
}

// The copying sum: the same bytes at the destination and the same folded sum
// (and check_sum the same value), whatever the length (tails of every size)
// and the alignment of either side.
TEST(CheckSum, CopyingSumGivesTheBytesAndTheirSum) {
    std::mt19937 rng(11);
    std::vector<std::uint8_t> bytes(9100);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(gso::copy_check_sum(nullptr, bytes.data(), 0), 0u);
    for (std::size_t len : {1u, 2u, 3u, 7u, 8u, 9u, 15u, 31u, 32u, 33u, 39u, 40u, 1447u, 1448u, 9000u}) {
        for (std::size_t src_at : {0u, 1u, 3u}) {
            for (std::size_t dst_at : {0u, 5u}) {
                SCOPED_TRACE(testing::Message() << len << " bytes from +" << src_at << " to +" << dst_at);
                const std::span<const std::uint8_t> part(bytes.data() + src_at, len);
                // The 8 extra bytes hold a marker value, so a write just past the end changes a
                // byte that can be checked, without leaving the vector.
                std::vector<std::uint8_t> out(dst_at + len + 8, 0xEE);
                const std::uint64_t sum = gso::copy_check_sum(out.data() + dst_at, part.data(), len);
                // Unlike check_sum_no_fold, the copying sum comes back already reduced to 16 bits.
                EXPECT_LE(sum, 0xFFFFu);
                EXPECT_EQ(gso::fold(sum), gso::fold(gso::check_sum_no_fold(part, 0)));
                EXPECT_EQ(gso::check_sum(part), sum);
                EXPECT_TRUE(std::equal(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(dst_at)));
                EXPECT_EQ(out[dst_at + len], 0xEE);  // nothing written past the end
            }
        }
    }
}

TEST(CompleteChecksum, FinishesThePartialSumOfNonSplitFrames) {
    using namespace frames;
    const Bytes udp_frame = udp(Ipv4Frame{}, 1000, 2000, std::vector<std::uint8_t>(301, 0xA5));
    const Bytes tcp_frame = stream_segment(TcpSpec{}, 0, 777);
    struct Case {
        std::string label;
        Bytes frame;
        std::size_t field;
        std::uint8_t gso_type;
        bool completed;  // else it leaves whole, as the kernel gave it
    };
    // field is the checksum's position in the whole frame: 34 + 6 = 40 for UDP and 34 + 16 = 50
    // for TCP. The header wants it relative to csum_start, hence the subtraction of 34 below.
    for (const Case& c : {Case{"UDP", udp_frame, 40, kGsoNone, true}, Case{"TCP", tcp_frame, 50, kGsoNone, true},
                          Case{"TCP with a gso_type that is not split", tcp_frame, 50, kGsoTcpV6, false}}) {
        SCOPED_TRACE(c.label);
        // What the kernel hands over: the pseudo-header sum, folded, not inverted.
        Bytes partial = c.frame;
        // The length is that of the UDP or TCP part alone, and byte 23 is the IPv4 protocol
        // number, so one line serves both frame kinds.
        const std::uint32_t pseudo = pseudo_sum(partial, partial.size() - 34, partial[23]);
        set16(partial, c.field, gso::fold(pseudo));
        Bytes read(10);
        VirtioNetHdr{kVirtioNeedsCsum, c.gso_type, 0, 0, 34, static_cast<std::uint16_t>(c.field - 34)}.encode(
            std::span<std::uint8_t, 10>(read.data(), 10));
        read.insert(read.end(), partial.begin(), partial.end());
        const std::vector<Buff> out = linux::frames_from_read(read);
        ASSERT_EQ(out.size(), 1u);
        const Bytes& expected = c.completed ? c.frame : partial;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out[0].bytes().begin(), out[0].bytes().end()));
    }

    Bytes f = tcp_frame;
    // The two-byte field would begin at 34 + size - 35, the frame's last byte, and so run one byte
    // past the end. The next call starts beyond the frame altogether. A refusal must leave the
    // frame unchanged.
    EXPECT_FALSE(gso::complete_checksum(f, VirtioNetHdr{1, 0, 0, 0, 34, static_cast<std::uint16_t>(f.size() - 35)}));
    EXPECT_FALSE(gso::complete_checksum(f, VirtioNetHdr{1, 0, 0, 0, static_cast<std::uint16_t>(f.size() + 1), 0}));
    EXPECT_EQ(f, tcp_frame);
    // Nine bytes cannot hold the 10-byte header, so the read yields no frames.
    EXPECT_TRUE(linux::frames_from_read(Bytes(9, 0)).empty());
}

}  // namespace
