#include "tarnwick_records/writers.hpp"

#include <nlohmann/json.hpp>

namespace tarnwick_records::write {

namespace {
using Json = nlohmann::ordered_json;

std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class Id>
Json id_or_null(const std::optional<Id>& id) {
    return id ? Json(id->to_string()) : Json(nullptr);
}

Json meta_json(const PathMeta& m) {
    switch (m.kind) {
        case PathMeta::Kind::Orb: return Json{{"Orb", m.first}};
        case PathMeta::Kind::MultiOrb: return Json{{"MultiOrb", Json::array({m.first, m.second})}};
        case PathMeta::Kind::Direct: return "Direct";
        case PathMeta::Kind::Auto: break;
    }
    return "Auto";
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
    j["super_layer"] = r.super_layer ? Json(static_cast<unsigned>(*r.super_layer)) : Json(nullptr);
    return dump(j);
}

std::string json(const api::SetSuperLayerRoutes& r) {
    Json j = Json::object();
    j["routes"] = Json::array();
    for (const auto& route : r.routes)
        j["routes"].push_back(route);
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

}  // namespace tarnwick_records::write
