// The daemon's status records: plain values built fresh by the status views
// (nothing in them refers back to the daemon's state), and their JSON.
//
// JSON is compact, keys in declaration order, every key always written (an
// absent value as null). Device ids are 10 lowercase hex digits, network ids
// 8. Objects keyed by device id follow the hash tables' order.
//
//   DaemonStatus      {"login","version","client","networks","super_layer","exit_node","settings"}
//   Version           {"version","commit","build_date"}
//   ClientStatus      {"id"}
//   NetworkStatus     {"id","address","paths","override_paths"}
//   DeviceStatus      {"id","orb","p2p"}
//   SuperLayerStatus  {"mode","routes"}
//   NetworkConfig     {"id"}
//   ListResponse      {"networks"}
//   ListAvailableResponse {"networks"}
#pragma once

#include "tarnwick/daemon/settings.hpp"
#include "tarnwick_core/config/orb.hpp"
#include "tarnwick_core/path.hpp"
#include "tarnwick_core/topology.hpp"
#include "tarnwick_identity/id.hpp"
#include "tarnwick_protocol/net_id.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwick::daemon {

using tarnwick_identity::id::DeviceID;
using tarnwick_protocol::NetId;
using P2PInfo = tarnwick_core::topology::P2PInfo;
using OrbGroupStatus = tarnwick_core::config::orb::OrbGroupStatus;
using DeviceOrbStatus = tarnwick_core::config::orb::DeviceOrbStatus;
using P2PStatusMap = std::unordered_map<DeviceID, P2PInfo>;

// The build's identity (api::Version).
struct Version {
    std::string version;
    std::string commit;
    std::string build_date;

    // This build's texts.
    static Version current();
};

struct ClientStatus {
    DeviceID id;
};

struct NetworkStatus {
    NetId id;
    std::vector<std::string> address;  // "10.2.0.7/16"
    std::unordered_map<DeviceID, tarnwick_core::path::Path> paths;
    std::unordered_map<DeviceID, tarnwick_core::path::PathMeta> override_paths;
};

struct SuperLayerStatus {
    SuperLayerMode mode = SuperLayerMode::Off;
    std::vector<std::string> routes;
};

struct DaemonStatus {
    bool login = false;
    Version version;
    std::optional<ClientStatus> client;
    std::vector<NetworkStatus> networks;
    std::optional<SuperLayerStatus> super_layer;
    std::optional<DeviceID> exit_node;
    std::optional<Settings> settings;
};

struct DeviceStatus {
    DeviceID id;
    std::optional<DeviceOrbStatus> orb;
    std::optional<P2PInfo> p2p;
};

// One network the user may join (daemon::NetworkConfig).
struct NetworkConfig {
    NetId id;
};

struct ListResponse {
    std::vector<NetworkStatus> networks;
};

struct ListAvailableResponse {
    std::vector<NetworkConfig> networks;
};

// JSON values (for embedding in the API's envelope) ...
nlohmann::ordered_json to_value(const Version& v);
nlohmann::ordered_json to_value(const ClientStatus& v);
nlohmann::ordered_json to_value(const NetworkStatus& v);
nlohmann::ordered_json to_value(const SuperLayerStatus& v);
nlohmann::ordered_json to_value(const Settings& v);
nlohmann::ordered_json to_value(const DaemonStatus& v);
nlohmann::ordered_json to_value(const DeviceStatus& v);
nlohmann::ordered_json to_value(const NetworkConfig& v);
nlohmann::ordered_json to_value(const ListResponse& v);
nlohmann::ordered_json to_value(const ListAvailableResponse& v);
// The P2P status map: device id -> P2PInfo.
nlohmann::ordered_json to_value(const P2PStatusMap& v);
// The own relay status: an array of OrbGroupStatus.
nlohmann::ordered_json to_value(const std::vector<OrbGroupStatus>& v);

// ... and their compact text.
template <class T>
std::string to_json(const T& v) {
    return to_value(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarnwick::daemon
