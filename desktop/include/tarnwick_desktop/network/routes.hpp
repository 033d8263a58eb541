#pragma once
// A joined network's route follower (tarnwick_desktop::network): keeps the
// overlay routes of the host in step with the routes the control server
// publishes for the network, while the user permits routes for it.
//
// RouteFollower is the seam the desktop network calls: it holds the network's
// id, its route table state behind the state's asynchronous mutex (none when the
// network has no host routing) and the login's shared RoutePermissions.
//
//   route_task(follower, config)   the follower's task body: applies the current
//                                  configuration at once, then again on every
//                                  change of the configuration watch and on every
//                                  permission change; ends when the watch closes.
//   get_route_permission()         the network's entry, else the default.
//   update_routes(wanted)          permitted: reconcile table 95 with `wanted`;
//                                  denied: reconcile with nothing, which withdraws
//                                  the routes an earlier grant let in (the exit
//                                  node's default route stays).
//   set_default(exit_node)         the overlay default route (route_table.hpp).
//
// Route failures are os::route::Error values; the desktop network wraps them.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "os/route.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "tarnwick_core/config/network.hpp"
#include "tarnwick_desktop/route_table.hpp"
#include "tarnwick_protocol/net_id.hpp"

namespace tarnwick_desktop::network {

using tarnwick_protocol::NetId;
// The core network's configuration watch (Network's ConfigValue).
using ConfigReceiver = runtime::WatchReceiver<std::optional<tarnwick_core::config::network::NetworkConfig>>;
using RoutePermissionMap = std::unordered_map<NetId, bool>;

// The login's route permissions, shared by the daemon's state and every network:
// a default (true at login) and per-network choices (none at login), each behind
// its own asynchronous read-write lock. Writers go through set_network and
// set_default, which take the locks in the daemon's order (default, then map)
// and then wake every follower, so that a permission change alone applies.
class RoutePermissions {
public:
    RoutePermissions();
    RoutePermissions(const RoutePermissions&) = delete;
    RoutePermissions& operator=(const RoutePermissions&) = delete;

    const runtime::AsyncRwLock<bool>& default_permission() const { return default_; }
    const runtime::AsyncRwLock<RoutePermissionMap>& per_network() const { return per_network_; }

    // Sets the network's entry.
    runtime::Task<void> set_network(NetId id, bool allowed);
    // Sets the default; when it becomes false, the entries of `connected` become
    // false too, under the default's lock.
    runtime::Task<void> set_default(bool allowed, std::vector<NetId> connected);

    // Sees a new value after every write through the two setters.
    runtime::WatchReceiver<std::uint64_t> changes() const { return changes_.subscribe(); }

private:
    void notify();

    runtime::AsyncRwLock<bool> default_{true};
    runtime::AsyncRwLock<RoutePermissionMap> per_network_;
    std::atomic<std::uint64_t> generation_{0};
    runtime::WatchSender<std::uint64_t> changes_;
};

// A network's route table state behind its asynchronous mutex.
struct LockedRouteTable {
    explicit LockedRouteTable(route_table::RouteTableState s) : state(std::move(s)) {}

    runtime::AsyncMutex mutex;
    route_table::RouteTableState state;  // used only while `mutex` is held
};

class RouteFollower {
public:
    // `route_table` null: the network has no host routing.
    RouteFollower(NetId id, std::shared_ptr<LockedRouteTable> route_table,
                  std::shared_ptr<RoutePermissions> permissions);

    NetId id() const { return id_; }

    // The network's entry in the per-network map, else the default: the default's
    // read lock is taken and released, then the map's; never both at once.
    [[nodiscard]] runtime::Task<bool> get_route_permission() const;
    // Permitted: RouteTableState::update with `wanted`; denied: with nothing. No
    // route table: nothing. Holds the route table's mutex for the update.
    [[nodiscard]] runtime::Task<std::expected<void, route_table::Error>> update_routes(
        std::vector<os::route::Entry> wanted) const;
    // No route table: success without change; otherwise RouteTableState::set_default
    // under the mutex.
    [[nodiscard]] runtime::Task<std::expected<void, route_table::Error>> set_default(
        std::optional<os::route::IpAddr> exit_node) const;

    // The follower's task body (see the top of this file). A failed pass logs
    // ERROR "update routes failed" with the field `error` and waits for the next
    // change.
    static runtime::Task<void> route_task(RouteFollower follower, ConfigReceiver config);

private:
    NetId id_;
    std::shared_ptr<LockedRouteTable> route_table_;
    std::shared_ptr<RoutePermissions> permissions_;
};

// Marks the receiver's current value seen and gives a copy of its route table,
// or none when it holds no configuration.
std::optional<tarnwick_core::config::network::RouteTable> poll_routes(ConfigReceiver& config);

// The `ipv4` list as route entries: the destination's network address (host bits
// cleared), its prefix, the next hop and metric 0. The `ipv6` list is not used.
// An entry whose prefix is longer than its address is skipped with a WARN.
std::vector<os::route::Entry> wanted_routes(const tarnwick_core::config::network::RouteTable& table);

}  // namespace tarnwick_desktop::network
