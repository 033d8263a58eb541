#pragma once
// What the device exchanges with the control server about itself and its peers
// (tarnwick_core::config::client): published endpoints (Candidate), the server's
// view of uploaded endpoints, the device's capabilities, and peers' relay status.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarnwick_core/config/ip.hpp"
#include "tarnwick_core/config/orb.hpp"
#include "tarnwick_identity/id.hpp"

namespace tarnwick_core::config::client {

// Geographic location of an endpoint; latitude and longitude stay the texts the
// control server sends.
struct EndpointLocation {
    std::string continent;
    std::string country;
    std::string city;
    std::string lat;
    std::string lon;

    friend bool operator==(const EndpointLocation&, const EndpointLocation&) = default;
};

enum class CandidateType : std::uint8_t { Host = 0, PeerReflexive = 1, ServerReflexive = 2, Relayed = 3 };

// A published endpoint (the control server's form of a P2P candidate).
struct Candidate {
    std::optional<EndpointLocation> location;
    SocketAddr address;
    std::uint64_t id = 0;
    std::uint32_t priority = 0;
    CandidateType typ = CandidateType::Host;

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The control server's answer for one uploaded endpoint.
struct EndpointStatus {
    std::string address;
    std::optional<EndpointLocation> location;

    friend bool operator==(const EndpointStatus&, const EndpointStatus&) = default;
};

// Super-layer mode; its JSON form is the bare number 0, 1 or 2.
enum class SuperLayerMode : std::uint8_t { Off = 0, Nat = 1, Router = 2 };

// What the device reports about itself.
struct ClientCapabilities {
    bool exit_node = false;  // offers itself as an exit node
    SuperLayerMode super_layer = SuperLayerMode::Off;
    std::vector<std::string> routes;  // advertised routes, as given

    friend bool operator==(const ClientCapabilities&, const ClientCapabilities&) = default;
};

// One peer's relay status as the control server relays it.
struct ClientOrbStatus {
    std::vector<orb::OrbGroupStatus> status;
    tarnwick_identity::id::DeviceID id;

    friend bool operator==(const ClientOrbStatus&, const ClientOrbStatus&) = default;
};

std::string_view to_string(CandidateType t);   // "Host", "PeerReflexive", ...
std::string_view to_string(SuperLayerMode m);  // "Off", "Nat", "Router"

std::string debug(const EndpointLocation& v);
std::string debug(const Candidate& v);  // fields id, typ, priority, address, location
std::string debug(const EndpointStatus& v);
std::string debug(const ClientCapabilities& v);
std::string debug(const ClientOrbStatus& v);

// JSON: a bare number. Reading refuses null, non-integers and numbers above 2
// (nlohmann::json::type_error / out_of_range, as nlohmann readers report).
void to_json(nlohmann::json& j, SuperLayerMode m);
void from_json(const nlohmann::json& j, SuperLayerMode& m);

}  // namespace tarnwick_core::config::client
