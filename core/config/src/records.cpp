/*
 * Turns config records into text and JSON: address text, one-line debug forms, key-ordered JSON
 * for the orb status records, and a bare number for the super layer mode. Larger records are built
 * from smaller ones, with list and option running the element's own debug function, so a change to
 * a small form shows in the records that hold it. Output order is the order of the field calls or
 * JSON pairs. SuperLayerMode is also read back from JSON, with its range checked.
 */
#include <nlohmann/json.hpp>

#include "debug_form.hpp"
#include "tarnwick_core/config/client.hpp"
#include "tarnwick_core/config/ip.hpp"
#include "tarnwick_core/config/network.hpp"
#include "tarnwick_core/config/orb.hpp"

namespace tarnwick_core::config {

using detail::list;
using detail::option;
using detail::quote_text;
using detail::Record;

std::string to_string(const IpNetwork& net) {
    return fmt::format("{}/{}", net.address.to_string(), +net.prefix);
}

std::string to_string(const SocketAddr& addr) {
    if (addr.address().is_v4())
        return fmt::format("{}:{}", addr.address().to_v4().to_string(), addr.port());
    // A scope as its number: Asio would print an interface name, which the
    // client's reader of the status records refuses and another host cannot use.
    const auto v6 = addr.address().to_v6();
    // Rebuilding the address from its 16 bytes drops the scope, so bare.to_string() cannot append
    // one itself.
    const boost::asio::ip::address_v6 bare(v6.to_bytes());
    // Scope 0 means no scope and is left out. fe80::1 with scope 1 and port 7002 gives
    // [fe80::1%1]:7002; the brackets keep the port apart from the address's own colons.
    if (v6.scope_id() != 0)
        return fmt::format("[{}%{}]:{}", bare.to_string(), v6.scope_id(), addr.port());
    return fmt::format("[{}]:{}", bare.to_string(), addr.port());
}

namespace {
std::string addr_text(const IpAddr& a) {
    return a.to_string();
}
// to_string is overloaded and cannot be handed to list by name; this function has one signature
// and can.
std::string net_text(const IpNetwork& n) {
    return to_string(n);
}
}  // namespace

namespace orb {

std::string debug(const OrbEndpoint& v) {
    return Record("OrbEndpoint").field("isp", quote_text(v.isp)).field("address", to_string(v.address)).finish();
}

std::string debug(const OrbConfig& v) {
    // debug is overloaded too, so the lambda defers the choice of overload until the element type
    // is known.
    return Record("OrbConfig")
        .field("id", v.id)
        .field("endpoints", list(v.endpoints, [](const auto& e) { return debug(e); }))
        .finish();
}

std::string debug(const OrbGroupConfig& v) {
    return Record("OrbGroupConfig")
        .field("id", v.id)
        .field("orbs", list(v.orbs, [](const auto& e) { return debug(e); }))
        .field("multi_hop", v.multi_hop)
        .finish();
}

std::string debug(const OrbLatency& v) {
    return Record("OrbLatency").field("from", v.from).field("to", v.to).field("latency", v.latency).finish();
}

std::string debug(const OrbStatus& v) {
    return Record("OrbStatus").field("id", v.id).field("latency", v.latency).field("connected", v.connected).finish();
}

std::string debug(const OrbGroupStatus& v) {
    return Record("OrbGroupStatus")
        .field("id", v.id)
        .field("status", list(v.status, [](const auto& e) { return debug(e); }))
        .field("latency", v.latency)
        .finish();
}

std::string debug(const MultiOrbStatus& v) {
    return Record("MultiOrbStatus").field("left", v.left).field("right", v.right).field("latency", v.latency).finish();
}

std::string debug(const MultiGroupStatus& v) {
    return Record("MultiGroupStatus")
        .field("left", v.left)
        .field("right", v.right)
        .field("status", list(v.status, [](const auto& e) { return debug(e); }))
        .field("latency", v.latency)
        .finish();
}

std::string debug(const DeviceOrbStatus& v) {
    return Record("DeviceOrbStatus")
        .field("simple", list(v.simple, [](const auto& e) { return debug(e); }))
        .field("multi", list(v.multi, [](const auto& e) { return debug(e); }))
        .finish();
}

void to_json(nlohmann::ordered_json& j, const OrbStatus& v) {
    // ordered_json keeps the pairs as inserted, where plain nlohmann::json would sort the keys and
    // put connected first. The latency is written as stored: a default-built status gives
    // 4294967295.
    j = nlohmann::ordered_json{{"id", v.id}, {"latency", v.latency}, {"connected", v.connected}};
}

void to_json(nlohmann::ordered_json& j, const OrbGroupStatus& v) {
    // The status vector is converted element by element through the OrbStatus overload above; an
    // empty one becomes [].
    j = nlohmann::ordered_json{{"id", v.id}, {"status", v.status}, {"latency", v.latency}};
}

void to_json(nlohmann::ordered_json& j, const MultiOrbStatus& v) {
    j = nlohmann::ordered_json{{"left", v.left}, {"right", v.right}, {"latency", v.latency}};
}

void to_json(nlohmann::ordered_json& j, const MultiGroupStatus& v) {
    j = nlohmann::ordered_json{{"left", v.left}, {"right", v.right}, {"status", v.status}, {"latency", v.latency}};
}

void to_json(nlohmann::ordered_json& j, const DeviceOrbStatus& v) {
    // Each inner list is a string followed by a value, which makes the library build an object; an
    // entry without a string key would turn the whole into an array.
    j = nlohmann::ordered_json{{"simple", v.simple}, {"multi", v.multi}};
}

}  // namespace orb

namespace client {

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
    // Reached only by a value outside the listed enumerators. The switch has no default label, so
    // compilers that check enum switches can report a missing case.
    return "?";
}

std::string_view to_string(SuperLayerMode m) {
    switch (m) {
        case SuperLayerMode::Off:
            return "Off";
        case SuperLayerMode::Nat:
            return "Nat";
        case SuperLayerMode::Router:
            return "Router";
    }
    return "?";
}

std::string debug(const EndpointLocation& v) {
    return Record("EndpointLocation")
        .field("continent", quote_text(v.continent))
        .field("country", quote_text(v.country))
        .field("city", quote_text(v.city))
        .field("lat", quote_text(v.lat))
        .field("lon", quote_text(v.lon))
        .finish();
}

std::string debug(const Candidate& v) {
    // config::to_string is qualified because this namespace's own to_string overloads hide the
    // outer ones from ordinary lookup.
    return Record("Candidate")
        .field("id", v.id)
        .field("typ", to_string(v.typ))
        .field("priority", v.priority)
        .field("address", config::to_string(v.address))
        .field("location", option(v.location, [](const auto& l) { return debug(l); }))
        .finish();
}

std::string debug(const EndpointStatus& v) {
    return Record("EndpointStatus")
        .field("address", quote_text(v.address))
        .field("location", option(v.location, [](const auto& l) { return debug(l); }))
        .finish();
}

std::string debug(const ClientCapabilities& v) {
    // The mode appears by name here, while its JSON form is the number: Router against 2.
    return Record("ClientCapabilities")
        .field("exit_node", v.exit_node)
        .field("super_layer", to_string(v.super_layer))
        .field("routes", list(v.routes, [](const auto& r) { return quote_text(r); }))
        .finish();
}

std::string debug(const ClientOrbStatus& v) {
    return Record("ClientOrbStatus")
        .field("status", list(v.status, [](const auto& s) { return orb::debug(s); }))
        .field("id", v.id.debug())
        .finish();
}

void to_json(nlohmann::json& j, SuperLayerMode m) {
    // The enumerator's numeric value is the wire form, so renumbering the enum changes the JSON.
    j = static_cast<unsigned>(m);
}

void from_json(const nlohmann::json& j, SuperLayerMode& m) {
    // Accepts signed and unsigned integers alike, but not 1.0, true, null or a quoted "1", which
    // get<> might otherwise convert or report differently.
    if (!j.is_number_integer()) {
        throw nlohmann::json::type_error::create(302, "super layer mode must be an integer 0 to 2", &j);
    }
    // Signed and unsigned values are checked alike: 0 to 2 only.
    const bool in_range = j.is_number_unsigned() ? j.get<std::uint64_t>() <= 2
                                                 : (j.get<std::int64_t>() >= 0 && j.get<std::int64_t>() <= 2);
    // Each stored form was compared in its own type, so no conversion altered the number under
    // test: 255 fails the upper bound, -1 the lower one.
    if (!in_range)
        throw nlohmann::json::out_of_range::create(406, "super layer mode must be 0, 1 or 2", &j);
    // Assigned last, so a refused value leaves m as it was. After the check the number is 0 to 2
    // and fits int64_t from either stored form.
    m = static_cast<SuperLayerMode>(j.get<std::int64_t>());
}

}  // namespace client

