#pragma once
// Byte strings written as lists of byte values, for wire goldens.

#include <cstdint>
#include <initializer_list>
#include <string>

namespace tarnwick_config::test {

inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(static_cast<std::uint8_t>(v)));
    return out;
}

}  // namespace tarnwick_config::test
