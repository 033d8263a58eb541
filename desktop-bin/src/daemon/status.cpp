#include "tarnwick/daemon/status.hpp"

#include "tarnwick_core/p2p/status_json.hpp"
#include "tarnwick_records/version.hpp"

namespace tarnwick::daemon {

using Json = nlohmann::ordered_json;

namespace {

template <class T>
Json optional_value(const std::optional<T>& v) {
    return v ? to_value(*v) : Json(nullptr);
}

template <class T>
Json array_of(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items)
        out.push_back(to_value(item));
    return out;
}

Json strings(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& s : items)
        out.push_back(s);
    return out;
}

Json mode_value(SuperLayerMode mode) {
    return static_cast<unsigned>(mode);
}

}  // namespace

Version Version::current() {
    return Version{tarnwick_records::kVersion, tarnwick_records::commit_sha(), tarnwick_records::build_timestamp()};
}

Json to_value(const Version& v) {
    Json j = Json::object();
    j["version"] = v.version;
    j["commit"] = v.commit;
    j["build_date"] = v.build_date;
    return j;
}

Json to_value(const ClientStatus& v) {
    Json j = Json::object();
    j["id"] = v.id.to_string();
    return j;
}

Json to_value(const NetworkStatus& v) {
    Json j = Json::object();
    j["id"] = v.id.to_string();
    j["address"] = strings(v.address);
    Json paths = Json::object();
    for (const auto& [id, path] : v.paths)
        paths[id.to_string()] = Json(path);
    j["paths"] = std::move(paths);
    Json overrides = Json::object();
    for (const auto& [id, meta] : v.override_paths)
        overrides[id.to_string()] = Json(meta);
    j["override_paths"] = std::move(overrides);
    return j;
}

Json to_value(const SuperLayerStatus& v) {
    Json j = Json::object();
    j["mode"] = mode_value(v.mode);
    j["routes"] = strings(v.routes);
    return j;
}

Json to_value(const Settings& v) {
    Json j = Json::object();
    j["exit_node"] = v.exit_node;
    j["super_layer"] = mode_value(v.super_layer);
    j["adv_routes"] = strings(v.adv_routes);
    j["auto_connect"] = v.auto_connect;
    Json networks = Json::array();
    for (const auto& id : v.networks)
        networks.push_back(id.to_string());
    j["networks"] = std::move(networks);
    return j;
}

Json to_value(const DaemonStatus& v) {
    Json j = Json::object();
    j["login"] = v.login;
    j["version"] = to_value(v.version);
    j["client"] = optional_value(v.client);
    j["networks"] = array_of(v.networks);
    j["super_layer"] = optional_value(v.super_layer);
    j["exit_node"] = v.exit_node ? Json(v.exit_node->to_string()) : Json(nullptr);
    j["settings"] = optional_value(v.settings);
    return j;
}

Json to_value(const DeviceStatus& v) {
    Json j = Json::object();
    j["id"] = v.id.to_string();
    j["orb"] = v.orb ? Json(*v.orb) : Json(nullptr);
    j["p2p"] = v.p2p ? Json(*v.p2p) : Json(nullptr);
    return j;
}

Json to_value(const NetworkConfig& v) {
    Json j = Json::object();
    j["id"] = v.id.to_string();
    return j;
}

Json to_value(const ListResponse& v) {
    Json j = Json::object();
    j["networks"] = array_of(v.networks);
    return j;
}

Json to_value(const ListAvailableResponse& v) {
    Json j = Json::object();
    j["networks"] = array_of(v.networks);
    return j;
}

Json to_value(const P2PStatusMap& v) {
    Json j = Json::object();
    for (const auto& [id, info] : v)
        j[id.to_string()] = Json(info);
    return j;
}

Json to_value(const std::vector<OrbGroupStatus>& v) {
    Json j = Json::array();
    for (const auto& group : v)
        j.push_back(Json(group));
    return j;
}

}  // namespace tarnwick::daemon
