#pragma once
// Where and how long the UPnP search looks. The defaults are the production
// values; tests point the search at a fake gateway in their own namespace.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "runtime/clock.hpp"

namespace tarnwick_core::p2p::upnp {

struct UpnpSettings {
    // SSDP multicast group and port the search goes to.
    boost::asio::ip::udp::endpoint multicast{boost::asio::ip::make_address_v4("239.255.255.250"), 1900};
    // Multicast TTL of the search datagram.
    int ttl = 2;
    // MX line of the search: how many seconds gateways may spread their answers over.
    unsigned mx = 3;
    std::string search_target = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    // How long answers to one search are collected.
    std::chrono::milliseconds search_wait{5000};
    // Answers with distinct locations taken from one search; the rest are ignored.
    std::size_t max_answers = 16;
    // Distinct external addresses one round may give; a gateway that lists
    // more (hostile, or many services) gets no more candidates out of us.
    std::size_t max_addresses = 4;
    // Whole-exchange limit of one HTTP request (connect, write, read).
    std::chrono::milliseconds http_timeout{5000};
    // Largest HTTP response body accepted (descriptions and action replies).
    std::size_t max_body_bytes = 128 * 1024;
    // Largest HTTP response header accepted.
    std::size_t max_header_bytes = 8 * 1024;
    // Rounds of the UPnP task; the first runs at once, missed ones are skipped.
    std::chrono::milliseconds period{60'000};
    // One round (search, descriptions, actions) ends by this time after its
    // start, and sends at most `max_requests` HTTP requests: a gateway that
    // lists hundreds of services must not keep a round busy for minutes.
    std::chrono::milliseconds round_deadline{30'000};
    std::size_t max_requests = 128;
    // What the round deadline is measured on; tests give a runtime::ManualClock.
    const runtime::Clock* clock = &runtime::SteadyClock::instance();
};

}  // namespace tarnwick_core::p2p::upnp
