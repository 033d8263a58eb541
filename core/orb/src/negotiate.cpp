/*
 * Works out which relays a device and its peer can use together, from our own relay state and the
 * peer's reported status. For each group known to both sides it sums the latencies of the shared
 * connected relays; for two different multi-hop groups it pairs our relays with theirs and adds
 * the latency between the two. Both lists are ranked with the lowest latency first, and
 * kNotMeasured stands for no usable figure, so it sorts last. Reports are cut to fixed bounds
 * before pairing, and the results are keyed by peer and merged into a longer-lived table.
 */
#include "tarnwick_core/orb/negotiate.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "logger/logger.hpp"
#include "orb_log.hpp"

namespace tarnwick_core::orb {

namespace {

// Group id -> the list's entry; a group named twice counts with its later entry.
std::map<std::uint32_t, const OrbGroupStatus*> index_groups(const std::vector<OrbGroupStatus>& list) {
    // The map points into list, so list must outlive it and must not be resized meanwhile.
    std::map<std::uint32_t, const OrbGroupStatus*> index;
    for (const auto& group : list)
        index.insert_or_assign(group.id, &group);
    return index;
}

// Relay id -> latency of the relays marked connected; later entries count.
std::map<std::uint32_t, std::uint32_t> connected_relays(const OrbGroupStatus& group) {
    std::map<std::uint32_t, std::uint32_t> index;
    for (const auto& relay : group.status)
        if (relay.connected)
            index.insert_or_assign(relay.id, relay.latency);
    return index;
}

template <class T>
void rank_by_latency(std::vector<T>& list) {
    // Stable, so equal latencies keep the order in which they were added; for groups and shared
    // relays that is ascending id, because they come out of ordered maps.
    std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) { return a.latency < b.latency; });
}

template <class T>
std::uint32_t first_latency(const std::vector<T>& options) {
    // Expects a list that is already ranked, since only the front element is read.
    return options.empty() ? kNotMeasured : options.front().latency;
}

bool is_multi_hop(const OwnRelays& ours, std::uint32_t group) {
    auto it = ours.multi_hop.find(group);
    // A group missing from the map counts as not multi-hop.
    return it != ours.multi_hop.end() && it->second;
}

std::string table_text(const DeviceOrbStatusTable& table) {
    std::string out = "{";
    for (const auto& [id, status] : table) {
        if (out.size() > 1)
            out += ", ";
        out += id.debug() + ": " + config::orb::debug(status);
    }
    return out + "}";
}

std::string reports_text(const std::vector<ClientOrbStatus>& reports) {
    std::string out = "[";
    for (const auto& report : reports) {
        if (out.size() > 1)
            out += ", ";
        out += config::client::debug(report);
    }
    return out + "]";
}

}  // namespace

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    // The test subtracts instead of adding, so it cannot wrap itself. With a = 4294967290 there is
    // room for 5: b = 5 gives exactly kNotMeasured, and b = 10 is held at that value too.
    return b > kNotMeasured - a ? kNotMeasured : a + b;
}

OwnRelays own_relays(const Snapshot& snapshot) {
    // Takes copies, so the result stays valid after the snapshot has been released or replaced.
    OwnRelays ours{.status = snapshot.status, .multi_hop = {}, .latencies = snapshot.latencies};
    for (const auto& [id, group] : snapshot.groups)
        ours.multi_hop.emplace(id, group.multi_hop);
    return ours;
}

std::vector<OrbStatus> negotiate_orbs(const OrbGroupStatus& ours, const OrbGroupStatus& theirs) {
    const auto our_relays = connected_relays(ours);
    const auto their_relays = connected_relays(theirs);
    std::vector<OrbStatus> options;
    for (const auto& [id, our_latency] : our_relays) {
        auto their = their_relays.find(id);
        if (their == their_relays.end())
            continue;
        const auto latency = saturating_add(our_latency, their->second);
        // A sum that reaches the ceiling looks the same as an unmeasured one, so the option stays
        // listed but is not marked connected.
        options.push_back({.id = id, .latency = latency, .connected = latency != kNotMeasured});
    }
    rank_by_latency(options);
    return options;
}

std::vector<MultiOrbStatus> negotiate_multi_orbs(const OrbGroupStatus& ours, const OrbGroupStatus& theirs,
                                                 const Latencies& latencies) {
    std::vector<MultiOrbStatus> options;
    // Upper bound for the pairs; relays that are not connected leave part of it unused.
    options.reserve(ours.status.size() * theirs.status.size());
    for (const auto& our : ours.status) {
        // A two-relay route needs our relay answering us and theirs answering
        // the peer; a pair with a silent end would carry traffic nowhere.
        if (!our.connected)
            continue;
        for (const auto& their : theirs.status) {
            if (!their.connected)
                continue;
            // orb_pair gives the same key whichever side a relay is on, so one table entry serves
            // both directions. Without an entry the total saturates to kNotMeasured and the pair
            // is still listed, ranked last. With 10 ms to our relay, 20 ms to theirs and 50 ms
            // between them the total is 80.
            auto between = latencies.find(orb_pair(our.id, their.id));
            const auto hop = between == latencies.end() ? kNotMeasured : between->second;
            options.push_back({.left = our.id,
                               .right = their.id,
                               .latency = saturating_add(saturating_add(our.latency, their.latency), hop)});
        }
    }
    rank_by_latency(options);
    return options;
}

