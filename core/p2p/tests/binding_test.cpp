/*
 * Builds binding packets, sends them through the wire encoding and checks what comes back. Both
 * tests pass their packet to parse, then compare the decoded header and binding with the identity
 * and message that went in. Verification runs on the decoded binding, so it covers the encoding as
 * well as the signing.
 */
#include "tarnwick_core/p2p/binding.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tarnwick_core::p2p;
using namespace tarnwick_protocol;
using tarnwick_identity::Identity;

struct Received {
    PacketHeader header;
    Binding binding;
};

// Header and binding are read in turn from one buffer, so the header has to be decoded first. The
// checks are EXPECT because gtest's ASSERT macros need a function returning void.
Received parse(const Packet& p) {
    std::vector<std::uint8_t> wire;
    p.encode(wire);
    Buff buf = Buff::with_capacity(wire.size());
    EXPECT_TRUE(buf.append(wire));
    auto header = decode_header(buf);
    EXPECT_TRUE(header);
    auto binding = Binding::decode(buf);
    EXPECT_TRUE(binding);
    return {*header, *binding};
}

TEST(BindingPacket, SignedForAPeerAndVerifiedByTheKey) {
    auto own = Identity::generate();
    auto other = Identity::generate();
    ASSERT_TRUE(own && other);
    const DeviceID peer = other->id();
    const auto msg = message::BindMessage::request({0x6e7fffff, true, 42, std::nullopt});

    auto packet = binding::signed_packet(*own, peer, msg);
    ASSERT_TRUE(packet) << packet.error().to_string();
    const auto got = parse(*packet);
    EXPECT_EQ(got.header.kind, PacketKind::Binding);
    EXPECT_EQ(got.header.src, own->id());
    EXPECT_EQ(got.header.dst, peer);
    // Compared under the mask: the bits in kPacketIdBits must be set, and the rest of the id is
    // left open.
    EXPECT_EQ(got.header.packet_id & kPacketIdBits, kPacketIdBits);
    EXPECT_EQ(got.binding.device, own->id());
    EXPECT_EQ(got.binding.message.to_vec(), msg.to_bytes());
    EXPECT_EQ(message::BindMessage::decode(got.binding.message.span()), msg);

    auto own_public = own->public_identity();
    auto other_public = other->public_identity();
    ASSERT_TRUE(own_public && other_public);
    EXPECT_TRUE(binding::verify(*own_public, got.binding));
    EXPECT_FALSE(binding::verify(*other_public, got.binding)) << "another device's key";

    // One flipped bit in the last message byte, under an unchanged signature, must fail
    // verification.
    auto tampered = got.binding;
    auto bytes = tampered.message.to_vec();
    bytes.back() ^= 1;
    tampered.message = bytes;
    EXPECT_FALSE(binding::verify(*own_public, tampered));

    // A signature one byte short must give false even though the message is untouched.
    auto short_signature = got.binding;
    auto sig = short_signature.signature.to_vec();
    sig.pop_back();
    short_signature.signature = sig;
    EXPECT_FALSE(binding::verify(*own_public, short_signature));
}

TEST(BindingPacket, ProbeCarriesZeroSignatureToAZeroDevice) {
    auto own = Identity::generate();
    ASSERT_TRUE(own);
    const auto msg = message::BindMessage::request({1, false, std::nullopt, std::nullopt});
    auto packet = binding::probe_packet(own->id(), msg);
    ASSERT_TRUE(packet);
    const auto got = parse(*packet);
    EXPECT_TRUE(got.header.dst.is_zero());
    EXPECT_EQ(got.header.src, own->id());
    // An unsigned probe still fills the 32 signature bytes, and they must not verify under the
    // sender's own key.
    EXPECT_EQ(got.binding.signature.to_vec(), std::vector<std::uint8_t>(32, 0));
    auto pub = own->public_identity();
    ASSERT_TRUE(pub);
    EXPECT_FALSE(binding::verify(*pub, got.binding));
}

}  // namespace
