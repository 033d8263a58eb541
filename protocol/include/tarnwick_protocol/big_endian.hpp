#pragma once
// Big-endian integer writing and reading: every integer of the overlay packet formats is big-endian.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

namespace tarnwick_protocol {

// Writes v into at[0 .. sizeof(UInt)), most significant byte first.
template <class UInt>
requires std::is_unsigned_v<UInt>
inline void put_be(std::uint8_t* at, UInt v) {
    for (std::size_t i = 0; i < sizeof(UInt); ++i)
        at[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(UInt) - 1 - i)));
}

// Reads at[0 .. sizeof(UInt)), most significant byte first.
template <class UInt>
requires std::is_unsigned_v<UInt>
inline UInt get_be(const std::uint8_t* at) {
    UInt v = 0;
    for (std::size_t i = 0; i < sizeof(UInt); ++i)
        v = static_cast<UInt>(v << 8 | at[i]);
    return v;
}

// Same from the front of `bytes`; nullopt when it holds fewer than sizeof(UInt) bytes.
template <class UInt>
requires std::is_unsigned_v<UInt>
inline std::optional<UInt> get_be(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < sizeof(UInt))
        return std::nullopt;
    return get_be<UInt>(bytes.data());
}

}  // namespace tarnwick_protocol
