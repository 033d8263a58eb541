/*
 * Turns the text and byte fields of the network service's messages into typed core records, and
 * folds a change set into an existing configuration. Small strict parsers for addresses, prefixes
 * and ports sit at the bottom; the record mappers use them, and the list mappers call the record
 * mappers and drop what fails. The two configuration functions at the end combine the list
 * mappers. Access rules are the exception to dropping single entries: one bad port range rejects
 * the whole list, and the merge then keeps the rules it already had. No state is kept between
 * calls, though two of the mappers write warnings to the log.
 */
#include "network_map.hpp"

#include <charconv>
#include <cstdint>
#include <span>
#include <unordered_set>

#include <boost/asio/ip/address.hpp>

#include "logger/logger.hpp"
#include "config_log.hpp"

namespace tarnwick_config::network {

namespace {

using core::network::AclEntry;
using core::network::NetworkConfig;
using core::network::OverridePath;
using core::network::PathKind;
using core::network::PeerInfo;

// Length in bytes that map_peers demands of both the public and the encryption key; map_peer
// copies the keys without looking at it.
constexpr std::size_t kKeySize = 32;

// Borrows the string's memory, so the span must not outlive the message field it came from.
std::span<const std::uint8_t> byte_span(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::uint8_t> to_vector(const std::string& s) {
    return {s.begin(), s.end()};
}

// Ten characters are enough for the largest 32-bit value, 4294967295. Leading zeros pass within
// that length, so "0080" gives 80.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit and takes no sign or leading
    // space. Comparing the end pointer therefore refuses "80x", while "+80" and "4294967296" fail
    // through the error code.
    if (ec != std::errc{} || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

std::optional<core::IpAddr> parse_v4(std::string_view text) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v4(std::string(text), ec);
    if (ec)
        return std::nullopt;
    return core::IpAddr(a);
}

std::optional<core::IpAddr> parse_v6(std::string_view text) {
    if (text.find('%') != std::string_view::npos)  // a zone is not part of an overlay address
        return std::nullopt;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v6(std::string(text), ec);
    if (ec)
        return std::nullopt;
    return core::IpAddr(a);
}

}  // namespace

std::optional<core::IpAddr> parse_ip(std::string_view text) {
    if (text.find(':') != std::string_view::npos)
        return parse_v6(text);
    return parse_v4(text);
}

std::optional<core::IpNetwork> parse_prefix(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto address = parse_ip(text.substr(0, slash));
    if (!address)
        return std::nullopt;
    auto length = parse_decimal(text.substr(slash + 1), address->is_v4() ? 32 : 128);
    if (!length)
        return std::nullopt;
    return core::IpNetwork{*address, static_cast<std::uint8_t>(*length)};
}

std::optional<core::SocketAddr> parse_socket_addr(std::string_view text) {
    std::optional<core::IpAddr> address;
    std::string_view port_text;
    // For "[fd00::1]:443" the bracket closes at index 8, the address is the 7 characters from
    // index 1 and the port starts at index 10. The bounds check comes before text[close + 1] is
    // read, so "[fd00::1]" without a port is refused.
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        address = parse_v6(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
    } else {
        // An IPv6 address without brackets fails here: "fd00::1:443" is cut at its first colon,
        // and "fd00" is not an IPv4 address.
        auto colon = text.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        address = parse_v4(text.substr(0, colon));
        port_text = text.substr(colon + 1);
    }
    auto port = parse_decimal(port_text, 65535);
    if (!address || !port)
        return std::nullopt;
    return core::SocketAddr(*address, static_cast<std::uint16_t>(*port));
}

std::vector<core::IpNetwork> map_prefixes(const google::protobuf::RepeatedPtrField<std::string>& texts) {
    std::vector<core::IpNetwork> out;
    out.reserve(static_cast<std::size_t>(texts.size()));
    for (const auto& text : texts)
        if (auto p = parse_prefix(text))
            out.push_back(*p);
    return out;
}

std::vector<core::IpAddr> map_addresses(const google::protobuf::RepeatedPtrField<std::string>& texts) {
    std::vector<core::IpAddr> out;
    out.reserve(static_cast<std::size_t>(texts.size()));
    for (const auto& text : texts)
        if (auto a = parse_ip(text))
            out.push_back(*a);
    return out;
}

std::optional<core::client::Candidate> map_candidate(const api::client::client::Candidate& candidate) {
    // The range is checked before the cast to the core's enum: 0 to 3 pass, while -1 and 4 cost
    // the candidate.
    if (candidate.typ() < 0 || candidate.typ() > 3)
        return std::nullopt;
    auto address = parse_socket_addr(candidate.address());
    if (!address)
        return std::nullopt;
    core::client::Candidate out;
    out.id = candidate.id();
    out.typ = static_cast<core::client::CandidateType>(candidate.typ());
    out.priority = candidate.priority();
    out.address = *address;
    return out;  // the location is only ever filled by this device's own probes
}

// Only a bad id fails the peer. Candidates and addresses that do not parse are dropped one by one,
// so a peer may come out with none of either.
std::expected<PeerInfo, Error> map_peer(const wire::PeerInfo& peer) {
    auto id = core::network::DeviceID::try_from(byte_span(peer.id()));
    if (!id)
        return std::unexpected(Error::InvalidID());
    PeerInfo out;
    out.id = *id;
    out.public_key = to_vector(peer.public_key());
    out.encryption_key = to_vector(peer.encryption_key());
    out.expire = peer.expire();
    for (const auto& c : peer.candidates())
        if (auto mapped = map_candidate(c))
            out.candidates.push_back(std::move(*mapped));
    out.last_seen = peer.last_seen();
    out.country = peer.country();
    // Any value other than 0 counts as System, including ones added to the service later.
    out.device_type = peer.device_type() == 0 ? core::network::DeviceType::Normal : core::network::DeviceType::System;
    out.address = map_addresses(peer.address());
    return out;
}

std::vector<PeerInfo> map_peers(const google::protobuf::RepeatedPtrField<wire::PeerInfo>& peers) {
    std::vector<PeerInfo> mapped;
    mapped.reserve(static_cast<std::size_t>(peers.size()));
    std::size_t bad_keys = 0;
    for (const auto& peer : peers) {
        // A peer with a bad id is dropped without being counted, so the warning below covers key
        // lengths only.
        auto p = map_peer(peer);
        if (!p)
            continue;
        // This check has to come before repeated ids are resolved. If a good entry is followed by
        // one with the same id and a short key, the good one stays; the other order would lose the
        // peer altogether.
        if (p->public_key.size() != kKeySize || p->encryption_key.size() != kKeySize) {
            ++bad_keys;
            continue;
        }
        mapped.push_back(std::move(*p));
    }
    // One line per list, however many entries the server got wrong.
    if (bad_keys != 0)
        kLog.warn("peer key has the wrong length, peer left out", logger::field("peers", bad_keys));
    // One id names one peer: the last entry of a repeated id wins, at its place.
    std::unordered_set<core::network::DeviceID> seen;
    std::vector<bool> keep(mapped.size(), false);
    // Walking backwards makes the first insertion of an id its last entry. For ids A, B, A the
    // flags become false, true, true, and the result is B followed by the second A. The condition
    // tests i before lowering it, so the unsigned index ends cleanly at 0 and an empty list skips
    // the loop.
    for (std::size_t i = mapped.size(); i-- > 0;)
        keep[i] = seen.insert(mapped[i].id).second;
    std::vector<PeerInfo> out;
    out.reserve(seen.size());
    for (std::size_t i = 0; i < mapped.size(); ++i)
        if (keep[i])
            out.push_back(std::move(mapped[i]));
    return out;
}

std::optional<std::vector<AclEntry>> map_acl(const google::protobuf::RepeatedPtrField<wire::AclRuleItem>& rules) {
    std::vector<AclEntry> out;
    out.reserve(static_cast<std::size_t>(rules.size()));
    for (const auto& rule : rules) {
        AclEntry entry;
        entry.source = rule.source();
        entry.destination = rule.destination();
        entry.protocol = rule.protocol();
        entry.source_ports.assign(rule.source_ports().begin(), rule.source_ports().end());
        for (const auto& range : rule.destination_ports()) {
            // Checked on the wide values, before the casts to 16 bits: 80 to 65616 would otherwise
            // turn into 80 to 80. Equal ends are valid and mean a single port.
            if (range.start() > 65535 || range.end() > 65535 || range.start() > range.end()) {
                kLog.warn("acl port range out of bounds, acl not applied", logger::field("start", range.start()),
                          logger::field("end", range.end()));
                return std::nullopt;
            }
            entry.destination_ports.push_back(core::network::PortRange{static_cast<std::uint16_t>(range.start()),
                                                                       static_cast<std::uint16_t>(range.end())});
        }
        // An action the server left unset reads as false in protobuf and so becomes Deny.
        entry.action = rule.action() ? core::network::AclAction::Allow : core::network::AclAction::Deny;
        out.push_back(std::move(entry));
    }
    return out;
}

core::network::RouteTable map_routes(const wire::RoutesReply& routes) {
    auto convert = [](const google::protobuf::RepeatedPtrField<wire::RouteEntry>& list) {
        std::vector<core::network::RouteEntry> out;
        out.reserve(static_cast<std::size_t>(list.size()));
        for (const auto& r : list) {
            auto destination = parse_prefix(r.destination());
            auto next_hop = parse_ip(r.next_hop());
            // A route needs both parts, so one unreadable address drops the route and leaves the
            // others of its list in place.
            if (destination && next_hop)
                out.push_back(core::network::RouteEntry{r.id(), *destination, *next_hop});
        }
        return out;
    };
    return core::network::RouteTable{convert(routes.v4()), convert(routes.v6())};
}

// The type selects which fields count: orb1 is read for types 2 and 3, orb2 for type 3 only. An
// unknown type is an error and not Auto, so map_paths leaves that entry out instead of giving the
// device a path nobody chose.
std::expected<OverridePath, Error> map_path(const wire::NetworkPath& path) {
    auto id = core::network::DeviceID::try_from(byte_span(path.id()));
    if (!id)
        return std::unexpected(Error::InvalidID());
    PathKind kind;
    switch (path.type()) {
    case 0:
        kind.value = PathKind::Auto{};
        break;
    case 1:
        kind.value = PathKind::Direct{};
        break;
    case 2:
        kind.value = PathKind::Orb{path.orb1()};
        break;
    case 3:
        kind.value = PathKind::MultiOrb{path.orb1(), path.orb2()};
        break;
    default:
        return std::unexpected(Error::InvalidPathType(path.type()));
    }
    return OverridePath{*id, kind};
}

std::vector<OverridePath> map_paths(const google::protobuf::RepeatedPtrField<wire::NetworkPath>& paths) {
    std::vector<OverridePath> out;
    out.reserve(static_cast<std::size_t>(paths.size()));
    for (const auto& p : paths)
        if (auto mapped = map_path(p))
            out.push_back(*mapped);
    return out;
}

// Works on a copy, so a refused change leaves the caller's configuration as it was. Without a
// previous one, the parts that are absent keep their default values.
std::expected<NetworkConfig, Error> merge_and_map_config(const wire::NetworkMap& change,
                                                         const NetworkConfig* previous) {
    auto id = tarnwick_protocol::NetId::try_from(byte_span(change.network_id()));
    if (!id)
        return std::unexpected(Error::InvalidID());
    NetworkConfig out;
    if (previous)
        out = *previous;  // absent parts keep what the device had
    out.id = *id;
    // Presence of the part is what counts, not its content. If the device has two DNS servers, a
    // present but empty dns part leaves it with none, while an absent one keeps both.
    if (change.has_address())
        out.address = map_prefixes(change.address().address());
    if (change.has_dns())
        out.dns = map_addresses(change.dns().dns());
    if (change.has_peers())
        out.peers = map_peers(change.peers().peers());
    if (change.has_acl()) {
        // A refused rule list leaves out.acl alone, so the previous rules stay in force while the
        // other parts of the same change still apply. An empty list is a valid result and clears
        // the rules.
        if (auto acl = map_acl(change.acl().acl()))
            out.acl = std::move(*acl);
    }
    if (change.has_routes())
        out.routes = map_routes(change.routes());
    if (change.has_paths())
        out.paths = map_paths(change.paths().paths());
    return out;
}

// Starts from a default configuration, so peers, rules, routes and paths are not filled from the
// reply. The id is the one the reply names; comparing it with the requested id is left to the
// caller.
std::expected<NetworkConfig, Error> map_single_config(const wire::Network& network) {
    auto id = tarnwick_protocol::NetId::try_from(byte_span(network.id()));
    if (!id)
        return std::unexpected(Error::InvalidID());
    NetworkConfig out;
    out.id = *id;
    out.address = map_prefixes(network.address());
    out.dns = map_addresses(network.dns());
    return out;
}

}  // namespace tarnwick_config::network
