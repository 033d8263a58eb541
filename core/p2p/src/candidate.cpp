/*
 * Ranks, compares and converts candidates, and judges pairs of them. A candidate's priority comes
 * from its type, address family and index; a pair's priority is derived from both candidates and
 * the controlling role, so it has to be recomputed when one of these changes. Address comparison
 * and hashing work on the same fields, which the candidate sets depend on. The pair's location
 * checks use configured locations first and fall back to the addresses.
 */
#include "tarnwick_core/p2p/candidate.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include <fmt/format.h>

namespace tarnwick_core::p2p::candidate {

std::string_view to_string(CandidateType t) {
    switch (t) {
        case CandidateType::Host:
            return "Host";
        case CandidateType::PeerReflexive:
            return "PeerReflexive";
        case CandidateType::ServerReflexive:
            return "ServerReflexive";
        case CandidateType::Relayed:
            return "Relayed";
    }
    // Reached only by a value that matches no enumerator; without a default case the compiler can
    // warn when a new one is left out.
    return "Unknown";
}

std::string_view to_string(PairState s) {
    switch (s) {
        case PairState::Waiting:
            return "Waiting";
        case PairState::Succeed:
            return "Succeed";
        case PairState::Failed:
            return "Failed";
        case PairState::InProgress:
            return "InProgress";
        case PairState::Frozen:
            return "Frozen";
    }
    return "Unknown";
}

// The part below the type preference fits in 24 bits: at index 0 it is 0x7FFFFF for IPv4 and
// 0xFFFFFF for IPv6. Capping the index at 0x7FFF keeps the IPv4 subtraction from wrapping and
// leaves IPv6 at 0x8000 or more, so within a type each IPv6 address ranks above each IPv4 one.
std::uint32_t compute_priority(CandidateType typ, bool is_ipv4, std::uint32_t index) {
    const std::uint32_t base = is_ipv4 ? 0x7FFF : 0xFFFF;
    const std::uint32_t local_preference = base - std::min<std::uint32_t>(index, 0x7FFF);
    return type_preference(typ) + (local_preference << 8) + 255;
}

// Endpoints of different families are never equal, so an IPv4-mapped IPv6 address does not match
// its plain IPv4 form.
bool same_address(const SocketAddr& a, const SocketAddr& b) {
    if (a.protocol() != b.protocol())
        return false;
    if (a.protocol() == boost::asio::ip::udp::v4())
        return a.address() == b.address() && a.port() == b.port();
    // Asio compares neither flow information nor (through the endpoint) all of
    // sockaddr_in6, so compare the raw fields.
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
    return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 && x->sin6_port == y->sin6_port &&
           x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
}

// Has to draw on no field that same_address ignores, or equal addresses would land in different
// buckets. Flow information and scope are mixed in for IPv6 only, as they are compared there only.
std::size_t address_hash(const SocketAddr& a) {
    std::size_t h = std::hash<std::uint16_t>{}(a.port());
    const auto mix = [&h](std::size_t v) {
        h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    };
    if (a.address().is_v4()) {
        mix(a.address().to_v4().to_uint());
    } else {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(a.data());
        for (auto byte : a.address().to_v6().to_bytes())
            mix(byte);
        mix(s->sin6_flowinfo);
        mix(s->sin6_scope_id);
    }
    return h;
}

std::string Candidate::to_string() const {
    return fmt::format("{}/{} {}({})", id, priority, config::to_string(address), candidate::to_string(typ));
}

std::size_t CandidateHash::operator()(const Candidate& c) const {
    // Id, priority and location stay out of the hash, so candidates that differ only in these
    // share a hash value, and the set's equality decides whether they are the same.
    return address_hash(c.address) * 31 + static_cast<std::size_t>(c.typ);
}

config::client::Candidate to_config(const Candidate& c) {
    config::client::Candidate out;
    out.id = c.id;
    // The plain cast, here and in from_config, needs both enums to keep the same numeric values;
    // reordering one would silently change types.
    out.typ = static_cast<config::client::CandidateType>(c.typ);
    out.priority = c.priority;
    out.address = c.address;
    out.location = c.location;
    return out;
}

Candidate from_config(const config::client::Candidate& c) {
    Candidate out;
    out.id = c.id;
    out.typ = static_cast<CandidateType>(c.typ);
    out.priority = c.priority;
    out.address = c.address;
    out.location = c.location;
    return out;
}

// Entries that compare equal collapse into the first one, so the set can be smaller than the
// configured list.
CandidateSet candidate_set(const std::vector<config::client::Candidate>& configured) {
    CandidateSet set;
    set.reserve(configured.size());
    for (const auto& c : configured)
        set.insert(from_config(c));
    return set;
}

// Both ends get the same number for the same pair, since each maps its own and the remote priority
// to controlling and controlled. With 100 on the controlling side and 200 on the other, both
// compute (100 << 32) + 400 + 0; with the roles swapped the last term becomes 1. The smaller
// priority dominates, and the 64-bit copies keep the shift and the doubling from losing bits.
std::uint64_t pair_priority(std::uint32_t local, std::uint32_t remote, bool controlling) {
    const std::uint64_t g = controlling ? local : remote;
    const std::uint64_t d = controlling ? remote : local;
    const std::uint64_t lo = std::min(local, remote);
    const std::uint64_t hi = std::max(local, remote);
    return (lo << 32) + 2 * hi + (g > d ? 1 : 0);
}

namespace {

// The host priority of index 0 for the remote's family: what the one overlay
// socket stands for when the local side is unspecified.
std::uint32_t local_priority(const std::optional<Candidate>& local, const Candidate& remote) {
    if (local)
        return local->priority;
    return compute_priority(CandidateType::Host, remote.address.address().is_v4(), 0);
}

}  // namespace

CandidatePair CandidatePair::create(std::optional<Candidate> local, Candidate remote, bool controlling) {
    CandidatePair pair;
    pair.local = std::move(local);
    pair.remote = std::move(remote);
    // Comes last because it reads both candidates to work out the priority.
    pair.set_role(controlling);
    return pair;
}

// The stored priority does not follow the role or the candidates by itself; call this again after
// changing either.
void CandidatePair::set_role(bool controlling) {
    priority = pair_priority(local_priority(local, remote), remote.priority, controlling);
}

// True when exactly one side is in "CHN". A missing local candidate or location counts as not
// crossing.
bool CandidatePair::is_cross_chn() const {
    if (!local || !local->location || !remote.location)
        return false;
    const bool local_chn = local->location->continent == "CHN";
    const bool remote_chn = remote.location->continent == "CHN";
    return local_chn != remote_chn;
}

// Wider than the usual private ranges: loopback, link-local, shared carrier space and everything
// from 224 upwards match too. As an example, prefix 12 gives the mask 0xFFF00000, so 0xAC1F0001
// reduces to 0xAC100000 and matches.
bool is_private_v4(const boost::asio::ip::address_v4& a) {
    const std::uint32_t v = a.to_uint();
    const auto in = [v](std::uint32_t net, int prefix) {
        // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
        const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
        return (v & mask) == net;
    };
    return in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xE0000000, 3) ||
           in(0x64400000, 10) || in(0xC0000200, 24) || in(0xC0A80000, 16);
}

