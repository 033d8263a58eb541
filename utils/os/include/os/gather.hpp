#pragma once
// Interface address gathering (os::gather): the IPv4 addresses of the host's
// network interfaces, as the kernel's interface-address enumeration reports them.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace os::gather {

struct InterfaceAddresses {
    // The interface name, bytes that are not UTF-8 replaced by U+FFFD.
    std::string name;
    // In the order the enumeration reports them; never empty.
    std::vector<boost::asio::ip::address> addresses;
    // The interface is a TUN/TAP device (the kernel's tun driver serves it),
    // as the overlay's own devices are; false when the driver cannot be read.
    bool tun = false;
};

// One entry per interface with at least one IPv4 address, in the order in which
// the interfaces first appear in the enumeration. Nothing is filtered (loopback
// included) and IPv6 addresses are not gathered. Never fails: a failed
// enumeration gives an empty list. The driver of each interface is asked
// (SIOCETHTOOL, in the calling thread's network namespace) to fill `tun`.
std::vector<InterfaceAddresses> get_local_address();

// `bytes` with every maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace os::gather
