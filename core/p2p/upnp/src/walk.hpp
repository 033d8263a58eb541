#pragma once
// The test of one mapping entry: does it name this device?

#include <cstdint>
#include <optional>
#include <string_view>

#include "gateway.hpp"

namespace tarnwick_core::p2p::upnp::detail {

// A port number as the gateway writes it: decimal 0 to 65535, an optional
// leading "+", nothing else.
std::optional<std::uint16_t> parse_mapping_port(std::string_view text);

// The entry's external port when its description equals `description`
// exactly (case included) and the port reads as a number.
std::optional<std::uint16_t> matching_mapping_port(const ActionResult& entry, std::string_view description);

}  // namespace tarnwick_core::p2p::upnp::detail
