#pragma once
// The path decision (tarnwick_core::path): for each requested peer, the route
// kind and endpoint that its packets take.
//
//   1. An override wins, whatever its kind (an Auto override gives a path
//      without endpoint).
//   2. A peer whose agent is not Connected takes the relay choice.
//   3. A Connected peer weighs its direct latency against `best`, the lower of
//      the first single-relay and first two-relay option (none, or 0, counts as
//      unknown). Without a location preference or with Continent, Country,
//      City or Ignore: Direct when strictly faster than `best`. Global or
//      Unknown, same side of the border: Direct only when more than 10 ms
//      faster. Global or Unknown across the border: the relay choice when
//      two-relay options exist, otherwise Direct.
//   Relay choice: the first two-relay pair when it has an option and is
//   strictly faster than the first common group (or there is none), else the
//   first common group when it has a relay connected on both sides, else
//   Auto. Options that exist but give no usable relay take the fallback.
//   Resolution: Orb and MultiOrb go to our best relay of (our) group, Direct to
//   the agent's selected address, Auto to nothing. Without an address the
//   fallback applies: a Connected agent's address as Direct, else the relay
//   link manager's fallback relay as Orb; without either the path keeps its
//   kind and has no endpoint.
//
// Everything here is a pure function of what the topology hands over: the
// agent's state as read once (AgentView), the peer's negotiated relay options
// and the relay link manager's answers (RelayLookup). Nothing fails.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include <boost/container/flat_map.hpp>

#include "tarnwick_core/config/orb.hpp"
#include "tarnwick_core/orb/negotiate.hpp"
#include "tarnwick_core/orb/orb.hpp"
#include "tarnwick_core/p2p/location.hpp"
#include "tarnwick_core/p2p/agent_state.hpp"
#include "tarnwick_core/path.hpp"
#include "tarnwick_identity/id.hpp"

namespace tarnwick_core::path {

using config::orb::DeviceOrbStatus;
using p2p::AgentState;
using p2p::location::LocationPrefer;
using p2p::location::LocationPreferExt;
using tarnwick_identity::id::DeviceID;

inline constexpr std::uint32_t kUnknownLatency = config::orb::kUnknownLatency;
// A relay keeps a peer of a Global or Unknown location unless the direct link
// is more than this much faster.
inline constexpr std::uint32_t kDirectMarginMs = 10;

// What the decision reads of a peer's connectivity agent.
struct AgentView {
    AgentState state = AgentState::Running;
    std::uint32_t latency = kUnknownLatency;    // of the selected pair, ms
    std::optional<LocationPreferExt> location;  // how close the selected pair's two sides are
    std::optional<SocketAddr> endpoint;         // the selected remote address
};

// The relay link manager's answers.
class RelayLookup {
public:
    virtual ~RelayLookup() = default;
    // The address of the group's best relay when it answers.
    virtual std::optional<SocketAddr> lookup_address(std::uint32_t group) const = 0;
    // (group, address) of the relay to use when nothing better exists.
    virtual std::optional<orb::Fallback> get_fallback_endpoint() const = 0;
};

// RelayLookup over the live relay link manager (each answer takes the
// snapshot's short read lock).
class OrbRelayLookup final : public RelayLookup {
public:
    explicit OrbRelayLookup(const orb::OrbRelay& relay) : relay_(relay) {}
    std::optional<SocketAddr> lookup_address(std::uint32_t group) const override {
        return relay_.lookup_address(group);
    }
    std::optional<orb::Fallback> get_fallback_endpoint() const override { return relay_.get_fallback_endpoint(); }

private:
    const orb::OrbRelay& relay_;
};

// DeviceID -> override kind (the network's override table).
using OverrideMap = std::unordered_map<DeviceID, PathMeta>;
// The agent of a peer the topology knows; none for a peer it does not know.
using AgentLookup = std::function<std::optional<AgentView>(const DeviceID&)>;
// The paths of one computation, sorted by peer: one array, made in one
// allocation (a node-based map took one per peer, and a computation for
// every peer spent most of its time in the allocator).
using PathTable = boost::container::flat_map<DeviceID, Path>;

// Everything the decision reads of a peer's relay options (only the head of
// each ranked list counts): a few words a caller can keep per peer, made again
// when the options change, instead of walking the options' lists every time.
struct RelaySummary {
    std::uint32_t best = kUnknownLatency;          // best_orb_latency
    PathMeta choice = PathMeta::automatic();       // relay_choice
    bool names_relays = false;                     // names_relays
    bool has_multi = false;                        // two-relay group pairs exist
    static RelaySummary of(const DeviceOrbStatus* options);
};

// What the decision reads of one peer the topology knows.
struct PeerView {
    AgentView agent;
    RelaySummary relays;
};
// A peer the topology knows; none for a peer it does not know.
using PeerLookup = std::function<std::optional<PeerView>(const DeviceID&)>;

// The lower of the first single-relay and first two-relay option's latency;
// kUnknownLatency when neither exists or the lower one is 0.
std::uint32_t best_orb_latency(const DeviceOrbStatus* options);
// The relay choice (Orb, MultiOrb or Auto) from the peer's options, if any.
PathMeta relay_choice(const DeviceOrbStatus* options);
// Whether the peer has relay options at all (usable or not).
bool names_relays(const DeviceOrbStatus* options);
// The kind chosen for a peer without override.
PathMeta choose_kind(const AgentView& agent, const DeviceOrbStatus* options);
PathMeta choose_kind(const AgentView& agent, const RelaySummary& relays);
// Direct, or the fallback relay as Orb; none when neither gives an address.
// `agent` is none for a peer the topology does not know.
std::optional<Path> get_fallback(const DeviceID& peer, const std::optional<AgentView>& agent, const RelayLookup& relay);
// The path of a chosen kind, with the fallback where the kind has no address.
Path resolve(const DeviceID& peer, const PathMeta& kind, const AgentView& agent, const RelayLookup& relay);
// The whole decision for one known peer.
Path compute_path(const DeviceID& peer, const std::optional<PathMeta>& override_kind, const AgentView& agent,
                  const DeviceOrbStatus* options, const RelayLookup& relay);
Path compute_path(const DeviceID& peer, const std::optional<PathMeta>& override_kind, const AgentView& agent,
                  const RelaySummary& relays, const RelayLookup& relay);
// One path per requested peer that `agents` knows (a peer requested twice
// keeps the later one); unknown
// peers are skipped with WARN "target not found in peers, skip". The caller
// holds the override table's lock and the read lock of `orb_status`.
PathTable compute_paths_with_orb(std::span<const DeviceID> ids, const OverrideMap& overrides,
                                 const orb::DeviceOrbStatusTable& orb_status, const AgentLookup& agents,
                                 const RelayLookup& relay);
// The same over a lookup that gives each known peer's agent view and relay
// summary at once.
PathTable compute_paths(std::span<const DeviceID> ids, const OverrideMap& overrides, const PeerLookup& peers,
                        const RelayLookup& relay);

// A two-relay override from the control plane (our group, their group) made
// concrete: the first two-relay pair toward the peer that joins exactly these
// two groups, through the peer's relay of its best option. None when the peer
// has no such pair or the pair has no option.
std::optional<PathMeta> convert_multi_orb_path(const DeviceOrbStatus* options, std::uint32_t our_group,
                                               std::uint32_t their_group);

// "None" or "Some(LocationPreferExt { prefer: Global, is_cross_chn: false })".
std::string debug(const std::optional<LocationPreferExt>& location);

}  // namespace tarnwick_core::path
