/*
 * Builds host candidates for a port from the addresses of the local interfaces. Overlay devices
 * and unusable addresses are dropped, and the rest get a priority and an id; at most max
 * candidates are returned.
 */
#include "tarnwick_core/p2p/gather.hpp"

#include <algorithm>

#include "tarnwick_core/p2p/candidate_id.hpp"
#include "tarnwick_core/p2p/overlay_subnets.hpp"

namespace tarnwick_core::p2p::gather {

using candidate::Candidate;
using candidate::CandidateType;

// For IPv6 the mask 0xC0 keeps the top two bits of the second byte, so FE80 to FEBF all count as
// link-local.
bool is_unusable_host_address(const boost::asio::ip::address& a) {
    if (a.is_v4()) {
        const auto v = a.to_v4().to_uint();
        return (v >> 24) == 127 || (v >> 16) == 0xA9FE || v == 0xFFFFFFFF;
    }
    const auto b = a.to_v6().to_bytes();
    return a.to_v6().is_loopback() || b[0] == 0xFF || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

bool is_overlay_device(const os::gather::InterfaceAddresses& entry) {
    // Both conditions are needed: a tun device with another name still yields candidates.
    return entry.tun && is_overlay_device_name(entry.name);
}

std::vector<Candidate> host_candidates(const std::vector<os::gather::InterfaceAddresses>& list, std::uint16_t port,
                                       std::uint32_t max) {
    std::vector<Candidate> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (is_overlay_device(list[i]))
            continue;
        std::size_t j = 0;
        for (const auto& ip : list[i].addresses) {
            if (is_unusable_host_address(ip))
                continue;
            Candidate c;
            c.address = candidate::SocketAddr(ip, port);
            c.typ = CandidateType::Host;
            // Skipped addresses do not advance j, but skipped interfaces still use up their i.
            // Indexes can repeat: the second usable address of list[2] and the first of list[3]
            // both get 3.
            const auto index = std::min<std::size_t>(i + j, 0xFFFFFFFF);
            c.priority =
                candidate::compute_priority(CandidateType::Host, ip.is_v4(), static_cast<std::uint32_t>(index));
            c.id = candidate::host_candidate_id(list[i].name, c.address);
            out.push_back(std::move(c));
            ++j;
        }
    }
    std::ranges::stable_sort(out, {}, &Candidate::priority);
    if (out.size() > max)
        out.resize(max);
    return out;
}

std::vector<Candidate> get_local_candidate(std::uint16_t port, std::uint32_t max) {
    return host_candidates(os::gather::get_local_address(), port, max);
}

}  // namespace tarnwick_core::p2p::gather
