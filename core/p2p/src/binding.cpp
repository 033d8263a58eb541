/*
 * Wraps encoded bind messages in packets and checks the signatures of received ones. Both builders
 * encode first and share one packet helper; signed_packet signs the encoded bytes with the own
 * identity, while probe_packet names no peer and carries a signature of zero bytes. An encoding or
 * signing error is returned before any packet is made.
 */
#include "tarnwick_core/p2p/binding.hpp"

#include <vector>

namespace tarnwick_core::p2p::binding {

namespace {

Packet make_packet(const DeviceID& src, const DeviceID& dst, std::vector<std::uint8_t> message,
                   std::vector<std::uint8_t> signature) {
    Packet p;
    p.body = tarnwick_protocol::Binding{src, std::move(message), std::move(signature)};
    p.packet_id = tarnwick_protocol::next_packet_id();
    p.src = src;
    p.dst = dst;
    p.kind = tarnwick_protocol::PacketKind::Binding;
    return p;
}

}  // namespace

std::expected<Packet, error::Error> signed_packet(const Identity& own, const DeviceID& peer,
                                                  const message::BindMessage& msg) {
    std::vector<std::uint8_t> bytes;
    if (auto e = msg.encode(bytes); !e)
        return std::unexpected(e.error());
    // The signature covers exactly these encoded bytes, so they must reach the packet unchanged.
    auto signature = own.sign(bytes);
    if (!signature)
        return std::unexpected(error::Error::Identity(signature.error()));
    return make_packet(own.id(), peer, std::move(bytes), std::move(*signature));
}

std::expected<Packet, error::Error> probe_packet(const DeviceID& own, const message::BindMessage& msg) {
    std::vector<std::uint8_t> bytes;
    if (auto e = msg.encode(bytes); !e)
        return std::unexpected(e.error());
    return make_packet(own, DeviceID{}, std::move(bytes), std::vector<std::uint8_t>(kProbeSignatureSize, 0));
}

bool verify(const PublicIdentity& peer, const tarnwick_protocol::Binding& binding) {
    // The size is tested first, so the peer's key only sees signatures of the expected length.
    return binding.signature.size() == tarnwick_identity::kSignatureSize &&
           peer.verify(binding.message.span(), binding.signature.span());
}

}  // namespace tarnwick_core::p2p::binding
