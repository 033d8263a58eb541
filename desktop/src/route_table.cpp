#include "tarnwick_desktop/route_table.hpp"

#include "logger/logger.hpp"
#include "desktop_log.hpp"

namespace tarnwick_desktop::route_table {

namespace {

using boost::asio::ip::address_v4;

std::uint32_t mask_of(std::uint8_t prefix) {
    return prefix == 0 ? 0u : prefix >= 32 ? 0xFFFFFFFFu : ~std::uint32_t{0} << (32 - prefix);
}

IpAddr unspecified_v4() {
    return IpAddr(address_v4::any());
}

bool is_default_destination(const Entry& e) {
    return e.destination.is_unspecified();
}

}  // namespace

runtime::Task<std::expected<RouteTableState, Error>> RouteTableState::new_(std::string interface_name,
                                                                           std::vector<Entry> keep,
                                                                           std::vector<IpAddr> local_addresses,
                                                                           os::route::linux::ApiOptions options) {
    auto api = co_await os::route::linux::Api::new_(std::move(interface_name), std::move(options));
    if (!api)
        co_return std::unexpected(api.error());
    auto state = co_await with_api(std::make_unique<os::route::linux::Api>(std::move(*api)), std::move(keep),
                                   std::move(local_addresses));
    co_return state;
}

runtime::Task<std::expected<RouteTableState, Error>> RouteTableState::with_api(
    std::unique_ptr<os::route::RouteTableApi> api, std::vector<Entry> keep, std::vector<IpAddr> local_addresses) {
    auto initial = co_await api->load4();
    if (!initial)
        co_return std::unexpected(initial.error());
    EntrySet kept(keep.begin(), keep.end());
    std::unordered_set<IpAddr> local(local_addresses.begin(), local_addresses.end());
    co_return RouteTableState(std::move(api), std::move(*initial), std::move(kept), std::move(local));
}

bool RouteTableState::check_subnet(const IpAddr& destination, std::uint8_t prefix) const {
    if (!destination.is_v4())
        return false;
    const int shift = ((32 - static_cast<int>(prefix)) % 32 + 32) % 32;
    const std::uint32_t network = destination.to_v4().to_uint() >> shift;
    for (const IpAddr& local : local_addresses_) {
        if (local.is_v4() && (local.to_v4().to_uint() >> shift) == network)
            return true;
    }
    return false;
}

runtime::Task<std::expected<void, Error>> RouteTableState::update(std::span<const Entry> wanted_routes) {
    kLog.debug("updating route table");
    EntrySet wanted;
    EntrySet refused;
    for (const Entry& e : wanted_routes) {
        if (!e.destination.is_v4())
            continue;
        // A default route from another member would take, at rule 8060 ahead
        // of main, the host's own gateway, LAN, containers and the replies to
        // its uplink, and with a strict reverse-path filter the daemon's own
        // server: a member becomes the host's gateway only as its chosen exit
        // node (set_default), which brings the rules and marks that keep the
        // host's own routes first. Refused, it is not wanted either, so one
        // that an earlier version added goes.
        if (e.prefix == 0)
            refused.insert(e);
        else
            wanted.insert(e);
    }
    for (const Entry& e : refused) {
        if (!refused_routes_.contains(e))
            kLog.warnf("refusing route {}: a default route comes only with an exit node of the host's choice",
                       os::route::to_string(e));
    }
    refused_routes_ = std::move(refused);
    auto listed = co_await api_->load4();
    if (!listed)
        co_return std::unexpected(listed.error());
    // A route found at creation that is no longer listed is gone: nothing to
    // delete any more, and nothing that stands in the way of adding it again.
    std::erase_if(initial_routes_, [&](const Entry& e) { return !listed->contains(e); });
    EntrySet current = std::move(*listed);
    current.insert(initial_routes_.begin(), initial_routes_.end());

    bool default_deleted = false;
    for (const Entry& route : current) {
        if (wanted.contains(route) || kept_routes_.contains(route))
            continue;
        kLog.debugf("deleting route: {}", route.destination.to_string());
        // By its next hop too: beside a default route refused here, the exit
        // node's own (kept) may stand via another gateway.
        auto deleted = co_await api_->delete_(route.destination, route.prefix, route.next_hop);
        // Deleted or not, the kernel's listing speaks for it from now on.
        initial_routes_.erase(route);
        if (!deleted)
            kLog.warnf("Failed to delete route: {}", deleted.error().to_string());
        else if (is_default_destination(route) && route.prefix == 0)
            default_deleted = true;
    }
    if (default_deleted) {
        // The last default route of the table may have been a configured one
        // that outlived an exit node's: the rules for it go with it.
        auto unused = co_await api_->remove_exit_rules_unless_used();
        if (!unused)
            kLog.warnf("Failed to remove exit rules: {}", unused.error().to_string());
    }
    for (const Entry& route : wanted) {
        if (current.contains(route) || local_addresses_.contains(route.next_hop) ||
            local_addresses_.contains(route.destination) || check_subnet(route.destination, route.prefix))
            continue;
        kLog.infof("adding route: {} via {}", route.destination.to_string(), route.next_hop.to_string());
        auto added = co_await api_->add(route.destination, route.prefix, route.next_hop, route.metric);
        if (!added)
            kLog.warnf("Failed to add route: {}", added.error().to_string());
    }
    co_return std::expected<void, Error>{};
}

runtime::Task<std::expected<void, Error>> RouteTableState::set_default(std::optional<IpAddr> exit_node) {
    // Clearing needs no listing: a disconnect clears after its device is gone,
    // when nothing of the interface can be listed any more, and the rules
    // below must still go with the last default route.
    if (!exit_node) {
        auto deleted = co_await api_->delete_(unspecified_v4(), 0, std::nullopt);
        (void)deleted;
        // A default route that is no longer in use is no longer kept: a later
        // update removes it (no configuration can want one).
        std::erase_if(kept_routes_, [](const Entry& e) { return is_default_destination(e) && e.prefix == 0; });
        // The rules that keep the host's specific routes ahead of it go with
        // the last default route of the table (another network's may remain).
        auto unused = co_await api_->remove_exit_rules_unless_used();
        if (!unused)
            co_return std::unexpected(unused.error());
        co_return std::expected<void, Error>{};
    }
    auto listed = co_await api_->load4();
    if (!listed)
        co_return std::unexpected(listed.error());
    std::optional<Entry> present;
    for (const Entry& e : *listed) {
        if (is_default_destination(e)) {
            present = e;
            break;
        }
    }
    const Entry wanted{unspecified_v4(), 0, *exit_node, 0};
    if (present && present->next_hop == *exit_node) {
        // Already there (perhaps taken from the configuration by an earlier
        // version): keep it from now on.
        kept_routes_.insert(wanted);
        auto rules = co_await api_->add_exit_rules();
        if (!rules)
            co_return std::unexpected(rules.error());
        co_return std::expected<void, Error>{};
    }
    if (present) {
        kept_routes_.erase(*present);
        auto deleted = co_await api_->delete_(unspecified_v4(), 0, std::nullopt);
        if (!deleted)
            co_return std::unexpected(deleted.error());
    } else {
        kLog.info("add default route", logger::field("via", exit_node->to_string()));
    }
    kept_routes_.insert(wanted);
    auto added = co_await api_->add(unspecified_v4(), 0, *exit_node, 1);
    if (!added)
        co_return std::unexpected(added.error());
    // Only the default route changes: the host's own subnets, its LAN and the
    // table's specific routes are still reached as before (after the route,
    // so that a removal elsewhere that does not see it yet is undone).
    auto rules = co_await api_->add_exit_rules();
    if (!rules)
        co_return std::unexpected(rules.error());
    co_return std::expected<void, Error>{};
}

std::vector<Entry> keep_list(std::span<const tarnwick_core::config::IpNetwork> addresses) {
    std::vector<Entry> out;
    const IpAddr any = unspecified_v4();
    for (const auto& net : addresses) {
        if (!net.address.is_v4())
            continue;
        const std::uint32_t a = net.address.to_v4().to_uint();
        const std::uint32_t mask = mask_of(net.prefix);
        out.push_back({IpAddr(address_v4(a & mask)), net.prefix, any, 0});
        out.push_back({IpAddr(address_v4(a | ~mask)), 32, any, 0});
        out.push_back({net.address, 32, any, 0});
    }
    out.push_back({IpAddr(address_v4(0xE0000000u)), 4, any, 0});
    out.push_back({IpAddr(address_v4::broadcast()), 32, any, 0});
    return out;
}

}  // namespace tarnwick_desktop::route_table
