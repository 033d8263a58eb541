/*
 * Decides which routes a network should have and applies them to the shared route table.
 * route_task waits for a new configuration or a permission change, then has wanted_routes turn the
 * latest configuration into masked entries and update_routes filter them by permission.
 * RoutePermissions holds the grants and sends a new generation number after a change to wake the
 * tasks. The table's mutex keeps route updates and default-route changes from interleaving.
 */
#include "tarnwick_desktop/network/routes.hpp"

#include <algorithm>

#include "logger/logger.hpp"
#include "runtime/select.hpp"
#include "../desktop_log.hpp"

namespace tarnwick_desktop::network {

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using os::route::IpAddr;

// The network address of destination/prefix (prefix within the family's width).
IpAddr network_address(const IpAddr& destination, std::uint8_t prefix) {
    if (destination.is_v4()) {
        const std::uint32_t mask = prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix);
        return IpAddr(address_v4(destination.to_v4().to_uint() & mask));
    }
    auto bytes = destination.to_v6().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The prefix bits that fall in byte i. With /20, bytes 0 and 1 keep 8 bits, byte 2 keeps 4
        // (mask 0xF0), and the rest become zero.
        const int bits = std::clamp(static_cast<int>(prefix) - static_cast<int>(i) * 8, 0, 8);
        bytes[i] &= static_cast<std::uint8_t>(0xFF00u >> bits);
    }
    return IpAddr(address_v6(bytes));
}

}  // namespace

// --- permissions ----------------------------------------------------------------

RoutePermissions::RoutePermissions() : changes_(runtime::watch<std::uint64_t>(0).first) {}

void RoutePermissions::notify() {
    changes_.send(generation_.fetch_add(1, std::memory_order_relaxed) + 1);
}

runtime::Task<void> RoutePermissions::set_network(NetId id, bool allowed) {
    {
        auto map = co_await per_network_.write();
        (*map)[id] = allowed;
    }
    // Sent after the write lock is released, so a woken task can read the new value at once.
    notify();
}

runtime::Task<void> RoutePermissions::set_default(bool allowed, std::vector<NetId> connected) {
    {
        auto value = co_await default_.write();
        *value = allowed;
        // A per-network entry outranks the default, so denying must also overwrite the entries of
        // the connected networks; granting leaves existing entries as they are.
        if (!allowed) {
            auto map = co_await per_network_.write();
            for (const NetId& id : connected)
                (*map)[id] = false;
        }
    }
    notify();
}

// --- follower -------------------------------------------------------------------

RouteFollower::RouteFollower(NetId id, std::shared_ptr<LockedRouteTable> route_table,
                             std::shared_ptr<RoutePermissions> permissions)
    : id_(id), route_table_(std::move(route_table)), permissions_(std::move(permissions)) {}

runtime::Task<bool> RouteFollower::get_route_permission() const {
    const auto permissions = permissions_;
    const NetId id = id_;
    bool allowed = true;
    {
        auto value = co_await permissions->default_permission().read();
        allowed = *value;
    }
    {
        auto map = co_await permissions->per_network().read();
        // A network without an entry of its own keeps the default read above.
        if (auto it = map->find(id); it != map->end())
            allowed = it->second;
    }
    co_return allowed;
}

runtime::Task<std::expected<void, route_table::Error>> RouteFollower::update_routes(
    std::vector<os::route::Entry> wanted) const {
    const auto route_table = route_table_;
    const bool allowed = co_await get_route_permission();
    if (!allowed)
        wanted.clear();  // withdraw what an earlier grant let in
    if (!route_table)
        co_return std::expected<void, route_table::Error>{};
    // Held across the awaited update, so a set_default on the same table waits until the listing,
    // deletions and additions are done.
    auto guard = co_await route_table->mutex.lock();
    auto updated = co_await route_table->state.update(wanted);
    co_return updated;
}

runtime::Task<std::expected<void, route_table::Error>> RouteFollower::set_default(
    std::optional<os::route::IpAddr> exit_node) const {
    const auto route_table = route_table_;
    if (!route_table)
        co_return std::expected<void, route_table::Error>{};
    auto guard = co_await route_table->mutex.lock();
    auto changed = co_await route_table->state.set_default(exit_node);
    co_return changed;
}

runtime::Task<void> RouteFollower::route_task(RouteFollower follower, ConfigReceiver config) {
    auto permission_changes = follower.permissions_->changes();
    for (;;) {
        (void)permission_changes.borrow_and_update();
        // The permission change is marked as seen before the permission is read, so one made
        // during the update still wakes the select below. Until a configuration arrives, nothing
        // is applied.
        if (auto routes = poll_routes(config)) {
            auto updated = co_await follower.update_routes(wanted_routes(*routes));
            if (!updated)
                kLog.error("update routes failed", logger::field("error", updated.error().to_string()));
        }
        const std::size_t which = co_await runtime::select(config, permission_changes);
        if (which == 0 && !config.has_changed())
            co_return;  // the configuration's sender is gone
    }
}

std::optional<tarnwick_core::config::network::RouteTable> poll_routes(ConfigReceiver& config) {
    auto value = config.borrow_and_update();
    if (!value)
        return std::nullopt;
    return std::move(value->routes);
}

std::vector<os::route::Entry> wanted_routes(const tarnwick_core::config::network::RouteTable& table) {
    std::vector<os::route::Entry> out;
    out.reserve(table.ipv4.size());
    for (const auto& route : table.ipv4) {
        const auto& destination = route.destination;
        const unsigned width = destination.address.is_v4() ? 32 : 128;
        // Checked before masking: for IPv4 a prefix such as 33 would make the shift count 32 - 33
        // negative.
        if (destination.prefix > width) {
            kLog.warn("invalid route", logger::field("route", tarnwick_core::config::network::debug(route)));
            continue;
        }
        out.push_back(
            {network_address(destination.address, destination.prefix), destination.prefix, route.next_hop, 0});
    }
    return out;
}

}  // namespace tarnwick_desktop::network
