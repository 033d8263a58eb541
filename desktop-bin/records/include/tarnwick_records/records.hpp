#pragma once
// The records that pass between tarnwick-daemon and tarnwick-cli over the
// local API, declared once for both programs:
//   - the path, relay and direct-link records of the daemon's core
//     (Path, PathMeta, OrbGroupStatus, P2PInfo, ...);
//   - the daemon's status records (daemon::DaemonStatus and what it holds,
//     api::ListAvailableResponse, api::ListResponse), which the daemon fills
//     and writes and the client reads;
//   - the request records the client sends (api::LoginRequest, ...).
// Readers and writers are in readers.hpp and writers.hpp.

#include <array>
#include <cstdint>
#include <string_view>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick_identity/id.hpp"
#include "tarnwick_protocol/net_id.hpp"

namespace tarnwick_records {

using NetId = tarnwick_protocol::NetId;
using DeviceID = tarnwick_identity::id::DeviceID;

// Off, NAT or layer-3 router; in JSON the bare number 0, 1 or 2.
enum class SuperLayerMode : std::uint8_t { Off = 0, Nat = 1, L3Router = 2 };

// An IPv4 or IPv6 socket address (IPv6 with an optional numeric scope).
struct SocketAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
    std::uint32_t scope = 0;
    std::uint16_t port = 0;

    // "192.0.2.1:7000", "[2001:db8::1]:7000", "[fe80::1%2]:7000"; anything else fails.
    static std::optional<SocketAddr> parse(std::string_view text);
    std::string to_string() const;
    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// The kind of the path towards one peer.
struct PathMeta {
    enum class Kind : std::uint8_t { Orb, MultiOrb, Direct, Auto };
    Kind kind = Kind::Auto;
    std::uint32_t first = 0;   // Orb: the relay group; MultiOrb: the relay group
    std::uint32_t second = 0;  // MultiOrb: the relay

    static PathMeta orb(std::uint32_t group) { return {Kind::Orb, group, 0}; }
    static PathMeta multi_orb(std::uint32_t group, std::uint32_t relay) { return {Kind::MultiOrb, group, relay}; }
    static PathMeta direct() { return {Kind::Direct, 0, 0}; }
    static PathMeta auto_() { return {Kind::Auto, 0, 0}; }
    friend bool operator==(const PathMeta&, const PathMeta&) = default;
};

struct Path {
    DeviceID target;
    PathMeta meta;
    std::optional<SocketAddr> endpoint;
    friend bool operator==(const Path&, const Path&) = default;
};

struct OrbStatus {
    std::uint32_t id = 0;
    std::uint32_t latency = 0;
    bool connected = false;
    friend bool operator==(const OrbStatus&, const OrbStatus&) = default;
};

struct OrbGroupStatus {
    std::uint32_t id = 0;
    std::vector<OrbStatus> status;
    std::uint32_t latency = 0;
    friend bool operator==(const OrbGroupStatus&, const OrbGroupStatus&) = default;
};

enum class PairState : std::uint8_t { Waiting, Succeed, Failed, InProgress, Frozen };

struct CandidateStatus {
    SocketAddr address;
    bool connected = false;
    std::uint32_t latency = 0;
    PairState state = PairState::Waiting;
    friend bool operator==(const CandidateStatus&, const CandidateStatus&) = default;
};

struct P2PInfo {
    std::uint8_t state = 0;  // the agent's state as the daemon gives it (1, 2, 3)
    std::uint32_t latency = 0;
    std::vector<CandidateStatus> candidates;
    std::optional<SocketAddr> endpoint;
    friend bool operator==(const P2PInfo&, const P2PInfo&) = default;
};

namespace daemon {

struct ClientStatus {
    DeviceID id;
    friend bool operator==(const ClientStatus&, const ClientStatus&) = default;
};

struct NetworkStatus {
    NetId id;
    std::vector<std::string> address;
    std::map<DeviceID, Path> paths;
    std::map<DeviceID, PathMeta> override_paths;
    friend bool operator==(const NetworkStatus&, const NetworkStatus&) = default;
};

struct SuperLayerStatus {
    SuperLayerMode mode = SuperLayerMode::Off;
    std::vector<std::string> routes;
    friend bool operator==(const SuperLayerStatus&, const SuperLayerStatus&) = default;
};

struct Settings {
    bool exit_node = false;
    SuperLayerMode super_layer = SuperLayerMode::Off;
    std::vector<std::string> adv_routes;
    bool auto_connect = false;
    std::vector<NetId> networks;
    friend bool operator==(const Settings&, const Settings&) = default;
};

struct NetworkConfig {
    NetId id;
    friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

}  // namespace daemon

namespace api {

struct Version {
    std::string version;
    std::string commit;
    std::string build_date;

    // This build's texts (version.hpp).
    static Version current();
    friend bool operator==(const Version&, const Version&) = default;
};

}  // namespace api

namespace daemon {

struct DaemonStatus {
    bool login = false;
    api::Version version;
    std::optional<ClientStatus> client;
    std::vector<NetworkStatus> networks;
    std::optional<SuperLayerStatus> super_layer;
    std::optional<DeviceID> exit_node;
    std::optional<Settings> settings;
    friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
};

}  // namespace daemon

namespace api {

struct ListAvailableResponse {
    std::vector<daemon::NetworkConfig> networks;
    friend bool operator==(const ListAvailableResponse&, const ListAvailableResponse&) = default;
};

// The connected networks (GET "/list-network"); the client does not read it.
struct ListResponse {
    std::vector<daemon::NetworkStatus> networks;
};

// Request records, fields in declaration order (also the order written).
struct LoginRequest {
    std::optional<std::string> url;
    std::string token;
    bool force = false;
};
struct ConnectRequest {
    NetId network;
};
struct SetExitNode {
    std::optional<NetId> network;
    std::optional<DeviceID> exit_node;
};
struct SetOverridePaths {
    NetId network;
    std::map<DeviceID, PathMeta> paths;
};
struct SetCapabilities {
    std::optional<bool> exit_node;
    std::optional<SuperLayerMode> super_layer;
};
struct SetSuperLayerRoutes {
    std::vector<std::string> routes;
};
struct SetRoutePermission {
    std::optional<bool> permission;
    std::optional<NetId> network_id;
};
struct SetAutoConnect {
    bool auto_connect = false;
};
// The path records of GET "/status/{id}" and PATCH "/debug/p2p/{id}".
struct DeviceStatusRequest {
    DeviceID id;
};
struct DebugRestartP2P {
    DeviceID id;
};

}  // namespace api

}  // namespace tarnwick_records
