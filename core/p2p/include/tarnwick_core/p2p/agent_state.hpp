#pragma once
// What a connectivity agent publishes (tarnwick_core::p2p): its state, the
// status of each check pair, and the shared location table it reads.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "tarnwick_core/p2p/candidate.hpp"
#include "tarnwick_core/p2p/local_candidates.hpp"

namespace tarnwick_core::p2p {

// A peer agent's state; these numbers (not 0 to 2) appear in status records.
enum class AgentState : std::uint8_t { Failed = 1, Connected = 2, Running = 3 };

// "Failed", "Connected", "Running".
std::string_view to_string(AgentState s);
// The same text, under the name the log lines of the networks use.
inline std::string_view debug_name(AgentState s) {
    return to_string(s);
}

inline constexpr std::size_t kAgentStateSlots = 8;

// The status of one check pair, for the status views.
struct CandidateStatus {
    candidate::SocketAddr address;       // the pair's remote address
    std::uint32_t latency = UINT32_MAX;  // UINT32_MAX until measured
    bool connected = false;              // the pair is Succeed
    candidate::PairState state = candidate::PairState::Frozen;

    friend bool operator==(const CandidateStatus&, const CandidateStatus&) = default;
};

// The P2P manager's location table, shared with every agent: replaced whole by
// the manager, read by an agent when an answer names its local address. The
// lock is held only for a lookup or the replacement.
struct SharedGeo {
    mutable std::shared_mutex lock;
    candidate::GeoTable table;
};
using SharedGeoPtr = std::shared_ptr<SharedGeo>;

}  // namespace tarnwick_core::p2p
