#pragma once
// UPnP port-mapping addresses as candidates of the local set. Each address a
// UPnP round finds (the router's external address with the overlay socket's
// local port) becomes a Host candidate with its own id (address, then the text
// "Tarnwick"), so that the set can tell it apart from the interface host
// candidates when a later round no longer finds the mapping.

#include <vector>

#include "tarnwick_core/p2p/candidate.hpp"
#include "tarnwick_core/p2p/local_candidates.hpp"
#include "tarnwick_core/p2p/upnp/upnp.hpp"

namespace tarnwick_core::p2p::candidate {

// Type Host, priority compute_priority(Host, is IPv4, 0) (insert() replaces it
// with its own count-based value), no location, id upnp_candidate_id(address).
// An IPv6 address gets flow information 0 and scope id 0.
Candidate upnp_candidate(const SocketAddr& address);

// Applies one successful round: first removes the UPnP candidates of every
// withdrawn address (other entries keep their order), then inserts each found
// address in order (one already present is not added twice).
void apply_upnp_round(LocalCandidates& set, const upnp::UpnpRound& round);

// The UPnP task's sink over the shared set.
upnp::UpnpSink upnp_candidate_sink(LocalCandidates set);

}  // namespace tarnwick_core::p2p::candidate