namespace network {

std::string_view to_string(DeviceType t) {
    // Whatever is not Normal prints as System, so a further device type would need its own branch.
    return t == DeviceType::Normal ? "Normal" : "System";
}
std::string_view to_string(AclAction a) {
    // Whatever is not Allow prints as Deny.
    return a == AclAction::Allow ? "Allow" : "Deny";
}

std::string debug(const PathKind& v) {
    struct Visitor {
        std::string operator()(const PathKind::Auto&) const { return "Auto"; }
        std::string operator()(const PathKind::Direct&) const { return "Direct"; }
        std::string operator()(const PathKind::Orb& o) const { return Record("Orb").field("id", o.id).finish(); }
        std::string operator()(const PathKind::MultiOrb& m) const {
            return Record("MultiOrb").field("left", m.left).field("right", m.right).finish();
        }
    };
    // std::visit needs a matching operator() for each alternative, so a new path kind does not
    // compile until the visitor handles it.
    return std::visit(Visitor{}, v.value);
}

std::string debug(const OverridePath& v) {
    return Record("OverridePath").field("to", v.to.debug()).field("kind", debug(v.kind)).finish();
}

std::string debug(const PortRange& v) {
    return Record("PortRange").field("start", v.start).field("end", v.end).finish();
}

std::string debug(const AclEntry& v) {
    // Source ports are single numbers and destination ports are ranges, hence the two element
    // printers: 80 prints as 80, but 22 to 23 as a PortRange record.
    return Record("AclEntry")
        .field("source", quote_text(v.source))
        .field("destination", quote_text(v.destination))
        .field("protocol", v.protocol)
        .field("source_ports", list(v.source_ports, [](auto p) { return fmt::format("{}", p); }))
        .field("destination_ports", list(v.destination_ports, [](const auto& p) { return debug(p); }))
        .field("action", to_string(v.action))
        .finish();
}

std::string debug(const RouteEntry& v) {
    return Record("RouteEntry")
        .field("id", v.id)
        .field("destination", config::to_string(v.destination))
        .field("next_hop", v.next_hop.to_string())
        .finish();
}

std::string debug(const RouteTable& v) {
    // One printer serves both address families; an empty table still prints both lists, as [].
    auto entries = [](const std::vector<RouteEntry>& e) {
        return list(e, [](const auto& r) { return debug(r); });
    };
    return Record("RouteTable").field("ipv4", entries(v.ipv4)).field("ipv6", entries(v.ipv6)).finish();
}

std::string debug(const PeerInfo& v) {
    // Key bytes print as decimal numbers, not hex: 0x0a shows as 10.
    auto bytes = [](const std::vector<std::uint8_t>& b) {
        return list(b, [](auto x) { return fmt::format("{}", x); });
    };
    return Record("PeerInfo")
        .field("id", v.id.debug())
        .field("public_key", bytes(v.public_key))
        .field("encryption_key", bytes(v.encryption_key))
        .field("expire", v.expire)
        .field("candidates", list(v.candidates, [](const auto& c) { return client::debug(c); }))
        .field("last_seen", v.last_seen)
        .field("country", quote_text(v.country))
        .field("device_type", to_string(v.device_type))
        .field("address", list(v.address, addr_text))
        .finish();
}

std::string debug(const NetworkConfig& v) {
    // A missing dns prints None, whereas a present list goes through list even when empty, so the
    // two cases stay distinct. The address lists use the named helpers, the record lists a lambda
    // over debug.
    return Record("NetworkConfig")
        .field("id", v.id.debug())
        .field("address", list(v.address, net_text))
        .field("dns", option(v.dns, [](const auto& d) { return list(d, addr_text); }))
        .field("peers", list(v.peers, [](const auto& p) { return debug(p); }))
        .field("acl", list(v.acl, [](const auto& a) { return debug(a); }))
        .field("routes", debug(v.routes))
        .field("paths", list(v.paths, [](const auto& p) { return debug(p); }))
        .finish();
}

}  // namespace network

}  // namespace tarnwick_core::config
