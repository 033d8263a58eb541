#pragma once
// Candidates (tarnwick_core::p2p::candidate): socket addresses at which a device
// may be reachable directly, their RFC 8445 priorities, and the candidate pairs
// that the connectivity agents check.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "tarnwick_core/config/client.hpp"
#include "tarnwick_core/p2p/location.hpp"

namespace tarnwick_core::p2p::candidate {

using SocketAddr = boost::asio::ip::udp::endpoint;
using EndpointLocation = config::client::EndpointLocation;

enum class CandidateType : std::uint8_t { Host = 0, PeerReflexive = 1, ServerReflexive = 2, Relayed = 3 };

// The RFC 8445 type preference, already shifted into bits 24..31.
constexpr std::uint32_t type_preference(CandidateType t) {
    switch (t) {
        case CandidateType::Host:
            return 126u << 24;
        case CandidateType::PeerReflexive:
            return 110u << 24;
        case CandidateType::ServerReflexive:
            return 100u << 24;
        case CandidateType::Relayed:
            return 0;
    }
    return 0;
}
std::string_view to_string(CandidateType t);  // "Host", "PeerReflexive", ...

// Candidate priority: type preference + ((base - min(index, 0x7FFF)) << 8) + 255,
// base 0x7FFF for IPv4 and 0xFFFF for IPv6 (IPv6 takes the upper half of the
// local-preference range). Host priorities run down from 0x7E7FFFFF (IPv4).
std::uint32_t compute_priority(CandidateType typ, bool is_ipv4, std::uint32_t index);

// Socket address equality as the candidates use it: IPv4 address and port; IPv6
// address, port, flow information and scope id.
bool same_address(const SocketAddr& a, const SocketAddr& b);
std::size_t address_hash(const SocketAddr& a);

struct Candidate {
    std::uint64_t id = 0;  // 0: not yet assigned (LocalCandidates::insert assigns one)
    CandidateType typ = CandidateType::Host;
    std::uint32_t priority = 0;
    SocketAddr address;
    std::optional<EndpointLocation> location;  // as the control server reported it

    // Equal when type and address are equal; id, priority and location take no part.
    friend bool operator==(const Candidate& a, const Candidate& b) {
        return a.typ == b.typ && same_address(a.address, b.address);
    }
    // "1234/2122317823 10.0.0.5:41641(Host)"
    std::string to_string() const;
};

struct CandidateHash {
    std::size_t operator()(const Candidate& c) const;
};
using CandidateSet = std::unordered_set<Candidate, CandidateHash>;

// The control plane's form for upload: every field carried over unchanged.
config::client::Candidate to_config(const Candidate& c);
// A peer's configured candidate as a P2P candidate, every field carried over.
Candidate from_config(const config::client::Candidate& c);
// A peer's configured candidates as a set: equal type and address merge (the
// first one stays).
CandidateSet candidate_set(const std::vector<config::client::Candidate>& configured);

enum class PairState : std::uint8_t { Waiting = 0, Succeed = 1, Failed = 2, InProgress = 3, Frozen = 4 };
std::string_view to_string(PairState s);  // "Waiting", "Succeed", ... (also the JSON form)

struct CandidatePair {
    // Absent: the unspecified local side, the one overlay socket at whatever
    // address it is reached (the agents always use this form).
    std::optional<Candidate> local;
    Candidate remote;
    std::uint64_t priority = 0;  // pair priority for the current role
    PairState state = PairState::Frozen;
    bool nominated = false;
    bool nomination_requested = false;

    // A Frozen pair with both flags false and the pair priority for the role.
    static CandidatePair create(std::optional<Candidate> local, Candidate remote, bool controlling);
    // Recomputes the priority for the role; nothing else changes.
    void set_role(bool controlling);

    // True when both sides have locations and exactly one continent is "CHN".
    bool is_cross_chn() const;
    location::LocationPrefer location_prefer() const;
    location::LocationPreferExt location_prefer_ext() const { return {location_prefer(), is_cross_chn()}; }

    // "<Waiting> {* -> 1/2122317823 10.0.0.5:41641(Host)} [_]"
    std::string to_string() const;
};

// RFC 8445 6.1.2.3: 2^32 * min(L, R) + 2 * max(L, R) + (G > D ? 1 : 0).
std::uint64_t pair_priority(std::uint32_t local, std::uint32_t remote, bool controlling);

// Whether the agent must rebuild its check list: false exactly when `current`
// without its peer-reflexive members holds the same candidates as `fresh`.
bool is_candidates_changed(const CandidateSet& current, const CandidateSet& fresh);

// 10/8, 127/8, 169.254/16, 172.16/12, 224/3, 100.64/10, 192.0.2/24, 192.168/16.
bool is_private_v4(const boost::asio::ip::address_v4& a);

}  // namespace tarnwick_core::p2p::candidate
