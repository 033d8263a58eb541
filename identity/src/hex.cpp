#include "tarnwick_identity/hex.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tarnwick_identity/hex_id_error.hpp"
#include "tarnwick_identity/utf8.hpp"

namespace tarnwick_identity::hex {

int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

namespace {
// The first character that is not a hex digit, quoted whole (or as \xNN when
// it is not valid UTF-8), at its position counted in characters.
std::string first_invalid_character(std::string_view text) {
    std::size_t position = 0;
    while (!text.empty()) {
        const std::size_t n = utf8::sequence_length(text);
        if (n == 0)
            return fmt::format("Invalid character '\\x{:02x}' at position {}", static_cast<unsigned char>(text[0]),
                               position);
        if (n > 1 || digit_value(text[0]) < 0)
            return fmt::format("Invalid character '{}' at position {}", text.substr(0, n), position);
        text.remove_prefix(n);
        ++position;
    }
    return "Invalid character";
}
}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

std::expected<void, std::string> decode_exact(std::string_view text, std::span<std::uint8_t> out) {
    // Text that is not ASCII has no hex length to speak of: its first
    // non-digit character is the fault.
    if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return std::unexpected(first_invalid_character(text));
    auto r = decode_id(text, out);
    if (r)
        return {};
    // ASCII only here: the character stands as it is, at its byte position.
    const HexIdError& e = r.error();
    if (e.kind == HexIdError::Kind::InvalidCharacter)
        return std::unexpected(fmt::format("Invalid character '{}' at position {}", e.character, e.position));
    return std::unexpected(e.to_string());
}

}  // namespace tarnwick_identity::hex
