#pragma once
// The quoted text form used inside debug forms: "...", with quotes and backslashes
// escaped.

#include <string>
#include <string_view>

namespace tarnwick_core::config {

inline std::string quote_text(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace tarnwick_core::config
