/*
 * Decides whether an address lies inside a subnet of an overlay network. Subnets are stored by
 * network id under a shared mutex: lookups may run side by side, while changes take it
 * exclusively. A lookup goes through the stored subnets until one matches on its prefix bits.
 */
#include "tarnwick_core/p2p/overlay_subnets.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tarnwick_core::p2p {

namespace {

namespace ip = boost::asio::ip;

// The IPv4 address an IPv4-mapped IPv6 address stands for; others unchanged.
ip::address unmapped(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

}  // namespace

bool subnet_contains(const config::IpNetwork& net, const ip::address& address) {
    const ip::address base = unmapped(net.address);
    const ip::address a = unmapped(address);
    if (base.is_v4() != a.is_v4())
        return false;
    if (a.is_v4()) {
        const unsigned prefix = std::min<unsigned>(net.prefix, 32);
        // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. A /20
        // shifts by 12 and gives 0xFFFFF000.
        const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
        return (base.to_v4().to_uint() & mask) == (a.to_v4().to_uint() & mask);
    }
    const auto x = base.to_v6().to_bytes();
    const auto y = a.to_v6().to_bytes();
    const unsigned prefix = std::min<unsigned>(net.prefix, 128);
    const unsigned whole = prefix / 8;
    if (!std::equal(x.begin(), x.begin() + whole, y.begin()))
        return false;
    const unsigned rest = prefix % 8;
    // Also keeps the index below in range: for a /128, whole is 16, one past the last byte.
    if (rest == 0)
        return true;
    // For a /61, whole is 7 and rest is 5, so the mask is 0xF8 and the top five bits of byte 7 are
    // compared.
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (x[whole] & mask) == (y[whole] & mask);
}

// Lowercase only: 00ab12cd matches, 00AB12CD and eth0 do not.
bool is_overlay_device_name(std::string_view name) {
    return name.size() == 8 &&
           std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Replaces the network's whole list. An empty list still leaves an entry, so empty() then returns
// false although contains finds nothing in it.
void OverlaySubnets::set(tarnwick_protocol::NetId id, std::vector<config::IpNetwork> subnets) {
    std::unique_lock lock(lock_);
    subnets_.insert_or_assign(id, std::move(subnets));
}

void OverlaySubnets::remove(tarnwick_protocol::NetId id) {
    std::unique_lock lock(lock_);
    subnets_.erase(id);
}

bool OverlaySubnets::contains(const ip::address& address) const {
    std::shared_lock lock(lock_);
    for (const auto& [id, nets] : subnets_)
        for (const auto& net : nets)
            if (subnet_contains(net, address))
                return true;
    return false;
}

bool OverlaySubnets::empty() const {
    std::shared_lock lock(lock_);
    return subnets_.empty();
}

}  // namespace tarnwick_core::p2p
