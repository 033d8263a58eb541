// The start configuration: an optional TOML file giving a control-server
// account and networks to join at start-up.
//
//   [server]
//   url = "https://..."
//   user_id = 7
//   token = "..."            # optional
//   networks = ["0a0b0c0d"]  # or network_list
//
// parse() reads it by strict rules (required keys, types, duplicates through
// the alias); unknown keys are ignored. A reader error carries its message,
// line and column, the offending line with a marker, and the key path.
#pragma once

#include "tarnwick_protocol/net_id.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::config {

// The built-in control-server URL: the build setting TARNWICK_CONTROL_SERVER_URL.
// Its default lies under ".invalid", which never resolves, so that a build
// without the setting cannot reach any real server.
std::string_view default_server_url();

struct ServerConfig {
    std::string url;
    std::uint64_t user_id = 0;
    std::optional<std::string> token;
    std::vector<tarnwick_protocol::NetId> networks;

    friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct ParseError {
    std::string message;     // "missing field `url`", "invalid type: ..., expected a string"
    std::size_t line = 0;    // from 1; 0 when the error has no place
    std::size_t column = 0;  // from 1
    std::string line_text;   // the offending line
    std::string key_path;    // "server.user_id"; empty at the top

    // "TOML parse error at line L, column C", the line with a marker under the
    // column, the message and "in `key.path`", one per line.
    std::string to_string() const;
};

struct StartConfig {
    ServerConfig server;

    friend bool operator==(const StartConfig&, const StartConfig&) = default;

    // The built-in URL, user 0, no token, no networks.
    static StartConfig default_config();
    [[nodiscard]] static std::expected<StartConfig, ParseError> parse(std::string_view text);
};

}  // namespace tarnwick::config
