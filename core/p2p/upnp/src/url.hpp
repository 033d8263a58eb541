#pragma once
// Plain-http URLs of a gateway: host as an address literal (names are never
// resolved), a port and a request target. Anything else is refused.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "tarnwick_core/p2p/upnp/error.hpp"

namespace tarnwick_core::p2p::upnp::detail {

struct HttpUrl {
    boost::asio::ip::address host;
    std::uint16_t port = 80;
    std::string target = "/";  // path and query, no fragment

    // "host:port" for the Host header ("[v6]:port" for IPv6).
    std::string authority() const;
    std::string text() const;
};

// An absolute "http://host[:port][/target]" URL.
[[nodiscard]] std::expected<HttpUrl, UpnpError> parse_http_url(std::string_view text);

// `ref` read against `base`: an absolute http URL, a path from the root
// ("/ctl") or a path relative to base's directory ("ctl").
[[nodiscard]] std::expected<HttpUrl, UpnpError> resolve_url(const HttpUrl& base, std::string_view ref);

}  // namespace tarnwick_core::p2p::upnp::detail
