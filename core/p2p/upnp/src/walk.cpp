/*
 * Tests one mapping entry: matching_mapping_port compares the description first and only then has
 * parse_mapping_port read the external port. A missing field and an unreadable port both give
 * nullopt.
 */
#include "walk.hpp"

namespace tarnwick_core::p2p::upnp::detail {

std::optional<std::uint16_t> parse_mapping_port(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so `value` peaks at 655359 and cannot wrap however long the
        // text is.
        if (value > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> matching_mapping_port(const ActionResult& entry, std::string_view description) {
    const auto desc = entry.find("NewPortMappingDescription");
    if (desc == entry.end() || desc->second != description)
        return std::nullopt;
    const auto port = entry.find("NewExternalPort");
    if (port == entry.end())
        return std::nullopt;
    return parse_mapping_port(port->second);
}

}  // namespace tarnwick_core::p2p::upnp::detail
