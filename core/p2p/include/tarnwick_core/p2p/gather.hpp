#pragma once
// Host candidates (tarnwick_core::p2p::gather): the IPv4 addresses of the
// host's interfaces combined with the overlay socket's port.

#include <cstdint>
#include <vector>

#include "os/gather.hpp"
#include "tarnwick_core/p2p/candidate.hpp"

namespace tarnwick_core::p2p::gather {

// Whether no peer could use the address: IPv4 127/8, 169.254/16 and
// 255.255.255.255; IPv6 ::1, ff00::/8 and fe80::/10.
bool is_unusable_host_address(const boost::asio::ip::address& a);

// Whether an interface is an overlay network's TAP device: a tun-driven
// device named by a network id (8 lowercase hex digits). A forced login
// gathers while the replaced login's devices are still up, so the name alone
// says nothing of which login it belongs to.
bool is_overlay_device(const os::gather::InterfaceAddresses& entry);

// Host candidates from a gathered address list: entry i's usable address j gets
// priority compute_priority(Host, is IPv4, i + j) and the id of its interface
// name and socket address; then sorted by ascending priority (stable) and cut to
// the first `max`. An overlay device's addresses are never candidates (a peer
// would reach them only through the overlay itself); its entry still takes
// its number i.
std::vector<candidate::Candidate> host_candidates(const std::vector<os::gather::InterfaceAddresses>& list,
                                                  std::uint16_t port, std::uint32_t max);

// host_candidates(os::gather::get_local_address(), port, max).
std::vector<candidate::Candidate> get_local_candidate(std::uint16_t port, std::uint32_t max);

}  // namespace tarnwick_core::p2p::gather
