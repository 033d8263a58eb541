#pragma once

#include <string>

#include "tarnwick_cli/error.hpp"

namespace tarnwick_cli::testing {

// An error's chain as one text: "message | cause | cause".
inline std::string chain(const Error& e) {
    std::string out = e.message();
    for (const auto& c : e.causes())
        out += " | " + c;
    return out;
}

}  // namespace tarnwick_cli::testing
