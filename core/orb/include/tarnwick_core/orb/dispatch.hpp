#pragma once
// The relay's share of the control-packet dispatch: a kind-3 packet (relay
// handshake reply) taken from the topology's control-packet queue.

#include "tarnwick_core/orb/orb.hpp"
#include "tarnwick_protocol/buff.hpp"

namespace tarnwick_core::orb {

// Reads the 13-byte reply body at the start of `body` (further bytes ignored)
// and queues it on `relay` without waiting. A shorter body is dropped with
// ERROR "decode orb handshake reply failed: Insufficient data", rate-limited
// since anybody can send one.
void dispatch_handshake_reply(const OrbRelay& relay, const SocketAddr& source, tarnwick_protocol::Buff& body);

}  // namespace tarnwick_core::orb
