#pragma once
// Address types shared by the configuration records: IP addresses and socket
// addresses are Boost.Asio's, and an IP network is an address with a prefix length.

#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tarnwick_core::config {

using IpAddr = boost::asio::ip::address;
using SocketAddr = boost::asio::ip::udp::endpoint;

// An IP network: an address and a prefix length (e.g. 10.1.0.5/24; the host bits
// are kept as the control server sent them).
struct IpNetwork {
    IpAddr address;
    std::uint8_t prefix = 0;

    friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

std::string to_string(const IpNetwork& net);    // "10.1.0.5/24", "fd00::1/64"
std::string to_string(const SocketAddr& addr);  // "1.2.3.4:5", "[::1]:5", "[fe80::1%2]:5"

}  // namespace tarnwick_core::config
