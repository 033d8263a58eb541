#pragma once
// Routes of the overlay's own routing table (os::route).
//
// Entry is one route as the route table state reasons about it; RouteTableApi
// is what the state needs of the kernel: add, delete and list the routes that
// one interface owns in the overlay table, and put in or take out the rules
// that an exit node's default route there needs. os/route_linux.hpp holds the Linux
// implementation over route netlink. Every failure is an Error value.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include "runtime/task.hpp"

#include <expected>

namespace os::route {

using IpAddr = boost::asio::ip::address;

// The overlay's routing table.
inline constexpr std::uint32_t kTable = 95;

// One route. Equality and hashing use destination, prefix and next hop only: two
// entries that differ in metric are the same route.
struct Entry {
    IpAddr destination;
    std::uint8_t prefix = 0;
    IpAddr next_hop;
    std::uint32_t metric = 0;  // netlink RTA_PRIORITY

    friend bool operator==(const Entry& a, const Entry& b) {
        return a.destination == b.destination && a.prefix == b.prefix && a.next_hop == b.next_hop;
    }
};

// "10.1.0.0/16 via 10.8.0.2"
std::string to_string(const Entry& e);

struct EntryHash {
    std::size_t operator()(const Entry& e) const noexcept;
};

using EntrySet = std::unordered_set<Entry, EntryHash>;

enum class ErrorKind : std::uint8_t {
    Netlink,       // the kernel refused the request (os_error holds its errno)
    Timeout,       // no complete answer within the limit
    NoResponse,    // the interface look-up's answer held no link
    InvalidRoute,  // destination and next hop of different families
    Malformed,     // an answer that does not parse (truncated, bad lengths)
    Socket,        // the netlink socket failed (os_error holds its errno)
};

struct Error {
    ErrorKind kind = ErrorKind::Netlink;
    int os_error = 0;

    static Error netlink(int errno_value) { return {ErrorKind::Netlink, errno_value}; }
    static Error socket(int errno_value) { return {ErrorKind::Socket, errno_value}; }
    static Error of(ErrorKind kind) { return {kind, 0}; }

    // Fixed texts: "rtnetlink error: <system text> (os error N)",
    // "rtnetlink request timed out", "get link failed: rtnetlink no response",
    // "invalid route: destination and next_hop must be same type",
    // "malformed rtnetlink answer", "rtnetlink socket: <system text> (os error N)".
    std::string to_string() const;
    friend bool operator==(const Error&, const Error&) = default;
};

// The route operations on one interface's routes in the overlay table. Each may
// be called from any task; implementations serialise their own requests.
class RouteTableApi {
public:
    virtual ~RouteTableApi() = default;

    // Adds destination/prefix through the interface (via next_hop when given) with
    // the metric; a route that already exists is an error (exclusive create).
    [[nodiscard]] virtual runtime::Task<std::expected<void, Error>> add(IpAddr destination, std::uint8_t prefix,
                                                                        std::optional<IpAddr> next_hop,
                                                                        std::uint32_t metric) = 0;
    // Deletes the first route of the table to destination/prefix through the
    // interface; with a next hop, only a route via that next hop (two default
    // routes via different gateways may stand side by side).
    [[nodiscard]] virtual runtime::Task<std::expected<void, Error>> delete_(IpAddr destination, std::uint8_t prefix,
                                                                            std::optional<IpAddr> next_hop) = 0;
    // The IPv4 routes of the table through the interface that have a gateway.
    [[nodiscard]] virtual runtime::Task<std::expected<EntrySet, Error>> load4() = 0;
    // The host-wide rules that keep the host's specific routes ahead of a
    // default route of the overlay table: added when missing (after such a
    // default route was added); deleted once the table holds no IPv4 default
    // route through any interface (after one was deleted). Both succeed when
    // nothing is to change.
    [[nodiscard]] virtual runtime::Task<std::expected<void, Error>> add_exit_rules() = 0;
    [[nodiscard]] virtual runtime::Task<std::expected<void, Error>> remove_exit_rules_unless_used() = 0;
};

}  // namespace os::route

template <>
struct fmt::formatter<os::route::Error> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const os::route::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
