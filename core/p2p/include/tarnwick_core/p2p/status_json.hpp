#pragma once
// The JSON form of a check pair's status, as the status views serve it inside
// a peer's P2P info: one compact object, members in this order,
//   {"address":"10.0.0.5:41641","connected":true,"latency":12,"state":"Succeed"}
// "address" in the usual text form (IPv6 in square brackets before the port),
// "latency" 4294967295 until measured, "state" the pair state's name.

#include <nlohmann/json.hpp>

#include "tarnwick_core/p2p/agent_state.hpp"

namespace tarnwick_core::p2p {

void to_json(nlohmann::ordered_json& j, const CandidateStatus& status);

}  // namespace tarnwick_core::p2p
