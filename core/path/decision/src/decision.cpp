/*
 * Turns each requested peer's agent state and ranked relay options into a route kind and then into
 * an address. compute_paths drives it: it looks a peer up, applies an override if there is one,
 * and hands the rest to compute_path, which chooses with choose_kind and finds the address with
 * resolve. The relay options are first reduced to a RelaySummary, so the overloads that take raw
 * options and those that take a summary share one set of rules. No state is kept between calls;
 * besides the result, the only effect is logging.
 */
#include "tarnwick_core/path/decision.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logger/format.hpp"
#include "logger/logger.hpp"
#include "decision_log.hpp"

namespace tarnwick_core::path {

namespace {

// The test subtracts instead of adding, so it cannot wrap itself: 30 + 10 gives 40, while
// kUnknownLatency + 10 stays kUnknownLatency.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    return b > kUnknownLatency - a ? kUnknownLatency : a + b;
}

// A missing location counts as false, so such a peer is judged by plain latency without the
// margin. A true result also guarantees that the optional holds a value, which choose_kind relies
// on.
bool prefers_nearby_relay(const std::optional<LocationPreferExt>& location) {
    return location && (location->prefer == LocationPrefer::Global || location->prefer == LocationPrefer::Unknown);
}

std::string ids_text(std::span<const DeviceID> ids) {
    std::string out = "[";
    for (const auto& id : ids) {
        // The opening bracket is already one character, so the separator is added from the second
        // id on; an empty list gives "[]".
        if (out.size() > 1)
            out += ", ";
        out += id.debug();
    }
    return out + "]";
}

}  // namespace

std::string debug(const std::optional<LocationPreferExt>& location) {
    if (!location)
        return "None";
    return fmt::format("Some(LocationPreferExt {{ prefer: {}, is_cross_chn: {} }})",
                       p2p::location::to_string(location->prefer), location->is_cross_chn);
}

// Only the head of each list is read, and a null pointer or empty lists give kUnknownLatency.
// Since the zero check follows the minimum, heads of 0 and 40 give unknown, not 40.
std::uint32_t best_orb_latency(const DeviceOrbStatus* options) {
    std::uint32_t best = kUnknownLatency;
    if (options == nullptr)
        return best;
    if (!options->simple.empty() && !options->simple.front().status.empty())
        best = std::min(best, options->simple.front().status.front().latency);
    if (!options->multi.empty() && !options->multi.front().status.empty())
        best = std::min(best, options->multi.front().status.front().latency);
    // Two zero latencies add up to 0: a measurement nobody made, not a free relay.
    return best == 0 ? kUnknownLatency : best;
}

PathMeta relay_choice(const DeviceOrbStatus* options) {
    if (options == nullptr)
        return PathMeta::automatic();
    if (!options->multi.empty() && !options->multi.front().status.empty()) {
        const auto& pair = options->multi.front();
        // The comparison is strict, so a tie goes to the common group: a pair at 40 against a
        // group at 40 falls through to the check below. The result joins our group with the peer's
        // relay of the pair's first option, which is why a pair without options is passed over.
        if (options->simple.empty() || pair.latency < options->simple.front().latency)
            return PathMeta::multi_orb(pair.left, pair.status.front().right);
    }
    // A group is taken only through a relay connected on both sides; the
    // options are ranked, so a first group without one means none has one.
    if (!options->simple.empty() && !options->simple.front().status.empty() &&
        options->simple.front().status.front().connected)
        return PathMeta::orb(options->simple.front().id);
    return PathMeta::automatic();
}

bool names_relays(const DeviceOrbStatus* options) {
    return options != nullptr && (!options->simple.empty() || !options->multi.empty());
}

RelaySummary RelaySummary::of(const DeviceOrbStatus* options) {
    // The path:: qualifier is needed because the data member names_relays hides the free function
    // of the same name here. Null options give an unknown latency, Auto and two false flags.
    return {.best = best_orb_latency(options),
            .choice = relay_choice(options),
            .names_relays = path::names_relays(options),
            .has_multi = options != nullptr && !options->multi.empty()};
}

