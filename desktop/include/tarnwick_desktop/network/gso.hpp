#pragma once
// Segmentation-offload splitting and checksum completion for frames read from a
// TAP device that announces checksum and TCPv4 segmentation offload to the kernel.
//
// The kernel hands such a device TCP/IPv4 frames far larger than the MTU (gso_type
// TCPv4, gso_size payload bytes per segment) and frames whose TCP or UDP checksum
// is still to be computed (flags NEEDS_CSUM). frame_split turns the former into
// ordinary frames with complete checksums; complete_checksum finishes the latter.
//
// None of these report errors: input that the kernel would not produce (gso_size 0,
// a checksum start that is not the TCP header, offsets or lengths outside the frame) is dropped,
// i.e. gives an empty list or false, and never touches memory outside the frame.

#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick_desktop/network/virtio_net_hdr.hpp"
#include "tarnwick_protocol/buff.hpp"

namespace tarnwick_desktop::network::gso {

using tarnwick_protocol::Buff;

// The Internet-checksum accumulator: `initial` plus the bytes taken as big-endian
// 32-bit words, then a trailing 16-bit word and an odd last byte as the high byte
// of a word. Neither folded nor inverted; the 64-bit sum cannot overflow for any
// frame up to 65535 bytes. fold() of the result equals the 16-bit one's-complement
// sum of the same bytes.
std::uint64_t check_sum_no_fold(std::span<const std::uint8_t> bytes, std::uint64_t initial);

// Copies `n` bytes from `src` to `dst` (not overlapping) and sums them in the
// same pass: the result folds to what check_sum_no_fold(src bytes, 0) folds to
// (it is already folded, at most 0xFFFF), so it may be added to other sums.
std::uint64_t copy_check_sum(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);
// The same sum without the copy: about twice as fast as check_sum_no_fold where
// only the folded value matters.
std::uint64_t check_sum(std::span<const std::uint8_t> bytes);

// Folds a 64-bit sum to 16 bits: (s & 0xFFFF) + (s >> 16), four times.
std::uint16_t fold(std::uint64_t sum);

// Cuts one TCP/IPv4 segmentation-offload frame (Ethernet + IPv4, options allowed,
// + TCP + payload, without the virtio-net header) into Ethernet frames of at most
// hdr.gso_size payload bytes each, in sequence order, with 128 bytes of headroom,
// valid IPv4 and TCP checksums, identifications id0, id0+1, ... and sequence
// numbers advanced per segment. FIN and PSH stay only on the last segment, CWR only
// on the first. hdr.hdr_len is replaced by the header length found in the frame.
// Empty result: no payload, or a frame outside that layout (dropped).
std::vector<Buff> frame_split(std::span<const std::uint8_t> frame, VirtioNetHdr& hdr);

// Completes the checksum of a NEEDS_CSUM frame in place: the partial sum at
// csum_start + csum_offset plus the bytes from csum_start to the end, folded,
// inverted (0 is written as 0xFFFF, which a UDP receiver would otherwise read as
// "no checksum"). False, and the frame untouched, when the field lies outside it.
bool complete_checksum(std::span<std::uint8_t> frame, const VirtioNetHdr& hdr);

}  // namespace tarnwick_desktop::network::gso
