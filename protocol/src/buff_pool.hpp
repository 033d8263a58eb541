#pragma once
// Storage for Buffs. Receive-size blocks (kRecvBuffSize) are recycled, and
// requests above half that size get one: the receive loop takes one per
// datagram and the TAP reader one per segment, and the thread that releases it
// (a listener, a TAP writer, the send task) is rarely the one that takes the
// next, which costs malloc a slow cross-thread path per packet. Each thread keeps a few blocks
// and trades them in groups with a process-wide list under a mutex.
//
// Every block carries a small header that says whether it is recycled, so
// releasing needs no size. Under AddressSanitizer nothing is recycled, so that
// a use after release is still caught.

#include <cstddef>
#include <cstdint>

namespace tarnwick_protocol::buff_storage {

std::uint8_t* allocate(std::size_t capacity);
void release(std::uint8_t* block) noexcept;

}  // namespace tarnwick_protocol::buff_storage
