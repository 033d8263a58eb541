#pragma once
// OverlaySubnets (tarnwick_core::p2p): the IP subnets of the overlay networks
// that are up on this host, and how overlay devices are recognised.
//
// The overlay socket's datagrams are routed by the main table, where a TAP
// device's connected route catches its network's subnet: a datagram addressed
// inside it goes into the overlay it is meant to carry, is sealed and sent
// again on the same path, a loop. So no address inside one is offered as a
// local candidate, and no remote address inside one is checked, learned or
// selected. The host side enters a network's subnets before it brings the
// network up and takes them out when the network goes.
//
// Every operation may be called from any thread; the table sits behind a
// short-held lock.

#include <map>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tarnwick_core/config/ip.hpp"
#include "tarnwick_protocol/net_id.hpp"

namespace tarnwick_core::p2p {

// Whether `ip` lies inside `net` (same family, the first `prefix` bits equal;
// a prefix longer than the family's counts as the whole address). An
// IPv4-mapped IPv6 address counts as its IPv4 address.
bool subnet_contains(const config::IpNetwork& net, const boost::asio::ip::address& ip);

// Whether an interface name is one the host side gives a network's TAP
// device: the network id as 8 lowercase hexadecimal digits.
bool is_overlay_device_name(std::string_view name);

class OverlaySubnets {
public:
    // The subnets of network `id` (its overlay addresses with their prefix
    // lengths), replacing what was entered for it before.
    void set(tarnwick_protocol::NetId id, std::vector<config::IpNetwork> subnets);
    // Network `id` is no longer up; an id never entered is no error.
    void remove(tarnwick_protocol::NetId id);
    // Whether `ip` lies inside the subnet of any network entered.
    bool contains(const boost::asio::ip::address& ip) const;
    bool empty() const;

private:
    mutable std::shared_mutex lock_;
    std::map<tarnwick_protocol::NetId, std::vector<config::IpNetwork>> subnets_;
};

}  // namespace tarnwick_core::p2p
