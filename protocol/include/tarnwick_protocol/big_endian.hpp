#pragma once
// Big-endian integer writing: every integer of the overlay packet formats is big-endian.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tarnwick_protocol {

// Writes v into at[0 .. sizeof(UInt)), most significant byte first.
template <class UInt>
requires std::is_unsigned_v<UInt>
inline void put_be(std::uint8_t* at, UInt v) {
    for (std::size_t i = 0; i < sizeof(UInt); ++i)
        at[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(UInt) - 1 - i)));
}

}  // namespace tarnwick_protocol
