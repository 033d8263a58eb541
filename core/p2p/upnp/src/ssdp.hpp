#pragma once
// SSDP discovery: one M-SEARCH to the multicast group from a fresh socket on
// an ephemeral port, then the answers that arrive within the search wait.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "runtime/task.hpp"
#include "tarnwick_core/p2p/upnp/error.hpp"
#include "tarnwick_core/p2p/upnp/settings.hpp"
#include "url.hpp"

namespace tarnwick_core::p2p::upnp::detail {

// The search datagram, byte for byte.
std::string m_search_datagram(const UpnpSettings& settings);

// The LOCATION of an SSDP answer ("HTTP/1.1 200 ..." with headers), or none.
std::optional<std::string> ssdp_location(std::string_view datagram);

// An answer whose location is a plain-http URL on the address it came from.
struct SsdpAnswer {
    boost::asio::ip::address from;
    HttpUrl location;
};

// The answer's location when it may be fetched: parsed, plain http, on `from`.
[[nodiscard]] std::expected<HttpUrl, UpnpError> accept_location(const boost::asio::ip::address& from,
                                                                std::string_view location);

// Sends the search and collects answers until the search wait ends; answers
// whose location is refused or repeated are dropped (logged at DEBUG). At most
// settings.max_answers are kept.
[[nodiscard]] runtime::Task<std::expected<std::vector<SsdpAnswer>, UpnpError>> ssdp_search(
    const UpnpSettings& settings);

}  // namespace tarnwick_core::p2p::upnp::detail
