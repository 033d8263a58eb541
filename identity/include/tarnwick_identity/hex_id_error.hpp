#pragma once
// HexIdError: why a text is not an id of a given width. The command line and
// the local API's JSON readers report exactly these texts:
//   "Odd number of digits"     the text has an odd number of bytes
//   "Invalid string length"    even, but not twice the id's width
//   "Invalid character 'g' at position 7"
//                              the first byte that is no hex digit, at its
//                              byte position; control characters are escaped
//                              inside the quotes ('\t', '\u{7f}', ...)
// The length is checked before any character; nothing is trimmed.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick_identity::hex {

struct HexIdError {
    enum class Kind : std::uint8_t { InvalidCharacter, OddLength, InvalidStringLength };
    Kind kind;
    std::string character;  // InvalidCharacter: the offending character (whole UTF-8 sequence)
    std::size_t position = 0;

    std::string to_string() const;
    friend bool operator==(const HexIdError&, const HexIdError&) = default;
};

// Fills `out` from exactly out.size() * 2 hex digits in either case.
[[nodiscard]] std::expected<void, HexIdError> decode_id(std::string_view text, std::span<std::uint8_t> out);

}  // namespace tarnwick_identity::hex
