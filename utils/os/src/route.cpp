/*
 * Turns route entries and errors into text and gives entries a hash for unordered containers.
 * Netlink and Socket errors carry an errno value and print its system message; the other kinds
 * print fixed text.
 */
#include "os/route.hpp"

#include <cstring>
#include <system_error>

namespace os::route {

std::string to_string(const Entry& e) {
    return fmt::format("{}/{} via {}", e.destination.to_string(), e.prefix, e.next_hop.to_string());
}

std::size_t EntryHash::operator()(const Entry& e) const noexcept {
    const std::hash<IpAddr> h;
    std::size_t seed = h(e.destination);
    // Each step mixes in the seed so far, so order counts: swapping destination and next hop gives
    // another hash in general.
    seed ^= std::hash<std::uint8_t>{}(e.prefix) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(e.next_hop) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

std::string Error::to_string() const {
    switch (kind) {
        case ErrorKind::Netlink:
            return fmt::format("rtnetlink error: {} (os error {})", std::system_category().message(os_error), os_error);
        case ErrorKind::Timeout:
            return "rtnetlink request timed out";
        case ErrorKind::NoResponse:
            return "get link failed: rtnetlink no response";
        case ErrorKind::InvalidRoute:
            return "invalid route: destination and next_hop must be same type";
        case ErrorKind::Malformed:
            return "malformed rtnetlink answer";
        case ErrorKind::Socket:
            return fmt::format("rtnetlink socket: {} (os error {})", std::system_category().message(os_error),
                               os_error);
    }
    // Reached only when kind holds a value outside the cases above.
    return "rtnetlink error";
}

}  // namespace os::route
