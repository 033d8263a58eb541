/*
 * Recognises, escapes and builds UTF-8 text. The reading side rests on one step that measures the
 * character at the front of a view: the validity check and the escaper both call it in a loop and
 * cut off what it measured, so they agree on what is well formed. The encoder works the other way,
 * from code point to bytes.
 */
#include "tarnwick_identity/utf8.hpp"

#include <fmt/format.h>

namespace tarnwick_identity::utf8 {

// Returns 0 both for an empty view and for a malformed or cut-off front, so callers test for empty
// first.
std::size_t sequence_length(std::string_view s) {
    if (s.empty())
        return 0;
    const auto b = [&](std::size_t i) {
        return static_cast<unsigned char>(s[i]);
    };
    const unsigned char lead = b(0);
    if (lead < 0x80)
        return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        n = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        n = 3;
        if (lead == 0xe0)
            lo = 0xa0;  // no overlong forms
        if (lead == 0xed)
            hi = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        n = 4;
        if (lead == 0xf0)
            lo = 0x90;
        if (lead == 0xf4)
            hi = 0x8f;  // not beyond U+10FFFF
    } else {
        return 0;
    }
    // The size test must come first, as b(1) reads the second byte unchecked. E0 80 80 stops here
    // because lo is a0.
    if (s.size() < n || b(1) < lo || b(1) > hi)
        return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if (b(i) < 0x80 || b(i) > 0xbf)
            return 0;
    }
    return n;
}

bool valid(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = sequence_length(s);
        if (n == 0)
            return false;
        s.remove_prefix(n);
    }
    return true;
}

std::string escape_invalid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const std::size_t n = sequence_length(s);
        if (n == 0) {
            // Dropping just one byte lets decoding restart at the next: C3 41 becomes \xc3
            // followed by A.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
            s.remove_prefix(1);
        } else {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
        }
    }
    return out;
}

void append(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC splits into 2, 2 and 2c, giving E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace tarnwick_identity::utf8
