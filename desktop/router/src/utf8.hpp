#pragma once
// UTF-8 check of a program's output.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick_identity/utf8.hpp"

namespace tarnwick_desktop::router::detail {

// Nothing for valid UTF-8; otherwise where the first invalid sequence starts
// ("incomplete" when its lead byte asks for more bytes than the text has left).
inline std::optional<std::string> utf8_error(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (const std::size_t n = tarnwick_identity::utf8::sequence_length(text.substr(i)); n != 0) {
            i += n;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
        if (len != 0 && i + len > text.size())
            return "incomplete utf-8 sequence at byte " + std::to_string(i);
        return "invalid utf-8 sequence at byte " + std::to_string(i);
    }
    return std::nullopt;
}

}  // namespace tarnwick_desktop::router::detail
