/*
 * Brings up the overlay's TAP interface and connects it to the packet pipeline, the host's routes
 * and the network's events. Builder::build sets up the device, MTU and metrics first, then starts
 * the pipeline, adds the addresses and, if asked, creates the route table. Once the pipeline runs,
 * a failure has to stop the network and wait for the pipeline before returning. The finished
 * object passes route requests to its route follower, and shutdown is stop followed by
 * wait_stopped.
 */
#include <chrono>

#include "logger/logger.hpp"
#include "os/gather.hpp"
#include "runtime/time.hpp"
#include "tarnwick_desktop/network.hpp"
#include "tarnwick_desktop/network/listener.hpp"
#include "unitap/builder.hpp"
#include "../desktop_log.hpp"

namespace tarnwick_desktop::network {

namespace {

// How long a failed bring-up waits for the packet pipeline it started to end.
constexpr runtime::Duration kPipelineEndLimit = std::chrono::seconds(10);
constexpr runtime::Duration kPipelinePoll = std::chrono::milliseconds(5);

}  // namespace

// The body only logs. It neither calls stop() nor waits, so an owner that needs the pipeline ended
// must await wait_stopped first.
DesktopNetwork::~DesktopNetwork() {
    kLog.info("network drop");
}

std::expected<void, error::Error> DesktopNetwork::sync_address() const {
    for (const IpNetwork& address : parts_.addresses) {
        kLog.debugf("adding address {}", tarnwick_core::config::to_string(address));
        if (!address.address.is_v4())
            continue;  // the overlay interface carries IPv4 only
        // The first failure ends the loop; addresses added before it are not taken back here.
        if (auto added = parts_.tap_control.add_ipv4(address.address.to_v4().to_bytes(), address.prefix); !added)
            return std::unexpected(error::Error::tap(added.error()));
    }
    return {};
}

runtime::Task<void> DesktopNetwork::route_task() const {
    return RouteFollower::route_task(route_follower(), parts_.network.config_watch());
}

runtime::Task<bool> DesktopNetwork::get_route_permission() const {
    co_return co_await route_follower().get_route_permission();
}

runtime::Task<std::expected<void, error::Error>> DesktopNetwork::set_default(
    std::optional<os::route::IpAddr> exit_node) const {
    auto set = co_await route_follower().set_default(exit_node);
    // Only the text of the route error survives, so callers cannot tell route failures apart by
    // kind.
    if (!set)
        co_return std::expected<void, error::Error>(std::unexpected(error::Error::other(set.error().to_string())));
    co_return std::expected<void, error::Error>{};
}

// The overlay's own addresses come first, then those of the host's interfaces. Duplicates stay in:
// build calls this after sync_address, so an overlay address may also be reported by its
// interface.
std::vector<os::route::IpAddr> local_addresses(const std::vector<IpNetwork>& own) {
    std::vector<os::route::IpAddr> out;
    for (const IpNetwork& address : own)
        out.push_back(address.address);
    for (const os::gather::InterfaceAddresses& interface : os::gather::get_local_address())
        out.insert(out.end(), interface.addresses.begin(), interface.addresses.end());
    return out;
}

void DesktopNetwork::stop() const {
    parts_.network.stop();
}

runtime::Task<bool> DesktopNetwork::wait_stopped(runtime::Duration limit) const {
    if (!pipeline_)
        co_return true;
    // finish(0) only looks: the threads end on their own once the network stopped,
    // and a runtime thread must not block while the pipeline's tasks need one.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pipeline_->finish(std::chrono::milliseconds(0)))
            co_return true;
        // Tested after the look, so even a zero limit gets one. The wait can overrun by about one
        // poll: with a limit of 12 ms the looks fall near 0, 5, 10 and 15 ms, and the last one
        // gives up.
        if (std::chrono::steady_clock::now() >= until)
            co_return false;
        co_await runtime::sleep(kPipelinePoll);
    }
}

std::expected<std::pair<unitap::IO, unitap::TapControl>, error::Error> setup_tap(NetId id, Mac mac) {
    auto device = unitap::builder::Builder(id.to_string(), mac).build();
    if (!device)
        return std::unexpected(error::Error::tap(device.error()));
    return std::move(*device);
}

// The coroutine reads the builder's members after suspending, so the builder must outlive the
// task.
runtime::Task<std::expected<std::shared_ptr<DesktopNetwork>, error::Error>> Builder::build() const {
    using Result = std::expected<std::shared_ptr<DesktopNetwork>, error::Error>;
    if (pause_ > runtime::Duration::zero())
        co_await runtime::sleep(pause_);

    auto device = setup_tap(id_, mac_);
    if (!device)
        co_return Result(std::unexpected(std::move(device.error())));
    kLog.debug("tap device setup done");
    auto& [io, control] = *device;
    // Has to come before control is moved into the parts below.
    if (mtu_) {
        kLog.debugf("set mtu to {}", *mtu_);
        if (auto set = control.set_mtu(*mtu_); !set)
            co_return Result(std::unexpected(error::Error::tap(set.error())));
    }

    // Up to here nothing runs on the device, so a failure can simply return.
    auto metrics = Metrics::for_network(id_);
    if (!metrics)
        co_return Result(std::unexpected(error::Error::prometheus(metrics.error())));

    auto desktop = std::make_shared<DesktopNetwork>(DesktopNetwork::Parts{
        network_, id_, io, std::move(control), *metrics, addresses_,
        permissions_ ? permissions_ : std::make_shared<RoutePermissions>(), nullptr});
    auto pipeline = linux::spawn_io(io, network_, *metrics);
    if (!pipeline)
        co_return Result(std::unexpected(error::Error::other(pipeline.error().to_string())));
    // Stored before the next steps, because wait_stopped reports true at once when there is no
    // pipeline.
    desktop->pipeline_ = std::move(*pipeline);

    // From here on failures are recorded instead of returned, so that they all pass through the
    // shutdown below.
    std::optional<error::Error> failed;
    if (auto synced = desktop->sync_address(); !synced)
        failed = std::move(synced.error());
    if (!failed && host_routing_) {
        auto state = co_await route_table::RouteTableState::new_(
            id_.to_string(), route_table::keep_list(addresses_), local_addresses(addresses_));
        if (state)
            desktop->parts_.route_table = std::make_shared<LockedRouteTable>(std::move(*state));
        else
            failed = error::Error::other(state.error().to_string());
    }
    if (failed) {
        // The pipeline runs already: stop the network under it and let its
        // threads end before the device is released.
        desktop->stop();
        // A timeout is only logged; the caller gets the original error either way.
        if (!co_await desktop->wait_stopped(kPipelineEndLimit))
            kLog.warn("packet pipeline still running after a failed bring-up");
        co_return Result(std::unexpected(std::move(*failed)));
    }

    // Subscribed last, so a failed bring-up leaves no listener behind, and the pipeline whose
    // reader_turn it takes exists.
    network_.subscribe(std::make_shared<Listener>(io, *metrics, desktop->pipeline_->reader_turn()));
    co_return Result(std::move(desktop));
}

}  // namespace tarnwick_desktop::network
