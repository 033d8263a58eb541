#pragma once
// quiet_core(): the core's options for a test that runs the whole core in a
// namespace of its own: no P2P server probing, no UPnP search and no host
// candidates. Nothing could leave the namespace anyway; this keeps the core
// from even trying.

#include <vector>

#include "tarnwick_core/tarnwick.hpp"

namespace tarnwick_testing {

inline tarnwick_core::tarnwick::CoreOptions quiet_core() {
    tarnwick_core::tarnwick::CoreOptions core;
    core.p2p.server_probing = false;
    core.p2p.upnp = false;
    core.p2p.host_candidates = std::vector<tarnwick_core::p2p::candidate::Candidate>{};
    return core;
}

}  // namespace tarnwick_testing
