/*
 * Decodes fixed-width hex ids and words the reason when that fails. decode_id checks the length
 * first, then the characters, and writes bytes only in a last pass. A failure carries the
 * offending character raw; escaping waits until to_string.
 */
#include "tarnwick_identity/hex_id_error.hpp"

#include <fmt/format.h>

#include "tarnwick_identity/hex.hpp"
#include "tarnwick_identity/utf8.hpp"

namespace tarnwick_identity::hex {

namespace {
// A character as it stands between single quotes in the message.
std::string quoted(std::string_view c) {
    // decode_id stores more than one byte only for a valid UTF-8 sequence, so that stands
    // unescaped.
    if (c.size() != 1)
        return std::string(c);
    const auto b = static_cast<unsigned char>(c[0]);
    switch (b) {
        case '\t': return "\\t";
        case '\r': return "\\r";
        case '\n': return "\\n";
        case '\0': return "\\0";
        case '\'': return "\\'";
        case '\\': return "\\\\";
        default: break;
    }
    if (b < 0x20 || b == 0x7f)
        return fmt::format("\\u{{{:x}}}", b);
    if (b >= 0x80)  // a byte that starts no valid UTF-8 sequence
        return fmt::format("\\x{:02x}", b);
    return std::string(c);
}
}  // namespace

std::string HexIdError::to_string() const {
    switch (kind) {
        case Kind::OddLength: return "Odd number of digits";
        case Kind::InvalidStringLength: return "Invalid string length";
        case Kind::InvalidCharacter: break;
    }
    return fmt::format("Invalid character '{}' at position {}", quoted(character), position);
}

std::expected<void, HexIdError> decode_id(std::string_view text, std::span<std::uint8_t> out) {
    // Odd length wins over wrong width: 3 digits for a 5-byte id report OddLength.
    if (text.size() % 2 != 0)
        return std::unexpected(HexIdError{HexIdError::Kind::OddLength, {}, 0});
    if (text.size() != out.size() * 2)
        return std::unexpected(HexIdError{HexIdError::Kind::InvalidStringLength, {}, 0});
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (digit_value(text[i]) >= 0)
            continue;
        // Outside ASCII the whole character is named when it is valid UTF-8.
        std::size_t n = utf8::sequence_length(text.substr(i));
        // A stray byte is taken alone, so that quoted can show it as \xNN.
        if (n == 0)
            n = 1;
        return std::unexpected(HexIdError{HexIdError::Kind::InvalidCharacter, std::string(text.substr(i, n)), i});
    }
    // Both digits are known to be valid here, so no -1 reaches the shift: "a7" gives 10 << 4 | 7,
    // which is 167. Until this loop, out is untouched.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(digit_value(text[2 * i]) << 4 | digit_value(text[2 * i + 1]));
    return {};
}

}  // namespace tarnwick_identity::hex
