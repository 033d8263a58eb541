#pragma once
// Fixed-width hex text of byte ids: lowercase on output, either case on input.
// Parse failures carry fixed texts: "Odd number of digits", "Invalid string
// length", "Invalid character 'g' at position 3" (the length is checked first).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick_identity::hex {

std::string encode(std::span<const std::uint8_t> bytes);
// The value of one hex digit of either case, or -1 for any other character.
[[nodiscard]] int digit_value(char c);
// Fills `out` from exactly out.size() * 2 hex digits.
[[nodiscard]] std::expected<void, std::string> decode_exact(std::string_view text, std::span<std::uint8_t> out);

}  // namespace tarnwick_identity::hex
