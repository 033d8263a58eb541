#pragma once
// UTF-8 check of a program's output.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick_desktop::router::detail {

// Nothing for valid UTF-8; otherwise where the first invalid sequence starts.
inline std::optional<std::string> utf8_error(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        unsigned min = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2, min = 0x80, cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3, min = 0x800, cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4, min = 0x10000, cp = c & 0x07;
        } else {
            return "invalid utf-8 sequence at byte " + std::to_string(i);
        }
        if (i + len > text.size())
            return "incomplete utf-8 sequence at byte " + std::to_string(i);
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xc0) != 0x80)
                return "invalid utf-8 sequence at byte " + std::to_string(i);
            cp = (cp << 6) | (cc & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return "invalid utf-8 sequence at byte " + std::to_string(i);
        i += len;
    }
    return std::nullopt;
}

}  // namespace tarnwick_desktop::router::detail
