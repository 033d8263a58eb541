#pragma once
// The interfaces through which the core asks for its configuration and reports its
// own state. The control-plane client implements them; the core holds one shared
// Configr per login and asks it for the three providers, each owned by its caller.
//
// Every operation is asynchronous (a runtime::Task driven on the core's runtime).
// A "stream" is a runtime::Receiver: items arrive as the provider produces them,
// and recv() gives nullopt once the provider has ended the stream. Dropping a
// config() stream ends the interest in that network.

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/config/client.hpp"
#include "tarnwick_core/config/error.hpp"
#include "tarnwick_core/config/network.hpp"
#include "tarnwick_core/config/orb.hpp"
#include "tarnwick_protocol/net_id.hpp"

namespace tarnwick_core::config {

template <class T>
using Result = std::expected<T, ConfigError>;

// Stream item types.
using NetworksItem = Result<std::vector<tarnwick_protocol::NetId>>;
using NetworkConfigItem = Result<network::NetworkConfig>;
using OwnOrbStatus = std::vector<orb::OrbGroupStatus>;  // the device's own relay status list
using ClientOrbStatusItem = Result<std::vector<client::ClientOrbStatus>>;
struct OrbDirectory {
    std::vector<orb::OrbGroupConfig> groups;
    std::vector<orb::OrbLatency> latencies;

    friend bool operator==(const OrbDirectory&, const OrbDirectory&) = default;
};
using OrbDirectoryItem = Result<OrbDirectory>;

class NetworkConfigProvider {
public:
    virtual ~NetworkConfigProvider() = default;

    // The ids of the networks this device belongs to, or errors; new items come periodically.
    virtual runtime::Task<runtime::Receiver<NetworksItem>> networks() = 0;
    // The network's current configuration, again whenever it changes.
    virtual runtime::Task<runtime::Receiver<NetworkConfigItem>> config(tarnwick_protocol::NetId id) = 0;
    [[nodiscard]] virtual runtime::Task<Result<network::NetworkConfig>> get_network(tarnwick_protocol::NetId id) = 0;
    [[nodiscard]] virtual runtime::Task<Result<std::vector<network::PeerInfo>>> get_peers(
        tarnwick_protocol::NetId id) = 0;
};

class ClientConfigProvider {
public:
    virtual ~ClientConfigProvider() = default;

    // Uploads the device's endpoints; gives the server's view of each.
    [[nodiscard]] virtual runtime::Task<Result<std::vector<client::EndpointStatus>>> update_endpoints(
        std::vector<client::Candidate> endpoints) = 0;
    // Publishes the device's raw X25519 public key (the core passes 0 as the number).
    [[nodiscard]] virtual runtime::Task<Result<void>> rotate_encryption_key(std::vector<std::uint8_t> key,
                                                                            std::uint32_t number) = 0;
    [[nodiscard]] virtual runtime::Task<Result<void>> update_capabilities(client::ClientCapabilities capabilities) = 0;
    // Feeds the device's own status lists from `outgoing` to the server and gives the
    // stream of other devices' reports.
    virtual runtime::Task<runtime::Receiver<ClientOrbStatusItem>> orb_status(
        runtime::Receiver<OwnOrbStatus> outgoing) = 0;
};

class OrbConfigProvider {
public:
    virtual ~OrbConfigProvider() = default;

    // The relay directory, again periodically.
    virtual runtime::Task<runtime::Receiver<OrbDirectoryItem>> orbs() = 0;
};

// The control-plane client as the core sees it; one shared object per login.
class Configr {
public:
    virtual ~Configr() = default;

    virtual runtime::Task<std::unique_ptr<NetworkConfigProvider>> network() = 0;
    virtual runtime::Task<std::unique_ptr<ClientConfigProvider>> client() = 0;
    virtual runtime::Task<std::unique_ptr<OrbConfigProvider>> orb() = 0;
};

}  // namespace tarnwick_core::config