location::LocationPrefer CandidatePair::location_prefer() const {
    using location::LocationPrefer;
    if (!local)
        return LocationPrefer::Unknown;
    // Known locations decide alone, from finest to coarsest, and the first match wins. The
    // addresses are looked at only when at least one location is missing.
    if (local->location && remote.location) {
        const auto& l = *local->location;
        const auto& r = *remote.location;
        if (l.city == r.city)
            return LocationPrefer::City;
        if (l.country == r.country)
            return LocationPrefer::Country;
        if (l.continent == r.continent)
            return LocationPrefer::Continent;
        return LocationPrefer::Global;
    }
    const auto& la = local->address.address();
    const auto& ra = remote.address.address();
    // The family tests must come before to_v4, which throws for an IPv6 address.
    if (la.is_v4() && ra.is_v4() && is_private_v4(la.to_v4()) && is_private_v4(ra.to_v4()))
        return LocationPrefer::Ignore;
    return LocationPrefer::Unknown;
}

std::string CandidatePair::to_string() const {
    // Nominated wins over requested when both flags are set.
    const char* flag = nominated ? "[N]" : nomination_requested ? "[NR]" : "[_]";
    return fmt::format("<{}> {{{} -> {}}} {}", candidate::to_string(state), local ? local->to_string() : "*",
                       remote.to_string(), flag);
}

// Peer-reflexive entries in the current set are passed over, so having learned one does not count
// as a change. If every other entry is in the fresh set and the counts agree, the sets match, as
// neither holds duplicates. With a host A and a peer-reflexive B now, a fresh {A} gives 1 == 1 and
// no change, while {A, C} gives 1 against 2.
bool is_candidates_changed(const CandidateSet& current, const CandidateSet& fresh) {
    std::size_t kept = 0;
    for (const auto& c : current) {
        if (c.typ == CandidateType::PeerReflexive)
            continue;
        ++kept;
        if (!fresh.contains(c))
            return true;
    }
    return kept != fresh.size();
}

}  // namespace tarnwick_core::p2p::candidate

namespace tarnwick_core::p2p::location {

std::string_view to_string(LocationPrefer p) {
    switch (p) {
        case LocationPrefer::Global:
            return "Global";
        case LocationPrefer::Continent:
            return "Continent";
        case LocationPrefer::Country:
            return "Country";
        case LocationPrefer::City:
            return "City";
        case LocationPrefer::Ignore:
            return "Ignore";
        case LocationPrefer::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

}  // namespace tarnwick_core::p2p::location
