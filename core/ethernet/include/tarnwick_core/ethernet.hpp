#pragma once
// Link-layer addressing of the overlay (tarnwick_core::ethernet): the MAC type and
// the derivation of the device's own MAC in a network, the reading of a frame's two
// addresses, and the IPv4 protocol classification used by the ACL filter.
// The per-network MAC -> device table is in "tarnwick_core/arp.hpp".

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "tarnwick_core/error.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_protocol/net_id.hpp"

namespace tarnwick_core::ethernet {

// The protocol of an IPv4 packet as the filter sees it: one variant byte, plus the
// protocol number for Other.
class IPProtocol {
public:
    enum class Kind : std::uint8_t { Unknown = 0, ICMPv4 = 1, TCP = 6, UDP = 17, Other = 18, ICMPv6 = 58 };

    constexpr IPProtocol() = default;
    static constexpr IPProtocol from_number(std::uint8_t number) {
        switch (number) {
            case 0:
                return IPProtocol(Kind::Unknown, 0);
            case 1:
                return IPProtocol(Kind::ICMPv4, 0);
            case 6:
                return IPProtocol(Kind::TCP, 0);
            case 17:
                return IPProtocol(Kind::UDP, 0);
            case 58:
                return IPProtocol(Kind::ICMPv6, 0);
            default:
                return IPProtocol(Kind::Other, number);
        }
    }

    constexpr Kind kind() const { return kind_; }
    // The IP protocol number this classification stands for (0 for Unknown).
    constexpr std::uint8_t number() const { return kind_ == Kind::Other ? other_ : static_cast<std::uint8_t>(kind_); }
    // "Unknown", "ICMPv4", "TCP", "UDP", "ICMPv6", "Other(47)".
    std::string debug() const;

    friend constexpr bool operator==(const IPProtocol&, const IPProtocol&) = default;

private:
    constexpr IPProtocol(Kind kind, std::uint8_t other) : kind_(kind), other_(other) {}
    Kind kind_ = Kind::Unknown;
    std::uint8_t other_ = 0;
};

namespace mac {

// A MAC address: 6 bytes, first byte first as on the wire.
struct MAC {
    static constexpr std::size_t kSize = 6;
    std::array<std::uint8_t, kSize> bytes{};

    // The device's own MAC in a network, from the identity's raw Ed25519 private key
    // and the network id: first byte = (net[0] & 0xFC) | 0x02 (locally administered,
    // unicast), then the first 5 bytes of SHA-512((key || net) x 15).
    // Fails with Error::Openssl when the digest fails.
    [[nodiscard]] static std::expected<MAC, error::Error> derive(const tarnwick_identity::Identity& identity,
                                                                 const tarnwick_protocol::NetId& net);
    // The same from the raw 32-byte private key.
    [[nodiscard]] static std::expected<MAC, error::Error> derive_from_key(std::span<const std::uint8_t> sign_raw,
                                                                          const tarnwick_protocol::NetId& net);

    // Group (multicast or broadcast) address: lowest bit of the first byte set.
    // Frames to such addresses are flooded to every peer instead of being looked up.
    constexpr bool is_group() const { return (bytes[0] & 0x01) != 0; }

    std::string to_string() const;  // "02:1a:2b:3c:4d:5e"

    friend constexpr auto operator<=>(const MAC&, const MAC&) = default;
};

}  // namespace mac

namespace frame {

// The two addresses at the start of an Ethernet frame; the type field is not read.
struct EthernetHeader {
    mac::MAC dst;  // bytes 0..5
    mac::MAC src;  // bytes 6..11

    // Error::InvalidEthernetFrame when the frame is shorter than 12 bytes.
    [[nodiscard]] static std::expected<EthernetHeader, error::Error> parse(std::span<const std::uint8_t> frame);
};

}  // namespace frame

}  // namespace tarnwick_core::ethernet

template <>
struct std::hash<tarnwick_core::ethernet::mac::MAC> {
    std::size_t operator()(const tarnwick_core::ethernet::mac::MAC& m) const noexcept {
        std::uint64_t v = 0;
        std::memcpy(&v, m.bytes.data(), m.bytes.size());
        return std::hash<std::uint64_t>{}(v);
    }
};

template <>
struct fmt::formatter<tarnwick_core::ethernet::mac::MAC> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tarnwick_core::ethernet::mac::MAC& m, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(m.to_string(), ctx);
    }
};
