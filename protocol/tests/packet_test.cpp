/*
 * Checks the wire format byte by byte, in both directions. Expected bytes are mostly written out
 * by hand, so a mistake made alike in encoder and decoder still shows. Failed decodes are also
 * checked for leaving the Buff's length as it was, which lets a caller look at the same bytes
 * again. The last tests cover packet ids, error texts and the big-endian helpers.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

#include "tarnwick_protocol/big_endian.hpp"
#include "tarnwick_protocol/packet.hpp"

using namespace tarnwick_protocol;
using tarnwick_protocol::error::Error;

namespace {

// The capacity equals the size, so the append fits exactly and the Buff has neither headroom nor
// tailroom.
Buff buff_of(const std::vector<std::uint8_t>& bytes) {
    Buff b = Buff::with_capacity(bytes.size());
    b.append(bytes);
    return b;
}

// A full header of 19 bytes: the 8-byte packet id, the kind, the source 1 to 5 and the destination
// 6 to 10. All the address bytes differ, so swapped or shifted fields are noticed.
std::vector<std::uint8_t> header_bytes(std::uint8_t kind) {
    return {0xE0, 0, 0, 0, 0, 0, 0, 0x2A, kind, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
}

// Five bytes counting up from seed, so dev(0x10) is 10 11 12 13 14 in hex. The sums are ints,
// which a braced list will not narrow to bytes without the casts.
DeviceID dev(std::uint8_t seed) {
    return DeviceID{{seed, static_cast<std::uint8_t>(seed + 1), static_cast<std::uint8_t>(seed + 2),
                     static_cast<std::uint8_t>(seed + 3), static_cast<std::uint8_t>(seed + 4)}};
}

// Counts up from start and wraps after 255. Different starts keep neighbouring fields apart in the
// comparisons.
std::vector<std::uint8_t> seq_bytes(std::size_t n, std::uint8_t start) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(start + i);
    return v;
}

}  // namespace

TEST(DecodeHeader, ShortDatagramIsInsufficientDataAndLeavesBufferAlone) {
    auto bytes = header_bytes(1);
    bytes.pop_back();  // 18 bytes
    Buff b = buff_of(bytes);
    auto h = decode_header(b);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), Error::InsufficientData);
    EXPECT_EQ(fmt::format("{}", h.error()), "Insufficient data");
    // One byte short of a header, and none of the 18 has been taken.
    EXPECT_EQ(b.len(), 18u);
}

TEST(DecodeHeader, KindsOutsideTheDefinedSetAreUnknown) {
    // 0 and 8 lie just outside the defined numbers, 4 and 5 in the gap between them, and 255 is
    // the largest byte.
    for (std::uint8_t kind : {0, 4, 5, 8, 9, 255}) {
        Buff b = buff_of(header_bytes(kind));
        auto h = decode_header(b);
        ASSERT_FALSE(h) << "kind " << int(kind);
        EXPECT_EQ(h.error(), Error::UnknownKind) << "kind " << int(kind);
        EXPECT_EQ(fmt::format("{}", h.error()), "Unknown frame kind");
    }
}

TEST(DecodeHeader, DefinedKindsDecodeFieldsAndMoveStartToBody) {
    const std::array<std::pair<std::uint8_t, PacketKind>, 5> kinds{{{1, PacketKind::Data},
                                                                    {2, PacketKind::Handshake},
                                                                    {3, PacketKind::HandshakeReply},
                                                                    {6, PacketKind::Binding},
                                                                    {7, PacketKind::RelayData}}};
    for (auto [byte, kind] : kinds) {
        auto bytes = header_bytes(byte);
        bytes[0] = 0x00;  // the top bits are not checked
        // One byte behind the header stands in for a body; finding it first in the buffer
        // afterwards shows that exactly 19 bytes were removed.
        bytes.push_back(0xAB);
        Buff b = buff_of(bytes);
        auto h = decode_header(b);
        ASSERT_TRUE(h) << "kind " << int(byte);
        EXPECT_EQ(h->packet_id, 0x2Au);
        EXPECT_EQ(h->kind, kind);
        EXPECT_EQ(h->src, (DeviceID{{1, 2, 3, 4, 5}}));
        EXPECT_EQ(h->dst, (DeviceID{{6, 7, 8, 9, 10}}));
        ASSERT_EQ(b.len(), 1u);
        EXPECT_EQ(b.bytes()[0], 0xAB);
    }
}

TEST(DecodeHeader, BindingHeaderWithoutBodyThenBindingDecodeFails) {
    Buff b = buff_of(header_bytes(6));
    auto h = decode_header(b);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, PacketKind::Binding);
    // The header decodes without a look at the body, so an empty one is noticed only by the body
    // decoder.
    EXPECT_EQ(b.len(), 0u);
    auto binding = Binding::decode(b);
    ASSERT_FALSE(binding);
    EXPECT_EQ(binding.error(), Error::InsufficientData);
}

TEST(PacketEncode, BindingRoundTripIs106BytesInBothSinks) {
    Packet p{Binding{dev(0x10), Bytes(seq_bytes(10, 1)), Bytes(seq_bytes(64, 100))}, next_packet_id(), dev(0x20),
             dev(0x30), PacketKind::Binding};
    std::vector<std::uint8_t> vec;
    p.encode(vec);
    // 19 for the header, 5 for the device, 4 + 10 for the message and 4 + 64 for the signature.
    ASSERT_EQ(vec.size(), 106u);
    EXPECT_EQ(p.encoded_len(), 106u);

    Buff buf = Buff::with_capacity(2048);
    ASSERT_TRUE(p.encode(buf));
    // Both sinks must yield the same bytes, so decoding the Buff below covers the vector form too.
    ASSERT_EQ(std::vector<std::uint8_t>(buf.bytes().begin(), buf.bytes().end()), vec);

    auto h = decode_header(buf);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (PacketHeader{p.packet_id, PacketKind::Binding, dev(0x20), dev(0x30)}));
    auto body = Binding::decode(buf);
    ASSERT_TRUE(body);
    // The decoded Binding holds copies, so this equality has to compare contents and not
    // addresses.
    EXPECT_EQ(*body, std::get<Binding>(p.body));
    EXPECT_EQ(buf.len(), 0u);
}

TEST(PacketEncode, BodiesHaveTheirWireLayout) {
    const NetId net{{0xA1, 0xA2, 0xA3, 0xA4}};
    const Data data{net, Bytes(seq_bytes(12, 0x40)), Bytes(seq_bytes(20, 0x80))};
    struct Case {
        PacketBody body;
        PacketKind kind;
        std::vector<std::uint8_t> body_bytes;
    };
    // The network id, 12 bytes of nonce and 20 of payload follow each other without lengths.
    std::vector<std::uint8_t> data_bytes{0xA1, 0xA2, 0xA3, 0xA4};
    for (auto v : {seq_bytes(12, 0x40), seq_bytes(20, 0x80)})
        data_bytes.insert(data_bytes.end(), v.begin(), v.end());
    // The relay id in big-endian order, then the Data body unchanged.
    std::vector<std::uint8_t> relay_bytes{0x01, 0x02, 0x03, 0x04};
    relay_bytes.insert(relay_bytes.end(), data_bytes.begin(), data_bytes.end());
    // The sequence number 0x0102 fills eight bytes, most significant first.
    std::vector<std::uint8_t> handshake_bytes{0, 0, 0, 0, 0, 0, 1, 2};
    for (auto v : {seq_bytes(32, 1), seq_bytes(64, 50)})
        handshake_bytes.insert(handshake_bytes.end(), v.begin(), v.end());

    std::vector<Case> cases{
        {data, PacketKind::Data, data_bytes},
        {RelayData{0x01020304, data}, PacketKind::RelayData, relay_bytes},
        {Handshake{0x0102, Bytes(seq_bytes(32, 1)), Bytes(seq_bytes(64, 50))}, PacketKind::Handshake, handshake_bytes},
        {HandshakeReply{7, 9, 1}, PacketKind::HandshakeReply, {0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 9, 1}},
    };
    for (const auto& c : cases) {
        Packet p{c.body, 0xE000000000000001ULL, dev(1), DeviceID{}, c.kind};
        std::vector<std::uint8_t> out;
        p.encode(out);
        // The id ends in 1, then come the kind, the source 1 to 5 and a destination of five zeros
        // from the default DeviceID.
        std::vector<std::uint8_t> expected{0xE0, 0, 0, 0, 0, 0, 0, 1, static_cast<std::uint8_t>(c.kind), 1, 2,
                                           3,    4, 5, 0, 0, 0, 0, 0};
        expected.insert(expected.end(), c.body_bytes.begin(), c.body_bytes.end());
        EXPECT_EQ(out, expected) << "kind " << c.kind;
        EXPECT_EQ(p.encoded_len(), expected.size());
    }

    // Encoded on its own, Data gives the body without a packet header.
    std::vector<std::uint8_t> alone;
    data.encode(alone);
    EXPECT_EQ(alone, data_bytes);
}

TEST(PacketEncode, BuffSinkRefusesWhenThePacketDoesNotFit) {
    Packet p{HandshakeReply{1, 2, 3}, 0, dev(1), dev(2), PacketKind::HandshakeReply};
    // With one byte already in it, 30 bytes are free for a header of 19 and a reply of 13. The
    // length checked after the refusal shows that not even the header was written.
    Buff small = Buff::with_capacity(31);  // the packet needs 32
    ASSERT_TRUE(small.append(std::vector<std::uint8_t>{0xFF}));
    EXPECT_FALSE(p.encode(small));
    EXPECT_EQ(small.len(), 1u);
    // The tightest fit that must work: the room check refuses only a packet larger than the
    // tailroom.
    Buff exact = Buff::with_capacity(32);
    EXPECT_TRUE(p.encode(exact));
    EXPECT_EQ(exact.len(), 32u);
}

TEST(BindingDecode, LengthBeyondTheBytesIsInsufficientAndTrailingBytesAreIgnored) {
    // device, L1 = 3 but only 2 bytes follow
    std::vector<std::uint8_t> short_msg{1, 2, 3, 4, 5, 0, 0, 0, 3, 0xAA, 0xBB};
    // Device and length can be read before the message fails, yet all 11 bytes must still be in
    // the buffer.
    Buff a = buff_of(short_msg);
    auto r = Binding::decode(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::InsufficientData);
    EXPECT_EQ(a.len(), short_msg.size());

    // A length that wraps a naive offset computation must not pass either.
    std::vector<std::uint8_t> huge{1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA};
    // The message length reads as 4294967295 with a single byte left behind it.
    Buff h = buff_of(huge);
    EXPECT_EQ(Binding::decode(h).error(), Error::InsufficientData);

    // Empty message and signature, then trailing bytes.
    std::vector<std::uint8_t> trailing{1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0x55, 0xEE, 0xEE};
    // The message length is 0 and the signature length 1, with 0x55 as its byte. That uses 5 + 4 +
    // 4 + 1 = 14 of the 16 bytes and leaves the two 0xEE.
    Buff t = buff_of(trailing);
    auto ok = Binding::decode(t);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->message.empty());
    EXPECT_EQ(ok->signature.to_vec(), std::vector<std::uint8_t>{0x55});
    EXPECT_EQ(t.len(), 2u);
}

TEST(BodyDecode, DataAndRelayDataHeads) {
    Buff d = buff_of({0xA1, 0xA2, 0xA3, 0xA4, 0x01});
    auto net = decode_data(d);
    ASSERT_TRUE(net);
    EXPECT_EQ(*net, (NetId{{0xA1, 0xA2, 0xA3, 0xA4}}));
    // Only the four id bytes are gone; the 0x01 behind them belongs to the caller.
    EXPECT_EQ(d.len(), 1u);

    Buff d3 = buff_of({0xA1, 0xA2, 0xA3});
    EXPECT_EQ(decode_data(d3).error(), Error::InsufficientData);
    EXPECT_EQ(d3.len(), 3u);

    Buff m = buff_of({0, 0, 1, 0, 0xA1, 0xA2, 0xA3, 0xA4});
    auto head = decode_multi_data(m);
    ASSERT_TRUE(head);
    // The bytes 0, 0, 1, 0 read most significant first; the other order would give 65536.
    EXPECT_EQ(head->relay_id, 256u);
    EXPECT_EQ(head->net_id, (NetId{{0xA1, 0xA2, 0xA3, 0xA4}}));
    EXPECT_EQ(m.len(), 0u);

    Buff m7 = buff_of({0, 0, 1, 0, 0xA1, 0xA2, 0xA3});
    EXPECT_EQ(decode_multi_data(m7).error(), Error::InsufficientData);
    // The relay id was readable, but three bytes are too few for the network id, so the first four
    // are not taken either.
    EXPECT_EQ(m7.len(), 7u);

    // One byte short of 4 + 8 + 1 = 13; only the status is missing.
    Buff r12 = buff_of(seq_bytes(12, 0));
    EXPECT_EQ(HandshakeReply::decode(r12).error(), Error::InsufficientData);
    Buff r13 = buff_of({0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 6, 2});
    EXPECT_EQ(HandshakeReply::decode(r13), (HandshakeReply{5, 6, 2}));
}

TEST(ErrorText, EveryVariantHasItsText) {
    EXPECT_EQ(error::to_string(Error::UnknownKind), "Unknown frame kind");
    EXPECT_EQ(error::to_string(Error::IncompatibleVersion), "Incompatible version code");
    EXPECT_EQ(error::to_string(Error::InsufficientData), "Insufficient data");
    EXPECT_EQ(error::to_string(Error::InsufficientBuffer), "Insufficient buffer");
    EXPECT_EQ(error::to_string(Error::InvalidPacket), "Invalid packet data");
}

TEST(PacketId, ConcurrentSendersGetDistinctIdsWithTopBitsSet) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1000;
    // Sized before the threads start, and each thread appends to its own inner vector, so no lock
    // is needed. The vectors are read only after every thread has been joined.
    std::vector<std::vector<std::uint64_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&taken, t] {
            for (int i = 0; i < kPerThread; ++i)
                taken[t].push_back(next_packet_id());
        });
    }
    for (auto& th : threads)
        th.join();
    std::set<std::uint64_t> all;
    for (const auto& v : taken) {
        for (auto id : v) {
            // Masking with kPacketIdBits must give all of those bits back, however far the counter
            // has run in this process.
            EXPECT_EQ(id & kPacketIdBits, kPacketIdBits);
            all.insert(id);
        }
    }
    // A set drops duplicates, so 4000 entries mean that no id was handed out twice.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(BigEndian, ReaderReadsWhatTheWriterWrote) {
    std::array<std::uint8_t, 8> buf{};
    tarnwick_protocol::put_be<std::uint32_t>(buf.data(), 0x01020304u);
    EXPECT_EQ((std::array<std::uint8_t, 4>{buf[0], buf[1], buf[2], buf[3]}), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(tarnwick_protocol::get_be<std::uint32_t>(buf.data()), 0x01020304u);
    // Overwrites the whole array, including the four bytes written before.
    tarnwick_protocol::put_be<std::uint64_t>(buf.data(), 0xfedcba9876543210ull);
    EXPECT_EQ(tarnwick_protocol::get_be<std::uint64_t>(std::span<const std::uint8_t>(buf)), 0xfedcba9876543210ull);
    // A span knows its length, so one byte is refused for a 16-bit value. The pointer form above
    // has no length to check, and its caller must make sure of the bytes.
    EXPECT_EQ(tarnwick_protocol::get_be<std::uint16_t>(std::span<const std::uint8_t>(buf).first(1)), std::nullopt);
}

TEST(ProtocolError, NamesAndTextsComeFromOneTableAndFmtPrintsTheText) {
    using tarnwick_protocol::error::Error;
    // name() gives the enumerator's spelling and to_string() the sentence for people; fmt prints
    // the latter.
    EXPECT_EQ(tarnwick_protocol::error::name(Error::InsufficientData), "InsufficientData");
    EXPECT_EQ(tarnwick_protocol::error::to_string(Error::InsufficientData), "Insufficient data");
    EXPECT_EQ(fmt::format("{}", Error::UnknownKind), "Unknown frame kind");
    // Ids print through the one formatter for types with to_string().
    EXPECT_EQ(fmt::format("[{:>10}]", tarnwick_protocol::NetId{{1, 2, 3, 4}}), "[  01020304]");
    EXPECT_EQ(fmt::format("{}", tarnwick_identity::id::DeviceID{{1, 2, 3, 4, 5}}), "0102030405");
}
