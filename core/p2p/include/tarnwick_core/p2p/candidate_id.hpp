#pragma once
// Candidate ids: SipHash-1-3 with the all-zero 128-bit key over a fixed byte
// serialisation of socket addresses and texts. The ids travel to the control
// server inside uploaded candidates, so the bytes must not change:
//
//   socket address  family as u64 little-endian (0 IPv4, 1 IPv6), then
//                   IPv4: 4 address bytes (network order), port u16 LE;
//                   IPv6: 16 address bytes, port u16 LE, flow info u32 LE, scope id u32 LE
//   text            its UTF-8 bytes, then one 0xFF byte

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick_core/p2p/candidate.hpp"

namespace tarnwick_core::p2p::candidate {

class IdInput {
public:
    IdInput& address(const SocketAddr& a);
    IdInput& text(std::string_view t);
    std::span<const std::uint8_t> bytes() const { return bytes_; }
    // SipHash-1-3 of the bytes, zero key.
    std::uint64_t finish() const;

private:
    std::vector<std::uint8_t> bytes_;
};

// SipHash-1-3 with the all-zero key (OpenSSL's SIPHASH MAC, 1 compression and
// 3 finalisation rounds). 0 only if OpenSSL cannot compute it, which is logged.
std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> bytes);

// Candidates inserted without an id; P2P servers and their server-reflexive candidates.
inline std::uint64_t address_id(const SocketAddr& a) {
    return IdInput().address(a).finish();
}
// Host candidates of an interface.
inline std::uint64_t host_candidate_id(std::string_view interface_name, const SocketAddr& a) {
    return IdInput().text(interface_name).address(a).finish();
}
// UPnP port-mapping candidates.
inline std::uint64_t upnp_candidate_id(const SocketAddr& a) {
    return IdInput().address(a).text("Tarnwick").finish();
}

}  // namespace tarnwick_core::p2p::candidate
