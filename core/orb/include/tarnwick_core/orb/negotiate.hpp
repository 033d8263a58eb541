#pragma once
// Relay negotiation: from our own relay measurements and a peer's reported
// ones, the ranked relay options toward that peer (DeviceOrbStatus).
//
// Single-relay options exist in the groups both sides report, through relays
// that answer on both sides; their latency is the saturating sum of both
// sides' latencies. Two-relay options pair one of our multi-hop groups with a
// different group of the peer that we also know as multi-hop, through every
// relay pair of the two groups; their latency adds the inter-relay latency,
// looked up under (smaller id, larger id), unknown when unmeasured. Every list
// is sorted by latency, stably, so ties keep ascending ids (or pairing order).
//
// Nothing here fails: unknown groups, silent relays and missing measurements
// only shrink the lists or give kUnknownLatency.

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "tarnwick_core/config/client.hpp"
#include "tarnwick_core/orb/orb.hpp"
#include "tarnwick_identity/id.hpp"

namespace tarnwick_core::orb {

using config::client::ClientOrbStatus;
using config::orb::DeviceOrbStatus;
using config::orb::MultiGroupStatus;
using config::orb::MultiOrbStatus;
using config::orb::OrbStatus;

// What the negotiation needs of our own side, copied from the snapshot.
struct OwnRelays {
    std::vector<OrbGroupStatus> status;       // our status list
    std::map<std::uint32_t, bool> multi_hop;  // configured group id -> its multi_hop flag
    Latencies latencies;                      // inter-relay latencies, (smaller, larger) id
};

// The copy of `snapshot` that the negotiation reads.
OwnRelays own_relays(const Snapshot& snapshot);

// Saturating at kNotMeasured (the largest u32).
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b);

// Single-relay options within one common group, ranked by latency.
std::vector<OrbStatus> negotiate_orbs(const OrbGroupStatus& ours, const OrbGroupStatus& theirs);
// Two-relay options between our group and the peer's, ranked by latency: one per
// pair of relays connected on both sides (ours to us, theirs to the peer).
std::vector<MultiOrbStatus> negotiate_multi_orbs(const OrbGroupStatus& ours, const OrbGroupStatus& theirs,
                                                 const Latencies& latencies);
// A peer's report comes from the network: at most this many of its groups,
// and of each group's relays, take part in a negotiation (the first ones).
inline constexpr std::size_t kMaxReportedGroups = 256;
inline constexpr std::size_t kMaxReportedRelays = 256;

// All options toward the peer whose status list is `theirs` (bounded as above).
DeviceOrbStatus negotiate_orb_groups(const OwnRelays& ours, const std::vector<OrbGroupStatus>& theirs);

// The per-peer relay options table that the topology keeps.
using DeviceOrbStatusTable = std::unordered_map<tarnwick_identity::id::DeviceID, DeviceOrbStatus>;

// The pure half of the topology's handling of a relay-status report: one
// negotiation per reported peer, in report order (a peer reported twice keeps
// its later result). The snapshot is read once, before anything is computed.
// Logs the report ("sync orb status: {}") and the results ("negotiate
// result: {}") at TRACE.
DeviceOrbStatusTable negotiate_reports(const OrbRelay& relay, const std::vector<ClientOrbStatus>& reports);
DeviceOrbStatusTable negotiate_reports(const OwnRelays& ours, const std::vector<ClientOrbStatus>& reports);

// Inserts `fresh` into `table`, replacing earlier entries of the same peers;
// peers that `fresh` does not name keep theirs. Call it under the table's
// write lock.
void merge_orb_status(DeviceOrbStatusTable& table, DeviceOrbStatusTable fresh);

}  // namespace tarnwick_core::orb
