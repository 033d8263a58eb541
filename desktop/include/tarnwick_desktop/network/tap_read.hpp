#pragma once
// One TAP read into the frames the pipeline sends (the reader's step, apart so
// that it can be tested and fuzzed without a device).

#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick_protocol/buff.hpp"

namespace tarnwick_desktop::network::linux {

// The frames of one TAP read (virtio-net header, then the frame). TCPv4
// segmentation frames are split (the ECN bit ignored); a gso_type 0 frame marked
// NEEDS_CSUM has its checksum completed; every other frame passes whole and
// unchanged. Each frame is copied into its own buffer of its own size with 128
// bytes of headroom, so a read buffer is never pinned by the frames it held.
// Empty: a read shorter than the header, a checksum field outside the frame, a
// split that gives nothing.
std::vector<tarnwick_protocol::Buff> frames_from_read(std::span<const std::uint8_t> read);

}  // namespace tarnwick_desktop::network::linux
