/*
 * Converts the daemon's status and settings types into the record types and into JSON. The record
 * overloads build on one another: a path converts its meta and, where it has one, its endpoint.
 * Settings reach JSON through their record and the records' writer, while device, P2P and orb
 * statuses are put together here directly. One function goes the other way, from a recorded path
 * meta to the core's. Each works only on its argument and takes no lock, so a caller passing live
 * data must keep it stable meanwhile.
 */
#include "tarnwick/daemon/status.hpp"

#include "tarnwick_core/p2p/status_json.hpp"
#include "tarnwick_records/writers.hpp"

#include <algorithm>

namespace tarnwick::daemon {

using Json = nlohmann::ordered_json;

namespace {

// A link-local scope stays a number (the client reads no interface name).
tarnwick_records::SocketAddr record(const tarnwick_core::SocketAddr& address) {
    tarnwick_records::SocketAddr out;
    out.port = address.port();
    const auto ip = address.address();
    if (ip.is_v6()) {
        out.v6 = true;
        out.scope = ip.to_v6().scope_id();
        const auto bytes = ip.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.ip.begin());
    } else {
        // Four bytes fill only the front of the array that IPv6 fills with sixteen, so a reader
        // must check v6 before using ip. The flag and the scope keep their defaults here.
        const auto bytes = ip.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.ip.begin());
    }
    return out;
}

}  // namespace

tarnwick_records::PathMeta record(const tarnwick_core::path::PathMeta& meta) {
    using Core = tarnwick_core::path::PathMeta;
    using Record = tarnwick_records::PathMeta;
    if (const auto* orb = std::get_if<Core::Orb>(&meta.value))
        return Record::orb(orb->group);
    if (const auto* multi = std::get_if<Core::MultiOrb>(&meta.value))
        return Record::multi_orb(multi->left, multi->right);
    // What is neither an orb, a pair of orbs nor direct is recorded as auto.
    return meta.is_direct() ? Record::direct() : Record::auto_();
}

tarnwick_records::Path record(const tarnwick_core::path::Path& path) {
    tarnwick_records::Path out{path.target, record(path.meta), std::nullopt};
    if (path.endpoint)
        out.endpoint = record(*path.endpoint);
    return out;
}

// Both forms number the modes as they are written: 0 off, 1 NAT, 2 router.
static_assert(static_cast<int>(SuperLayerMode::Router) == static_cast<int>(tarnwick_records::SuperLayerMode::L3Router));

tarnwick_records::daemon::Settings record(const Settings& settings) {
    // The values go in by position, so their order must follow the record's. The mode is cast by
    // number, which is why the two enums must agree.
    return {settings.exit_node, static_cast<tarnwick_records::SuperLayerMode>(settings.super_layer),
            settings.adv_routes, settings.auto_connect, settings.networks};
}

tarnwick_core::path::PathMeta core(const tarnwick_records::PathMeta& meta) {
    using Kind = tarnwick_records::PathMeta::Kind;
    using Core = tarnwick_core::path::PathMeta;
    switch (meta.kind) {
        case Kind::Orb: return Core::orb(meta.first);
        case Kind::MultiOrb: return Core::multi_orb(meta.first, meta.second);
        case Kind::Direct: return Core::direct();
        // Leaves the switch for the return below it, so a kind outside the enumerators also ends
        // as automatic.
        case Kind::Auto: break;
    }
    return Core::automatic();
}

Json to_value(const Settings& v) {
    return tarnwick_records::write::value(record(v));
}

Json to_value(const DeviceStatus& v) {
    Json j = Json::object();
    j["id"] = v.id.to_string();
    // Both keys are written even without a status: a missing one is null, not left out.
    j["orb"] = v.orb ? Json(*v.orb) : Json(nullptr);
    j["p2p"] = v.p2p ? Json(*v.p2p) : Json(nullptr);
    return j;
}

Json to_value(const P2PStatusMap& v) {
    // Starting from an object makes an empty map come out as {} and not as null.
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
