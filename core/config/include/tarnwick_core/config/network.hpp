#pragma once
// One network's configuration as the control-plane client delivers it
// (tarnwick_core::config::network): the network's own addresses and DNS, its
// peers, ACL rules, routes and path overrides. Plain values, no validation: ids
// and keys are checked where they are used.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarnwick_core/config/client.hpp"
#include "tarnwick_core/config/ip.hpp"
#include "tarnwick_identity/id.hpp"
#include "tarnwick_protocol/net_id.hpp"

namespace tarnwick_core::config::network {

using tarnwick_identity::id::DeviceID;
using tarnwick_protocol::NetId;

// Frames from Normal peers pass the inbound ACL; frames from System peers are not filtered.
enum class DeviceType : std::uint8_t { Normal = 0, System = 1 };

struct PeerInfo {
    DeviceID id;                               // as the server names it; the core keys peers by the id of public_key
    std::vector<std::uint8_t> public_key;      // raw Ed25519 public key
    std::vector<std::uint8_t> encryption_key;  // raw X25519 public key
    std::uint64_t expire = 0;
    std::vector<client::Candidate> candidates;
    std::uint64_t last_seen = 0;
    std::string country;
    DeviceType device_type = DeviceType::Normal;
    std::vector<IpAddr> address;  // the peer's overlay addresses

    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

enum class AclAction : std::uint8_t { Allow = 0, Deny = 1 };

// Inclusive port range.
struct PortRange {
    std::uint16_t start = 0;
    std::uint16_t end = 0;

    friend bool operator==(const PortRange&, const PortRange&) = default;
};

// One published ACL rule; source and destination are "*" or an address with an
// optional "/prefix".
struct AclEntry {
    std::string source;
    std::string destination;
    std::vector<std::uint32_t> source_ports;   // carried, not used by the filter
    std::vector<PortRange> destination_ports;  // empty means all ports
    std::uint32_t protocol = 0;                // IP protocol number, 0 for any
    AclAction action = AclAction::Allow;

    friend bool operator==(const AclEntry&, const AclEntry&) = default;
};

struct RouteEntry {
    std::uint64_t id = 0;
    IpNetwork destination;
    IpAddr next_hop;

    friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

struct RouteTable {
    std::vector<RouteEntry> ipv4;
    std::vector<RouteEntry> ipv6;

    friend bool operator==(const RouteTable&, const RouteTable&) = default;
};

// How a peer is to be reached: a 32-bit tag (the variant's index) with data.
struct PathKind {
    struct Auto {
        friend bool operator==(const Auto&, const Auto&) = default;
    };
    struct Direct {
        friend bool operator==(const Direct&, const Direct&) = default;
    };
    struct Orb {
        std::uint32_t id = 0;  // relay group
        friend bool operator==(const Orb&, const Orb&) = default;
    };
    struct MultiOrb {
        std::uint32_t left = 0;
        std::uint32_t right = 0;
        friend bool operator==(const MultiOrb&, const MultiOrb&) = default;
    };

    std::variant<Auto, Direct, Orb, MultiOrb> value;

    std::uint32_t tag() const { return static_cast<std::uint32_t>(value.index()); }
    friend bool operator==(const PathKind&, const PathKind&) = default;
};

// A control-plane path override for one peer.
struct OverridePath {
    DeviceID to;
    PathKind kind;

    friend bool operator==(const OverridePath&, const OverridePath&) = default;
};

struct NetworkConfig {
    NetId id;
    std::vector<IpNetwork> address;          // this device's overlay addresses
    std::optional<std::vector<IpAddr>> dns;  // absent when the server sent none
    std::vector<PeerInfo> peers;
    std::vector<AclEntry> acl;  // in rule order
    RouteTable routes;
    std::vector<OverridePath> paths;

    friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

std::string_view to_string(DeviceType t);  // "Normal", "System"
std::string_view to_string(AclAction a);   // "Allow", "Deny"

// Debug forms, fields in declaration order unless noted:
// PathKind: Auto, Direct, Orb { id: 7 }, MultiOrb { left: 1, right: 2 }.
std::string debug(const PathKind& v);
std::string debug(const OverridePath& v);
std::string debug(const PortRange& v);
std::string debug(const AclEntry& v);  // source, destination, protocol, source_ports, destination_ports, action
std::string debug(const RouteEntry& v);
std::string debug(const RouteTable& v);
std::string debug(const PeerInfo& v);
std::string debug(const NetworkConfig& v);

}  // namespace tarnwick_core::config::network
