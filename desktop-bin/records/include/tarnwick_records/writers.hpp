#pragma once
// Compact JSON of the request records the client sends and of the status
// records the daemon answers with: every field in declaration order, an
// absent option as null, ids as lowercase hex strings, the super-layer mode as
// its digit. Text that is not valid UTF-8 is written with U+FFFD in place of
// the bad bytes (the client refuses such arguments before they get here).

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tarnwick_records/records.hpp"

namespace tarnwick_records::write {

std::string json(const api::LoginRequest& r);
std::string json(const api::ConnectRequest& r);
std::string json(const api::SetExitNode& r);
std::string json(const api::SetOverridePaths& r);
std::string json(const api::SetCapabilities& r);
std::string json(const api::SetSuperLayerRoutes& r);
std::string json(const api::SetRoutePermission& r);

// The PathMeta form: "Direct", "Auto", {"Orb":n}, {"MultiOrb":[n,m]}.
std::string json(const PathMeta& m);

// The daemon's status records, by the same rules (a Path's endpoint as its
// socket-address text or null, objects keyed by device id in id order).
// value() gives the JSON value, to embed or to indent (its dump with the
// strict error handler throws on text that is not UTF-8); json() the compact
// text with U+FFFD as above.
nlohmann::ordered_json value(const daemon::Settings& s);
nlohmann::ordered_json value(const daemon::DaemonStatus& s);
std::string json(const daemon::DaemonStatus& s);
std::string json(const api::ListAvailableResponse& r);
std::string json(const api::ListResponse& r);

}  // namespace tarnwick_records::write