PathMeta choose_kind(const AgentView& agent, const DeviceOrbStatus* options) {
    return choose_kind(agent, RelaySummary::of(options));
}

// A relay result may itself be Auto, which compute_path then handles. With a direct latency of 30
// and a best relay of 35, a peer without a location goes Direct (30 < 35), but a Global one on the
// same side of the border stays on the relay (40 is not below 35). When both latencies are unknown
// neither comparison holds, so the relay choice stands.
PathMeta choose_kind(const AgentView& agent, const RelaySummary& relays) {
    if (agent.state != AgentState::Connected) {
        kLog.trace("agent not connected");
        return relays.choice;
    }
    if (kLog.enabled(logger::Level::Debug))
        kLog.debug(fmt::format("connected at {}ms", agent.latency), logger::field("location", debug(agent.location)));
    const auto best = relays.best;
    if (!prefers_nearby_relay(agent.location)) {
        if (agent.latency < best)
            return PathMeta::direct();
        if (kLog.enabled(logger::Level::Debug))
            kLog.debugf("connected, but direct latency > {}ms (orb best)", best);
        return relays.choice;
    }
    if (agent.location->is_cross_chn) {
        // Across the border a direct link is used only when no two-relay route exists.
        if (relays.has_multi)
            return relays.choice;
        return PathMeta::direct();
    }
    // Saturating: an unknown direct latency must not wrap around to a small one.
    if (saturating_add(agent.latency, kDirectMarginMs) < best)
        return PathMeta::direct();
    return relays.choice;
}

std::optional<Path> get_fallback(const DeviceID& peer, const std::optional<AgentView>& agent,
                                 const RelayLookup& relay) {
    if (agent && agent->state == AgentState::Connected) {
        if (!agent->endpoint)
            return std::nullopt;
        return Path{peer, PathMeta::direct(), agent->endpoint};
    }
    if (auto fallback = relay.get_fallback_endpoint())
        return Path{peer, PathMeta::orb(fallback->first), fallback->second};
    return std::nullopt;
}

// The kind may change on the way: an Orb whose group has no address becomes Direct when a
// Connected agent has an endpoint. Auto returns before the fallback is tried, which keeps an Auto
// override free of an endpoint. For MultiOrb only the left group is looked up, since the packets
// enter through our own relay.
Path resolve(const DeviceID& peer, const PathMeta& kind, const AgentView& agent, const RelayLookup& relay) {
    std::optional<SocketAddr> address;
    if (const auto* orb = std::get_if<PathMeta::Orb>(&kind.value))
        address = relay.lookup_address(orb->group);
    else if (const auto* multi = std::get_if<PathMeta::MultiOrb>(&kind.value))
        address = relay.lookup_address(multi->left);
    else if (kind.is_direct())
        address = agent.endpoint;
    else
        return Path{peer, kind, std::nullopt};
    if (address)
        return Path{peer, kind, address};
    if (auto fallback = get_fallback(peer, agent, relay))
        return *std::move(fallback);
    return Path{peer, kind, std::nullopt};
}

Path compute_path(const DeviceID& peer, const std::optional<PathMeta>& override_kind, const AgentView& agent,
                  const DeviceOrbStatus* options, const RelayLookup& relay) {
    return compute_path(peer, override_kind, agent, RelaySummary::of(options), relay);
}

