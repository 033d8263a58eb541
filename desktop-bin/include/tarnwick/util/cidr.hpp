// Advertised routes: strict CIDR text and its canonical form.
//
// parse_cidr accepts "<address>/<prefix>" or a bare address:
//   - the address is an IPv4 address in dotted decimal (four decimal octets,
//     no leading zeros) or an IPv6 address in its standard text form (no zone);
//   - at most one "/", followed by 1 to 3 decimal digits (no sign, no leading
//     zero) no larger than the family's length (32 or 128);
//   - a bare address is a host route (/32 or /128).
// Anything else, blank and empty text included, fails with the text
// "invalid ip address".
//
// The canonical form (to_string) is the network address, host bits cleared,
// in the family's shortest text (IPv6 compressed, lower case), "/" and the
// prefix in decimal: " 10.1.2.3/16" is refused, "10.1.2.3/16" gives
// "10.1.0.0/16", "FD00:0::1/64" gives "fd00::/64", "192.168.7.1" gives
// "192.168.7.1/32".
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarnwick::util {

struct Cidr {
    boost::asio::ip::address address;  // the network address (host bits cleared)
    std::uint8_t prefix = 0;

    std::string to_string() const;
    friend bool operator==(const Cidr&, const Cidr&) = default;
};

inline constexpr std::string_view kInvalidIpAddress = "invalid ip address";

// The route, or the error text kInvalidIpAddress.
[[nodiscard]] std::expected<Cidr, std::string> parse_cidr(std::string_view text);

}  // namespace tarnwick::util
