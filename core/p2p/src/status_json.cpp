/*
 * Writes one candidate's status as a JSON object whose keys keep the order of assignment, with
 * address and state as text.
 */
#include "tarnwick_core/p2p/status_json.hpp"

#include <string>

namespace tarnwick_core::p2p {

void to_json(nlohmann::ordered_json& j, const CandidateStatus& status) {
    j = nlohmann::ordered_json::object();
    j["address"] = config::to_string(status.address);
    j["connected"] = status.connected;
    j["latency"] = status.latency;
    j["state"] = std::string(candidate::to_string(status.state));
}

}  // namespace tarnwick_core::p2p