Path compute_path(const DeviceID& peer, const std::optional<PathMeta>& override_kind, const AgentView& agent,
                  const RelaySummary& relays, const RelayLookup& relay) {
    if (override_kind) {
        if (kLog.enabled(logger::Level::Debug))
            kLog.debug(fmt::format("set to {}", override_kind->debug()));
        return resolve(peer, *override_kind, agent, relay);
    }
    const auto kind = choose_kind(agent, relays);
    // Auto chosen here differs from an Auto override, which has already returned above. A peer
    // with no relay options at all skips this branch, and resolve gives it Auto without an
    // endpoint.
    if (kind.is_auto() && relays.names_relays) {
        // Relay options exist but none is usable on both sides: the fallback,
        // as for a chosen relay without an address.
        if (auto fallback = get_fallback(peer, agent, relay))
            return *std::move(fallback);
        return Path{peer, kind, std::nullopt};
    }
    if (!kind.is_auto() && kLog.enabled(logger::Level::Debug))
        kLog.debug(fmt::format("set to {}", kind.debug()));
    return resolve(peer, kind, agent, relay);
}

PathTable compute_paths_with_orb(std::span<const DeviceID> ids, const OverrideMap& overrides,
                                 const orb::DeviceOrbStatusTable& orb_status, const AgentLookup& agents,
                                 const RelayLookup& relay) {
    // The summary is built by value, so the pointer into orb_status is used only inside this call.
    // A peer missing from that table is still known; it merely has no relay options.
    const PeerLookup peers = [&](const DeviceID& id) -> std::optional<PeerView> {
        auto agent = agents(id);
        if (!agent)
            return std::nullopt;
        const auto options = orb_status.find(id);
        return PeerView{*std::move(agent),
                        RelaySummary::of(options == orb_status.end() ? nullptr : &options->second)};
    };
    return compute_paths(ids, overrides, peers, relay);
}

PathTable compute_paths(std::span<const DeviceID> ids, const OverrideMap& overrides, const PeerLookup& peers,
                        const RelayLookup& relay) {
    if (kLog.enabled(logger::Level::Debug))
        kLog.debugf("compute paths for {}", ids_text(ids));
    // Paths are gathered in request order and put in key order once at the end, so the table is
    // not shifted on every insertion. Skipped peers leave the vector shorter than the reserve.
    std::vector<std::pair<DeviceID, Path>> paths;
    paths.reserve(ids.size());
    for (const auto& id : ids) {
        // The span needs a name: a temporary would end on this line instead of lasting for the
        // whole iteration.
        const logger::Span span(kLog, logger::Level::Debug, "path", logger::field("id", id));
        const auto peer = peers(id);
        if (!peer) {
            kLog.warn("target not found in peers, skip", logger::field("id", id.to_string()));
            continue;
        }
        std::optional<PathMeta> override_kind;
        if (!overrides.empty()) {
            if (const auto over = overrides.find(id); over != overrides.end())
                override_kind = over->second;
        }
        paths.emplace_back(id, compute_path(id, override_kind, peer->agent, peer->relays, relay));
    }
    // A peer requested twice keeps its later path.
    std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // std::unique over the reversed run keeps the last of each id.
    const auto last =
        std::unique(paths.rbegin(), paths.rend(), [](const auto& a, const auto& b) { return a.first == b.first; });
    // The survivors sit at the back of the vector. Sorted A1, A2, B1 is read backwards as B1, A2,
    // A1; A1 is dropped, last.base() points at A2, and the front is erased up to it.
    paths.erase(paths.begin(), last.base());
    // ordered_unique_range is a promise that the keys are sorted and distinct. Without the two
    // steps above, the map's binary search could miss peers.
    return PathTable(boost::container::ordered_unique_range, std::make_move_iterator(paths.begin()),
                     std::make_move_iterator(paths.end()));
}

std::optional<PathMeta> convert_multi_orb_path(const DeviceOrbStatus* options, std::uint32_t our_group,
                                               std::uint32_t their_group) {
    if (options == nullptr)
        return std::nullopt;
    // Both sides must match: a pair of another of our groups leads to a relay
    // that our group's relay may not forward to.
    auto pair = std::find_if(options->multi.begin(), options->multi.end(),
                             [&](const auto& m) { return m.left == our_group && m.right == their_group; });
    if (pair == options->multi.end() || pair->status.empty())
        return std::nullopt;
    return PathMeta::multi_orb(our_group, pair->status.front().right);
}

}  // namespace tarnwick_core::path
