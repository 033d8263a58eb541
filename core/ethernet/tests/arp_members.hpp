#pragma once
// What the ARP table tests share: a network's members as the receive path sees
// them, and a count of captured log lines.

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "logger/logger.hpp"
#include "tarnwick_identity/id.hpp"

namespace arp_test {

// One network's members, as the receive path sees them in its snapshot.
struct Members {
    std::set<tarnwick_identity::id::DeviceID> ids;
    auto still_member() const {
        return [this](const tarnwick_identity::id::DeviceID& owner) {
            return ids.contains(owner);
        };
    }
};

}  // namespace arp_test
