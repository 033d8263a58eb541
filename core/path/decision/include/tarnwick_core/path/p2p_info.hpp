#pragma once
// P2PInfo: one peer's direct-link status, as the local API shows it.
//
//   state       the agent's AgentState as its number (1 Failed, 2 Connected, 3 Running)
//   latency     of the selected pair, ms; 4294967295 when unknown
//   candidates  the agent's check pairs, one status record each
//   endpoint    the selected remote address, if any
//
// JSON (compact, keys in this order):
//   {"state":2,"latency":12,"candidates":[...],"endpoint":"10.0.0.5:41641"}
// with "endpoint" null when there is none and each candidate written by its
// own to_json(nlohmann::ordered_json&, const CandidateStatus&).
//
// The record is parameterised by the check-pair status record, which belongs
// to the P2P manager: use P2PInfoOf<p2p::CandidateStatus> once it exists.

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick_core/config/ip.hpp"
#include "tarnwick_core/config/orb.hpp"

namespace tarnwick_core::path {

template <class CandidateStatus>
struct P2PInfoOf {
    std::uint8_t state = 0;
    std::uint32_t latency = config::orb::kUnknownLatency;
    std::vector<CandidateStatus> candidates;
    std::optional<config::SocketAddr> endpoint;

    friend bool operator==(const P2PInfoOf&, const P2PInfoOf&) = default;
};

template <class CandidateStatus>
void to_json(nlohmann::ordered_json& j, const P2PInfoOf<CandidateStatus>& info) {
    auto candidates = nlohmann::ordered_json::array();
    for (const auto& c : info.candidates)
        candidates.push_back(nlohmann::ordered_json(c));
    j = nlohmann::ordered_json::object();
    j["state"] = info.state;
    j["latency"] = info.latency;
    j["candidates"] = std::move(candidates);
    j["endpoint"] =
        info.endpoint ? nlohmann::ordered_json(config::to_string(*info.endpoint)) : nlohmann::ordered_json(nullptr);
}

}  // namespace tarnwick_core::path
