#pragma once
// Compact JSON of the request records the client sends: every field in
// declaration order, an absent option as null, ids as lowercase hex strings,
// the super-layer mode as its digit. Text that is not valid UTF-8 is written
// with U+FFFD in place of the bad bytes (the client refuses such arguments
// before they get here).

#include <string>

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

}  // namespace tarnwick_records::write
