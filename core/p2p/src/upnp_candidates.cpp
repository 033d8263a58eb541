/*
 * Turns the addresses that a UPnP round found or withdrew into host candidates and applies them to
 * the local candidate set. The sink holds its own handle of that set and passes each round on.
 * Withdrawn addresses are matched by recomputing their ids, so no list of earlier mappings is kept
 * here.
 */
#include "tarnwick_core/p2p/upnp_candidates.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "tarnwick_core/p2p/candidate_id.hpp"

namespace tarnwick_core::p2p::candidate {

namespace {

// The address as the candidate ids serialise it: no flow information or scope for IPv6.
SocketAddr plain(const SocketAddr& address) {
    if (address.address().is_v4())
        return address;
    boost::asio::ip::address_v6 v6(address.address().to_v6().to_bytes(), 0);
    SocketAddr out(v6, address.port());
    return out;  // a fresh endpoint carries flow information 0
}

}  // namespace

Candidate upnp_candidate(const SocketAddr& address) {
    Candidate c;
    c.address = plain(address);
    c.typ = CandidateType::Host;
    c.priority = compute_priority(CandidateType::Host, c.address.address().is_v4(), 0);
    // Made from the plain address, so a found and a withdrawn address that differ only in IPv6
    // scope or flow information give the same id.
    c.id = upnp_candidate_id(c.address);
    return c;
}

void apply_upnp_round(LocalCandidates& set, const upnp::UpnpRound& round) {
    if (!round.withdrawn.empty()) {
        std::vector<std::uint64_t> gone;
        gone.reserve(round.withdrawn.size());
        for (const auto& address : round.withdrawn)
            gone.push_back(upnp_candidate(address).id);
        // The type is compared as well, so an entry of another type with the same id stays.
        set.mut_on([&gone](std::vector<InnerCandidate>& list) {
            std::erase_if(list, [&gone](const InnerCandidate& entry) {
                return entry.candidate.typ == CandidateType::Host &&
                       std::find(gone.begin(), gone.end(), entry.candidate.id) != gone.end();
            });
        });
    }
    // Runs after the removal: an address in both lists ends up in the set.
    for (const auto& address : round.found)
        set.insert(upnp_candidate(address));
}

upnp::UpnpSink upnp_candidate_sink(LocalCandidates set) {
    return [set](const upnp::UpnpRound& round) mutable {
        apply_upnp_round(set, round);
    };
}

}  // namespace tarnwick_core::p2p::candidate
