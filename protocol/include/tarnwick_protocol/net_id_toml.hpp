#pragma once
// TOML reading of a list of networks: an array of 8-digit hex strings.

#include <expected>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "tarnwick_protocol/net_id.hpp"

namespace tarnwick_protocol {

// "invalid type: integer `5`, expected a hex encoded string" for a non-string
// element, "invalid type: ..., expected a sequence" when the node is no array,
// the id's parse text for a bad string.
[[nodiscard]] std::expected<std::vector<NetId>, std::string> net_ids_from_toml(const toml::node& node);
[[nodiscard]] std::expected<NetId, std::string> net_id_from_toml(const toml::node& node);

}  // namespace tarnwick_protocol
