/*
 * Builds JSON text for requests and status records, the counterpart of the value readers. Small
 * helpers turn ids, path metadata and lists into Json nodes, the value and json functions assemble
 * them into objects, and dump makes the final string. Keys keep the order in which they are
 * assigned, because Json is the ordered variant. Unset optional members are written as null
 * instead of being left out.
 */
#include "tarnwick_records/writers.hpp"

#include <nlohmann/json.hpp>

namespace tarnwick_records::write {

namespace {
using Json = nlohmann::ordered_json;

// The -1 selects compact output on one line. With the replace handler, invalid UTF-8 in a string
// becomes the replacement character; the default handler would throw.
std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class Id>
Json id_or_null(const std::optional<Id>& id) {
    return id ? Json(id->to_string()) : Json(nullptr);
}

// Variants with data become an object with one key, the others a bare string, both of which the
// PathMeta reader accepts.
Json meta_json(const PathMeta& m) {
    switch (m.kind) {
        // A braced list of pairs that start with a string is built as an object, so orb(5) gives
        // {"Orb": 5} and not a nested array.
        case PathMeta::Kind::Orb: return Json{{"Orb", m.first}};
        case PathMeta::Kind::MultiOrb: return Json{{"MultiOrb", Json::array({m.first, m.second})}};
        case PathMeta::Kind::Direct: return "Direct";
        case PathMeta::Kind::Auto: break;
    }
    // Auto breaks out of the switch to here, and so would a kind that no case names.
    return "Auto";
}

// Written as a number because the reader expects 0, 1 or 2; a name would be rejected.
Json mode_json(SuperLayerMode mode) {
    return static_cast<unsigned>(mode);
}

Json strings(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items)
        out.push_back(item);
    return out;
}

template <class Id>
Json ids(const std::vector<Id>& items) {
    Json out = Json::array();
    for (const auto& id : items)
        out.push_back(id.to_string());
    return out;
}

Json path_json(const Path& p) {
    Json j = Json::object();
    j["target"] = p.target.to_string();
    j["meta"] = meta_json(p.meta);
    j["endpoint"] = p.endpoint ? Json(p.endpoint->to_string()) : Json(nullptr);
    return j;
}

// An object keyed by device id text.
template <class V, class F>
Json by_device(const std::map<DeviceID, V>& map, F&& write) {
    Json out = Json::object();
    // The map is walked in DeviceID order and Json keeps insertion order, so equal maps give equal
    // text.
    for (const auto& [id, v] : map)
        out[id.to_string()] = write(v);
    return out;
}

Json network_json(const daemon::NetworkStatus& n) {
    Json j = Json::object();
    j["id"] = n.id.to_string();
    j["address"] = strings(n.address);
    j["paths"] = by_device(n.paths, path_json);
    j["override_paths"] = by_device(n.override_paths, meta_json);
    return j;
}

Json networks_json(const std::vector<daemon::NetworkStatus>& networks) {
    Json out = Json::array();
    for (const auto& n : networks)
        out.push_back(network_json(n));
    return out;
}
}  // namespace

std::string json(const api::LoginRequest& r) {
    Json j = Json::object();
    j["url"] = r.url ? Json(*r.url) : Json(nullptr);
    j["token"] = r.token;
    j["force"] = r.force;
    return dump(j);
}

std::string json(const api::ConnectRequest& r) {
    Json j = Json::object();
    j["network"] = r.network.to_string();
    return dump(j);
}

std::string json(const api::SetExitNode& r) {
    Json j = Json::object();
    j["network"] = id_or_null(r.network);
    j["exit_node"] = id_or_null(r.exit_node);
    return dump(j);
}

// Gives paths the layout of override_paths in network_json: device id text mapped to path
// metadata.
std::string json(const api::SetOverridePaths& r) {
    Json j = Json::object();
    j["network"] = r.network.to_string();
    Json paths = Json::object();
    for (const auto& [id, meta] : r.paths)
        paths[id.to_string()] = meta_json(meta);
    j["paths"] = std::move(paths);
    return dump(j);
}

std::string json(const api::SetCapabilities& r) {
    Json j = Json::object();
    j["exit_node"] = r.exit_node ? Json(*r.exit_node) : Json(nullptr);
    j["super_layer"] = r.super_layer ? mode_json(*r.super_layer) : Json(nullptr);
    return dump(j);
}

std::string json(const api::SetSuperLayerRoutes& r) {
    Json j = Json::object();
    j["routes"] = strings(r.routes);
    return dump(j);
}

std::string json(const api::SetRoutePermission& r) {
    Json j = Json::object();
    j["permission"] = r.permission ? Json(*r.permission) : Json(nullptr);
    j["network_id"] = id_or_null(r.network_id);
    return dump(j);
}

std::string json(const PathMeta& m) {
    return dump(meta_json(m));
}

// Returns a Json node, not text, so that DaemonStatus can nest it; dumping here would embed it as
// a quoted string.
Json value(const daemon::Settings& s) {
    Json j = Json::object();
    j["exit_node"] = s.exit_node;
    j["super_layer"] = mode_json(s.super_layer);
    j["adv_routes"] = strings(s.adv_routes);
    j["auto_connect"] = s.auto_connect;
    j["networks"] = ids(s.networks);
    return j;
}

Json value(const daemon::DaemonStatus& s) {
    Json j = Json::object();
    j["login"] = s.login;
    j["version"] =
        Json{{"version", s.version.version}, {"commit", s.version.commit}, {"build_date", s.version.build_date}};
    j["client"] = s.client ? Json{{"id", s.client->id.to_string()}} : Json(nullptr);
    j["networks"] = networks_json(s.networks);
    j["super_layer"] = s.super_layer
                           ? Json{{"mode", mode_json(s.super_layer->mode)}, {"routes", strings(s.super_layer->routes)}}
                           : Json(nullptr);
    j["exit_node"] = id_or_null(s.exit_node);
    // The optional is tested before it is dereferenced, and the call resolves to the Settings
    // overload above.
    j["settings"] = s.settings ? value(*s.settings) : Json(nullptr);
    return j;
}

std::string json(const daemon::DaemonStatus& s) {
    return dump(value(s));
}

// Each network is written as an object holding just its id, unlike ListResponse, which writes the
// full network status.
std::string json(const api::ListAvailableResponse& r) {
    Json networks = Json::array();
    for (const auto& n : r.networks)
        networks.push_back(Json{{"id", n.id.to_string()}});
    return dump(Json{{"networks", std::move(networks)}});
}

std::string json(const api::ListResponse& r) {
    return dump(Json{{"networks", networks_json(r.networks)}});
}

}  // namespace tarnwick_records::write
