#pragma once
// Fixed values of the control-plane client.

#include <string>
#include <string_view>

namespace tarnwick_config::consts {

// The program's version text, reported at registration.
inline constexpr std::string_view VERSION = "0.5.0-dev";

// The control server used when a login names none: a build setting
// (TARNWICK_CONTROL_URL). Its default lies under ".invalid", which never
// resolves, so that a build without the setting cannot reach any real server.
std::string_view default_url();

// The machine's host name, invalid UTF-8 replaced by U+FFFD; "Unknown" when it
// cannot be read.
std::string hostname();

}  // namespace tarnwick_config::consts
