#pragma once
// App (tarnwick_desktop::app): the host side of one login. It owns the overlay
// UDP socket, the overlay core built on it and the map of the networks that are
// up on this host; the daemon makes one per login and decides when networks come
// and go.
//
//   with_config      TARNWICK_PORT (unset or not a number 0..65535, an optional
//                    leading "+" allowed: any port), one UDP socket on 0.0.0.0
//                    with the overlay's buffer sizes and mark, INFO "started on
//                    {}", the core and its receive loop (the App's task).
//   create_network   enters the network's subnets in the P2P manager's
//                    overlay subnets (no candidate inside them; taken out
//                    again if the bring-up fails), joins the network in the
//                    core, then brings up its
//                    DesktopNetwork (network.hpp, with its route table state)
//                    and enters it in the map; the caller then spawns its
//                    route follower (route_task). An
//                    entry already up under the id is stopped, and its packet
//                    threads have ended, before the new one is made. A failed
//                    bring-up logs ERROR "create tap device failed", stops the
//                    joined network and leaves the id in neither the core's
//                    table nor the map, with nothing of it running.
//   remove_network   takes the id out of the map (stopping that entry), out
//                    of the core's table and out of the overlay subnets; an
//                    id that is not up is no error.
//   stop             DEBUG "desktop layer shutdown", aborts the App's tasks and
//                    stops the core's topology (with it the core's own tasks).
//                    Networks still in the map stay there: the daemon stops
//                    them first.
//
// The map is an immutable value read without locks (networks()); a change is
// made on a copy and swapped in only if the map is still the one copied,
// otherwise made again on the newer map, so concurrent changes never lose each
// other. (Not a per-packet read: a replaced map must go at once with its
// networks, which a per-thread snapshot cache would keep alive.)

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/task.hpp"
#include "tarnwick_core/config/ip.hpp"
#include "tarnwick_core/config/provider.hpp"
#include "tarnwick_core/tarnwick.hpp"
#include "tarnwick_core/transport/udp.hpp"
#include "tarnwick_desktop/error.hpp"
#include "tarnwick_desktop/network.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_protocol/net_id.hpp"

namespace tarnwick_desktop::app {

using network::DesktopNetwork;
using tarnwick_core::config::IpNetwork;
using tarnwick_protocol::NetId;

using NetworkMap = std::map<NetId, std::shared_ptr<DesktopNetwork>>;

// What tests and test programs change; the defaults are the production values.
struct Options {
    // The pause of every bring-up before its TAP device is created.
    runtime::Duration build_pause = network::kBuildPause;
    // The socket's port; none: from TARNWICK_PORT.
    std::optional<std::uint16_t> port;
    tarnwick_core::UdpTransport::Options transport;
    // Where the overlay socket's events are handled and the core's receive
    // loop runs (a runtime's lane_executor(), whose single thread takes a
    // datagram straight from its wait); none: the App's executor.
    std::optional<runtime::Executor> receive_executor;
    // The core's options, made once the socket is bound (test doubles of the
    // relay links share it); none: the defaults.
    std::function<tarnwick_core::tarnwick::CoreOptions(const std::shared_ptr<tarnwick_core::transport::DatagramSocket>&)>
        core_options;
};

class App {
public:
    // Builds the App on `executor` (see the top of this file). IOError when the
    // socket cannot be bound or its address read; nothing is left open then.
    [[nodiscard]] static runtime::Task<std::expected<std::shared_ptr<App>, error::Error>> with_config(
        runtime::Executor executor, std::shared_ptr<const tarnwick_identity::Identity> identity,
        std::shared_ptr<tarnwick_core::config::Configr> configr, Options options = {});

    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Brings a network up (see the top of this file). Two calls for one id must
    // not overlap (the daemon runs one connect per network at a time).
    // `permissions`: the login's route permissions, which the network's route
    // follower reads (none: everything permitted).
    [[nodiscard]] runtime::Task<std::expected<std::shared_ptr<DesktopNetwork>, error::Error>> create_network(
        NetId id, std::vector<IpNetwork> addresses,
        std::shared_ptr<network::RoutePermissions> permissions = nullptr) const;
    void remove_network(NetId id) const;
    void stop() const;

    // The networks that are up: a snapshot, never changed after it was taken.
    std::shared_ptr<const NetworkMap> networks() const { return networks_->load(); }
    const tarnwick_core::tarnwick::Tarnwick& core() const { return core_; }
    const tarnwick_core::UdpTransport& transport() const { return transport_; }
    const std::optional<tarnwick_identity::PublicIdentity>& identity() const { return identity_; }
    // The tasks the App started (the core's receive loop).
    const std::vector<runtime::TaskHandle>& tasks() const { return tasks_; }

private:
    App(tarnwick_core::UdpTransport transport, tarnwick_core::tarnwick::Tarnwick core,
        std::optional<tarnwick_identity::PublicIdentity> identity, std::vector<runtime::TaskHandle> tasks,
        runtime::Duration build_pause);

    // Read-copy-update of the map; gives the entry that left it, if any.
    std::shared_ptr<DesktopNetwork> update(NetId id, std::shared_ptr<DesktopNetwork> entry) const;

    tarnwick_core::UdpTransport transport_;
    tarnwick_core::tarnwick::Tarnwick core_;
    std::optional<tarnwick_identity::PublicIdentity> identity_;
    std::vector<runtime::TaskHandle> tasks_;
    runtime::Duration build_pause_;
    std::unique_ptr<std::atomic<std::shared_ptr<const NetworkMap>>> networks_;
};

}  // namespace tarnwick_desktop::app
