#pragma once
// DesktopNetwork (tarnwick_desktop::network): one joined overlay network on this
// host: the core's Network with its TAP device (named by the network id, the
// core's MAC for the network, MTU 1350), the device's addresses, the traffic
// counters and the packet pipeline in both directions (network/linux.hpp out of
// the device, network/listener.hpp into it).
//
// network::Builder brings one up (asynchronous):
//   pause (5 s unless set) -> setup_tap -> MTU -> counters -> packet pipeline
//   -> IPv4 addresses (IPv6 ones are logged and skipped) -> route table state
//   (host routing: the four policy rules, the keep list and the host's
//   addresses) -> listener installed.
// Frames that peers send before the listener is installed go to the network's
// previous listener. A failing step returns its error with nothing of the
// bring-up left running: the device is released and, when the pipeline had
// started, the network is stopped and its threads and tasks have ended. The
// route table state comes last of the steps that can fail, so that no other
// failure leaves policy rules behind that this bring-up put in.
//
// After a successful bring-up the owner spawns the route follower (route_task)
// and aborts it when it stops the network; the follower keeps table 95 in step
// with the network's configured routes while the login's route permissions
// allow them.
//
// stop() stops the core's network (its listener drops frames, its tasks are
// aborted, its stopped flag ends the pipeline); wait_stopped() waits until the
// pipeline's threads and tasks are gone. The TAP device disappears once the
// last holder of the DesktopNetwork lets go, which logs "network drop".

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/config/ip.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_desktop/error.hpp"
#include "tarnwick_desktop/network/linux.hpp"
#include "tarnwick_desktop/network/metrics.hpp"
#include "tarnwick_desktop/network/routes.hpp"
#include "tarnwick_protocol/net_id.hpp"
#include "unitap/io.hpp"
#include "unitap/tap_control.hpp"

namespace tarnwick_desktop::network {

using tarnwick_core::config::IpNetwork;
using tarnwick_core::network::Network;
using tarnwick_protocol::NetId;
using Mac = std::array<std::uint8_t, 6>;

inline constexpr std::uint16_t kMtu = 1350;
// The fixed pause before a network's TAP device is created.
inline constexpr runtime::Duration kBuildPause = std::chrono::seconds(5);

class DesktopNetwork {
public:
    struct Parts {
        Network network;
        NetId id;
        unitap::IO io;
        unitap::TapControl tap_control;
        std::shared_ptr<Metrics> metrics;
        std::vector<IpNetwork> addresses;
        // The login's route permissions (never null after a build).
        std::shared_ptr<RoutePermissions> permissions;
        // None without host routing.
        std::shared_ptr<LockedRouteTable> route_table;
    };

    explicit DesktopNetwork(Parts parts) : parts_(std::move(parts)) {}
    DesktopNetwork(const DesktopNetwork&) = delete;
    DesktopNetwork& operator=(const DesktopNetwork&) = delete;
    // Logs INFO "network drop".
    ~DesktopNetwork();

    const Network& network() const { return parts_.network; }
    NetId id() const { return parts_.id; }
    const unitap::IO& io() const { return parts_.io; }
    const unitap::TapControl& tap_control() const { return parts_.tap_control; }
    const std::shared_ptr<Metrics>& metrics() const { return parts_.metrics; }
    const std::vector<IpNetwork>& addresses() const { return parts_.addresses; }
    const std::shared_ptr<LockedRouteTable>& route_table() const { return parts_.route_table; }
    const std::shared_ptr<RoutePermissions>& permissions() const { return parts_.permissions; }
    RouteFollower route_follower() const { return RouteFollower(parts_.id, parts_.route_table, parts_.permissions); }

    // The route follower's task body over the network's configuration watch;
    // ends when the watch closes (the network's tasks end).
    [[nodiscard]] runtime::Task<void> route_task() const;
    // The network's entry in the per-network route permissions, else the default.
    [[nodiscard]] runtime::Task<bool> get_route_permission() const;
    // The overlay default route through an exit node, or none (route_table.hpp);
    // route failures are Other.
    [[nodiscard]] runtime::Task<std::expected<void, error::Error>> set_default(
        std::optional<os::route::IpAddr> exit_node) const;

    // Assigns the IPv4 addresses to the TAP device in list order, each logged
    // DEBUG "adding address {}"; IPv6 addresses are logged and skipped. The first
    // failure ends it (TapError); the addresses before it stay.
    [[nodiscard]] std::expected<void, error::Error> sync_address() const;

    // Network::stop: no more frames reach the device, the network's tasks end and
    // the packet pipeline ends after it. Idempotent.
    void stop() const;
    // Waits up to `limit` until the packet pipeline's threads and tasks have
    // ended (at once when it never started); false when they are still running.
    // Only meaningful after stop().
    [[nodiscard]] runtime::Task<bool> wait_stopped(runtime::Duration limit) const;

private:
    friend class Builder;
    Parts parts_;
    std::optional<linux::Pipeline> pipeline_;
};

// Makes the TAP device named after the network id (8 lowercase hex digits)
// with the given MAC; TapError when the driver refuses.
[[nodiscard]] std::expected<std::pair<unitap::IO, unitap::TapControl>, error::Error> setup_tap(NetId id, Mac mac);

class Builder {
public:
    Builder(NetId id, Mac mac, Network network) : id_(id), mac_(mac), network_(std::move(network)) {}

    // The network's addresses, replacing earlier ones (none: no address).
    Builder& ip(std::vector<IpNetwork> addresses) {
        addresses_ = std::move(addresses);
        return *this;
    }
    Builder& mtu(std::uint16_t mtu) {
        mtu_ = mtu;
        return *this;
    }
    // The pause before the device is created (kBuildPause unless set; tests
    // other than the one that checks it use 0).
    Builder& pause(runtime::Duration pause) {
        pause_ = pause;
        return *this;
    }
    // Whether the network gets a route table state (on unless set).
    Builder& host_routing(bool on) {
        host_routing_ = on;
        return *this;
    }
    // The login's route permissions (none: a fresh set, everything permitted).
    Builder& permissions(std::shared_ptr<RoutePermissions> permissions) {
        permissions_ = std::move(permissions);
        return *this;
    }

    // The bring-up (see the top of this file).
    [[nodiscard]] runtime::Task<std::expected<std::shared_ptr<DesktopNetwork>, error::Error>> build() const;

private:
    NetId id_;
    Mac mac_;
    Network network_;
    std::vector<IpNetwork> addresses_;
    std::optional<std::uint16_t> mtu_;
    runtime::Duration pause_ = kBuildPause;
    bool host_routing_ = true;
    std::shared_ptr<RoutePermissions> permissions_;
};

// The local addresses a network's route table state keeps clear of overlay
// routes: the network's own addresses, then the IPv4 addresses of every
// interface of the host.
std::vector<os::route::IpAddr> local_addresses(const std::vector<IpNetwork>& own);

}  // namespace tarnwick_desktop::network
