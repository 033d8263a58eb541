#pragma once
// Receive coalescing: consecutive TCP/IPv4 segments of one flow in a batch of
// received frames are merged into one large frame that the TAP device takes as a
// segmentation-offload frame (gso_type TCPv4, checksum to be completed by the
// kernel). Every other frame passes unchanged behind an all-zero virtio-net header.
//
// Order: frames of one TCP connection (addresses and ports) come out in the order
// in which they arrived, as far as merging allows: a frame of the connection that
// is not merged (FIN, RST, a pure ACK, a segment failing its checksum) is written
// after the connection's held data, never ahead of it. Connections come out in the
// order of their first frame; frames of other protocols are written at once.
// Nothing is held across calls.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick_protocol/buff.hpp"

namespace tarnwick_desktop::network::gro {

using tarnwick_protocol::Buff;

// Coalesces one batch (consumed). Each returned buffer holds a 10-byte virtio-net
// header followed by an Ethernet frame, ready for one write to the TAP device.
// A merged frame's header is {NEEDS_CSUM, TCPv4, 14 + 20 + tcp header length,
// largest payload, 34, 16}; its IPv4 total length and header checksum are
// recomputed and its TCP checksum field holds the pseudo-header sum that the
// kernel completes. A merged frame never exceeds an IPv4 total length of 65535.
std::vector<Buff> handle_gro(std::vector<Buff> batch);

// True when the TCP checksum of an Ethernet + IPv4 + TCP frame whose IPv4 header is
// ip_header_len bytes long is correct. False for a frame too short to hold them.
bool check_sum_valid(std::span<const std::uint8_t> frame, std::size_t ip_header_len);

}  // namespace tarnwick_desktop::network::gro
