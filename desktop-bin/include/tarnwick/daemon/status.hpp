// The daemon's status records.
//
// The ones the client reads too (DaemonStatus and what it holds, the list of
// available networks) and the list of connected networks are declared once in
// tarnwick_records (records.hpp) and written there (writers.hpp), next to the
// client's readers; the daemon fills them from its core's records through the
// conversions below.
//
// DeviceStatus and the debug maps hold the core's relay and direct-link
// records and are written here, by the same rules: compact, keys in
// declaration order, every key always written (an absent value as null),
// device ids as 10 lowercase hex digits. Objects keyed by device id follow the
// hash tables' order.
//
//   DeviceStatus      {"id","orb","p2p"}
#pragma once

#include "tarnwick/daemon/settings.hpp"
#include "tarnwick_core/config/orb.hpp"
#include "tarnwick_core/path.hpp"
#include "tarnwick_core/topology.hpp"
#include "tarnwick_identity/id.hpp"
#include "tarnwick_protocol/net_id.hpp"
#include "tarnwick_records/records.hpp"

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

using Version = tarnwick_records::api::Version;
using tarnwick_records::api::ListAvailableResponse;
using tarnwick_records::api::ListResponse;
using tarnwick_records::daemon::ClientStatus;
using tarnwick_records::daemon::DaemonStatus;
using tarnwick_records::daemon::NetworkConfig;
using tarnwick_records::daemon::NetworkStatus;
using tarnwick_records::daemon::SuperLayerStatus;

struct DeviceStatus {
    DeviceID id;
    std::optional<DeviceOrbStatus> orb;
    std::optional<P2PInfo> p2p;
};

// The core's records in the shared form, and back (a user's override).
tarnwick_records::PathMeta record(const tarnwick_core::path::PathMeta& meta);
tarnwick_records::Path record(const tarnwick_core::path::Path& path);
tarnwick_records::daemon::Settings record(const Settings& settings);
tarnwick_core::path::PathMeta core(const tarnwick_records::PathMeta& meta);

// JSON values (for embedding in the API's envelope) ...
// The settings as DaemonStatus embeds them (the settings file indents the same).
nlohmann::ordered_json to_value(const Settings& v);
nlohmann::ordered_json to_value(const DeviceStatus& v);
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
