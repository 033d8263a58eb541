#pragma once
// Strict readers of the shared records (json_reader.hpp): object form with keys
// in any order and unknown keys skipped, positional (array) form, a repeated
// declared key or an absent required one fails naming the key, a read gives no
// partial record. Ids read with the HexIdError texts; maps keyed by DeviceID
// keep the later of two keys that decode to the same id.

#include <map>
#include <string_view>
#include <vector>

#include "tarnwick_records/json_reader.hpp"
#include "tarnwick_records/records.hpp"

namespace tarnwick_records::read {

using json::Reader;
using json::Result;

// One reader per value type; each consumes one JSON value.
[[nodiscard]] Result<void> value(Reader& r, bool& out);
[[nodiscard]] Result<void> value(Reader& r, std::string& out);
[[nodiscard]] Result<void> value(Reader& r, std::uint8_t& out);
[[nodiscard]] Result<void> value(Reader& r, std::uint32_t& out);
[[nodiscard]] Result<void> value(Reader& r, NetId& out);
[[nodiscard]] Result<void> value(Reader& r, DeviceID& out);
[[nodiscard]] Result<void> value(Reader& r, SuperLayerMode& out);
[[nodiscard]] Result<void> value(Reader& r, SocketAddr& out);
[[nodiscard]] Result<void> value(Reader& r, PathMeta& out);
[[nodiscard]] Result<void> value(Reader& r, Path& out);
[[nodiscard]] Result<void> value(Reader& r, OrbStatus& out);
[[nodiscard]] Result<void> value(Reader& r, OrbGroupStatus& out);
[[nodiscard]] Result<void> value(Reader& r, PairState& out);
[[nodiscard]] Result<void> value(Reader& r, CandidateStatus& out);
[[nodiscard]] Result<void> value(Reader& r, P2PInfo& out);
[[nodiscard]] Result<void> value(Reader& r, daemon::ClientStatus& out);
[[nodiscard]] Result<void> value(Reader& r, daemon::NetworkStatus& out);
[[nodiscard]] Result<void> value(Reader& r, daemon::SuperLayerStatus& out);
[[nodiscard]] Result<void> value(Reader& r, daemon::Settings& out);
[[nodiscard]] Result<void> value(Reader& r, daemon::NetworkConfig& out);
[[nodiscard]] Result<void> value(Reader& r, daemon::DaemonStatus& out);
[[nodiscard]] Result<void> value(Reader& r, api::Version& out);
[[nodiscard]] Result<void> value(Reader& r, api::ListAvailableResponse& out);
[[nodiscard]] Result<void> value(Reader& r, api::LoginRequest& out);
[[nodiscard]] Result<void> value(Reader& r, api::ConnectRequest& out);
[[nodiscard]] Result<void> value(Reader& r, api::SetExitNode& out);
[[nodiscard]] Result<void> value(Reader& r, api::SetOverridePaths& out);
[[nodiscard]] Result<void> value(Reader& r, api::SetCapabilities& out);
[[nodiscard]] Result<void> value(Reader& r, api::SetSuperLayerRoutes& out);
[[nodiscard]] Result<void> value(Reader& r, api::SetRoutePermission& out);
[[nodiscard]] Result<void> value(Reader& r, api::SetAutoConnect& out);

template <class T>
[[nodiscard]] Result<void> value(Reader& r, std::vector<T>& out) {
    std::vector<T> list;
    auto ok = r.read_array("a sequence", [&](std::size_t) -> Result<void> {
        T item{};
        if (auto e = value(r, item); !e)
            return e;
        list.push_back(std::move(item));
        return {};
    });
    if (!ok)
        return ok;
    out = std::move(list);
    return {};
}

// A JSON object keyed by DeviceID text.
template <class T>
[[nodiscard]] Result<void> value(Reader& r, std::map<DeviceID, T>& out) {
    std::map<DeviceID, T> map;
    auto ok = r.read_object("a map", [&](const std::string& key) -> Result<void> {
        auto id = DeviceID::from_str(key);
        if (!id)
            return std::unexpected(r.error(id.error().to_string()));
        T item{};
        if (auto e = value(r, item); !e)
            return e;
        map.insert_or_assign(*id, std::move(item));
        return {};
    });
    if (!ok)
        return ok;
    out = std::move(map);
    return {};
}

template <class T>
[[nodiscard]] Result<void> value(Reader& r, std::optional<T>& out) {
    if (r.peek() == json::Kind::Null) {
        out.reset();
        return r.read_null("null");
    }
    T item{};
    if (auto e = value(r, item); !e)
        return e;
    out = std::move(item);
    return {};
}

// A whole body (only whitespace after the value).
template <class T>
[[nodiscard]] Result<T> body(std::string_view text, std::size_t max_depth = Reader::kNoLimit) {
    return json::read_body<T>(text, [](Reader& r, T& out) { return value(r, out); }, max_depth);
}

// The "{id}" parameter of a route, from the router's decoded name and value
// pairs: "duplicate field `id`", "missing field `id`", or the HexIdError text.
[[nodiscard]] std::expected<DeviceID, std::string> id_param(
    const std::vector<std::pair<std::string, std::string>>& params);

// A path record (api::DeviceStatusRequest, api::DebugRestartP2P) from the
// route's parameters, by id_param.
template <class PathRecord>
[[nodiscard]] std::expected<PathRecord, std::string> path_record(
    const std::vector<std::pair<std::string, std::string>>& params) {
    auto id = id_param(params);
    if (!id)
        return std::unexpected(std::move(id.error()));
    return PathRecord{*id};
}

}  // namespace tarnwick_records::read
