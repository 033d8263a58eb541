#pragma once
// Fixed values of the control-plane client.

#include <string>
#include <string_view>

namespace tarnwick_config::consts {

// The program's version text, reported at registration.
inline constexpr std::string_view VERSION = "0.5.0-dev";

// The machine's host name, invalid UTF-8 replaced by U+FFFD; "Unknown" when it
// cannot be read.
std::string hostname();

}  // namespace tarnwick_config::consts
