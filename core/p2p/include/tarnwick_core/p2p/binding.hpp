#pragma once
// Binding messages on the wire: an overlay packet of kind Binding (6) whose body
// carries the sender's DeviceID, the CBOR message and a signature over exactly
// the message bytes (tarnwick_core::p2p::binding).

#include <cstdint>
#include <expected>

#include "tarnwick_core/p2p/error.hpp"
#include "tarnwick_core/p2p/message.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_protocol/packet.hpp"

namespace tarnwick_core::p2p::binding {

using tarnwick_identity::DeviceID;
using tarnwick_identity::Identity;
using tarnwick_identity::PublicIdentity;
using tarnwick_protocol::Packet;

// Probes to a P2P server carry this many zero bytes in place of a signature.
inline constexpr std::size_t kProbeSignatureSize = 32;

// A packet to a peer: the message signed with the own identity (64 bytes),
// src and device = own id, dst = the peer, packet_id from the packet counter.
// Encode or Identity error.
[[nodiscard]] std::expected<Packet, error::Error> signed_packet(const Identity& own, const DeviceID& peer,
                                                                const message::BindMessage& msg);
// A probe to a P2P server: 32 zero bytes for the signature, dst all zero.
[[nodiscard]] std::expected<Packet, error::Error> probe_packet(const DeviceID& own, const message::BindMessage& msg);

// Whether a received Binding body carries a valid 64-byte Ed25519 signature of
// exactly its message bytes by the peer. Nothing in a message is acted on before this holds.
bool verify(const PublicIdentity& peer, const tarnwick_protocol::Binding& binding);

}  // namespace tarnwick_core::p2p::binding
