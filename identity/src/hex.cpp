#include "tarnwick_identity/hex.hpp"

#include <fmt/format.h>

namespace tarnwick_identity::hex {

namespace {
int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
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
    if (text.size() % 2 != 0)
        return std::unexpected(std::string("Odd number of digits"));
    if (text.size() != out.size() * 2)
        return std::unexpected(std::string("Invalid string length"));
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (digit_value(text[i]) < 0) {
            return std::unexpected(fmt::format("Invalid character '{}' at position {}", text[i], i));
        }
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(digit_value(text[2 * i]) << 4 | digit_value(text[2 * i + 1]));
    }
    return {};
}

}  // namespace tarnwick_identity::hex
