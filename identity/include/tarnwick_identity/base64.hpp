#pragma once
// Standard base64 (RFC 4648 alphabet, '=' padding), the form the identity file
// and the tools use for keys. Decoding accepts only canonical text: a multiple
// of 4 characters, padding only at the end, and zero bits in the unused low
// bits of the last symbol, so that each byte string has exactly one text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_identity::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
// The bytes of canonical base64 text (empty text: no bytes); nullopt otherwise.
// A rejected input leaves no decoded bytes behind in memory.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace tarnwick_identity::base64
