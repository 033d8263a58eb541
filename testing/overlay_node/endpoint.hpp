#pragma once
// "ADDR:PORT" as overlay-node's options and configuration file write a UDP
// endpoint (an IPv6 address without brackets is fine: the last colon splits).

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "tarnwick_core/transport.hpp"

namespace overlay_node {

inline std::optional<tarnwick_core::SocketAddr> parse_endpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(text.substr(0, colon), ec);
    unsigned long port = 0;
    try {
        std::size_t used = 0;
        port = std::stoul(text.substr(colon + 1), &used);
        if (used != text.size() - colon - 1)
            return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    if (ec || port > 65535)
        return std::nullopt;
    return tarnwick_core::SocketAddr(ip, static_cast<std::uint16_t>(port));
}

}  // namespace overlay_node