namespace {

// The part of a peer's report that is negotiated; none when it is within bounds.
std::optional<std::vector<OrbGroupStatus>> bounded_report(const std::vector<OrbGroupStatus>& theirs) {
    // Both limits must hold: the number of groups, and the number of relays inside each group.
    const bool within = theirs.size() <= kMaxReportedGroups &&
                        std::all_of(theirs.begin(), theirs.end(),
                                    [](const OrbGroupStatus& g) { return g.status.size() <= kMaxReportedRelays; });
    if (within)
        return std::nullopt;
    std::vector<OrbGroupStatus> out;
    const std::size_t groups = std::min(theirs.size(), kMaxReportedGroups);
    out.reserve(groups);
    for (std::size_t i = 0; i < groups; ++i) {
        const auto& g = theirs[i];
        // The smaller of the two sizes keeps the end iterator below within the group's list; the
        // cast gives the signed type that iterator arithmetic takes.
        const auto relays = static_cast<std::ptrdiff_t>(std::min(g.status.size(), kMaxReportedRelays));
        out.push_back({.id = g.id, .status = {g.status.begin(), g.status.begin() + relays}, .latency = g.latency});
    }
    kLog.debugf("relay status report of {} groups cut to the first {}", theirs.size(), groups);
    return out;
}

}  // namespace

DeviceOrbStatus negotiate_orb_groups(const OwnRelays& ours, const std::vector<OrbGroupStatus>& reported) {
    // A report of hundreds of thousands of entries would cost the sync task
    // seconds and the process its memory (every relay paired with every relay).
    const auto bounded = bounded_report(reported);
    // A report within bounds is used in place without a copy. their_groups points into whichever
    // list is chosen, so bounded has to live until the end of the function.
    const auto& theirs = bounded ? *bounded : reported;
    const auto our_groups = index_groups(ours.status);
    const auto their_groups = index_groups(theirs);

    DeviceOrbStatus result;
    for (const auto& [id, our] : our_groups) {
        auto their = their_groups.find(id);
        if (their == their_groups.end())
            continue;
        auto options = negotiate_orbs(*our, *their->second);
        const auto latency = first_latency(options);
        // A common group is listed even when no relay is shared; its options are then empty and
        // its latency is kNotMeasured.
        result.simple.push_back({.id = id, .status = std::move(options), .latency = latency});
    }
    rank_by_latency(result.simple);

    std::vector<const OrbGroupStatus*> their_multi;
    // Whether a peer's group is multi-hop is decided by our own configuration, so a group we do
    // not know is left out.
    for (const auto& [id, their] : their_groups)
        if (is_multi_hop(ours, id))
            their_multi.push_back(their);
    for (const auto& [our_id, our] : our_groups) {
        if (!is_multi_hop(ours, our_id))
            continue;
        for (const auto* their : their_multi) {
            // A group is never paired with itself; common groups are handled by the single-relay
            // list above.
            if (their->id == our_id)
                continue;
            auto options = negotiate_multi_orbs(*our, *their, ours.latencies);
            const auto latency = first_latency(options);
            result.multi.push_back(
                {.left = our_id, .right = their->id, .status = std::move(options), .latency = latency});
        }
    }
    rank_by_latency(result.multi);
    return result;
}

DeviceOrbStatus OrbRelay::negotiate_orb_groups(const std::vector<OrbGroupStatus>& theirs) const {
    // The state is copied out first, so the pairing work runs outside the snapshot access.
    const auto ours = read_snapshot([](const Snapshot& s) { return own_relays(s); });
    return orb::negotiate_orb_groups(ours, theirs);
}

DeviceOrbStatusTable negotiate_reports(const OwnRelays& ours, const std::vector<ClientOrbStatus>& reports) {
    // The level is checked first because building the text walks every report.
    if (kLog.enabled(logger::Level::Trace))
        kLog.tracef("sync orb status: {}", reports_text(reports));
    DeviceOrbStatusTable fresh;
    for (const auto& report : reports)
        fresh.insert_or_assign(report.id, negotiate_orb_groups(ours, report.status));
    if (kLog.enabled(logger::Level::Trace))
        kLog.tracef("negotiate result: {}", table_text(fresh));
    return fresh;
}

DeviceOrbStatusTable negotiate_reports(const OrbRelay& relay, const std::vector<ClientOrbStatus>& reports) {
    // One copy of our state serves all reports, so every result in the table rests on the same
    // relay figures.
    const auto ours = relay.read_snapshot([](const Snapshot& s) { return own_relays(s); });
    return negotiate_reports(ours, reports);
}

void merge_orb_status(DeviceOrbStatusTable& table, DeviceOrbStatusTable fresh) {
    for (auto& [id, status] : fresh)
        table.insert_or_assign(id, std::move(status));
}

}  // namespace tarnwick_core::orb
