#pragma once
// base64url(text): the URL-safe base64 of `text` without padding, written here
// on its own so that tests do not check the system's decoder with its own
// encoder (session tokens are built with it).

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick_testing {

inline std::string base64url(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
        }
    }
    if (bits > 0)
        out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
    return out;
}

}  // namespace tarnwick_testing
