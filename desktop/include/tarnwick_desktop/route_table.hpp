#pragma once
// RouteTableState (tarnwick_desktop::route_table): one joined network's routes
// in the overlay table 95 on the host.
//
// It holds the network's route access (os::route), the routes of table 95
// through the network's interface found at creation, the routes it never
// deletes (the keep list, plus the default route that set_default installs) and
// the host's own addresses, which overlay routes never capture. update() brings
// the table in line with a wanted list; set_default() points the overlay default
// route at an exit node or removes it. The owner keeps the state behind an
// asynchronous mutex, so one network's changes never interleave.
//
// Failures are os::route::Error values; update() and set_default() fail only
// when the table cannot be listed (and set_default when its own change or the
// rules' change fails):
// single deletions and additions of update() fail softly with a WARN.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "os/route.hpp"
#include "os/route_linux.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/config/ip.hpp"

namespace tarnwick_desktop::route_table {

using os::route::Entry;
using os::route::EntrySet;
using os::route::Error;
using os::route::IpAddr;

class RouteTableState {
public:
    // Opens the route access for the interface (installing the policy rules) and
    // lists the interface's routes of table 95. Adds and deletes no route.
    [[nodiscard]] static runtime::Task<std::expected<RouteTableState, Error>> new_(
        std::string interface_name, std::vector<Entry> keep, std::vector<IpAddr> local_addresses,
        os::route::linux::ApiOptions options = {});
    // The same over a given route access (tests use a fake).
    [[nodiscard]] static runtime::Task<std::expected<RouteTableState, Error>> with_api(
        std::unique_ptr<os::route::RouteTableApi> api, std::vector<Entry> keep, std::vector<IpAddr> local_addresses);

    // Deletes the interface's routes of table 95 that are neither wanted nor kept,
    // then adds the wanted IPv4 routes that are missing, unless their next hop or
    // destination is a local address or their network holds one (check_subnet).
    // A wanted route of prefix length 0 (a member's default route) is refused:
    // neither added nor counted as wanted, with a WARN when it first appears;
    // the host takes a default route only through set_default. A deleted
    // default route takes the exit rules with it when it was the table's last
    // (set_default). Fails only when the table cannot be listed, before any
    // change.
    [[nodiscard]] runtime::Task<std::expected<void, Error>> update(std::span<const Entry> wanted);

    // Exit node: the IPv4 default route 0.0.0.0/0 via it (metric 1), replacing one
    // via another gateway; the route is kept by later updates, and the rules that
    // keep the host's specific routes ahead of it are added. None: the default
    // route is deleted (failures ignored) and no longer kept, and those rules go
    // unless another default route remains in the table.
    [[nodiscard]] runtime::Task<std::expected<void, Error>> set_default(std::optional<IpAddr> exit_node);

    // True when `destination` is IPv4 and its network of length `prefix` holds a
    // local IPv4 address. The shift is (32 - prefix) mod 32: prefix 0 compares
    // whole addresses, so 0.0.0.0/0 holds no ordinary address.
    bool check_subnet(const IpAddr& destination, std::uint8_t prefix) const;

    const EntrySet& initial_routes() const { return initial_routes_; }
    const EntrySet& kept_routes() const { return kept_routes_; }

private:
    RouteTableState(std::unique_ptr<os::route::RouteTableApi> api, EntrySet initial, EntrySet kept,
                    std::unordered_set<IpAddr> local)
        : api_(std::move(api)),
          initial_routes_(std::move(initial)),
          kept_routes_(std::move(kept)),
          local_addresses_(std::move(local)) {}

    std::unique_ptr<os::route::RouteTableApi> api_;
    EntrySet initial_routes_;
    EntrySet kept_routes_;
    std::unordered_set<IpAddr> local_addresses_;
    // The refused routes of the last update: each is warned about once while
    // it stays in the wanted list.
    EntrySet refused_routes_;
};

// The keep list for a network's addresses: for every IPv4 address a/p the
// network of a/p (prefix p), its broadcast address and a itself (prefix 32),
// then 224.0.0.0/4 and 255.255.255.255/32; all with next hop 0.0.0.0 and
// metric 0. IPv6 addresses add nothing.
std::vector<Entry> keep_list(std::span<const tarnwick_core::config::IpNetwork> addresses);

}  // namespace tarnwick_desktop::route_table
