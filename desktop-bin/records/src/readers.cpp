/*
 * Turns JSON into records through one overload set, value(Reader&, T&), where the type of the
 * target picks the parsing. Scalar, id and enum overloads pull a token from the Reader, check it
 * and assign out as their last step. Struct overloads hand record a list of Field entries whose
 * callbacks call value again for a member, so nesting follows the member types. They share one
 * Reader, so values must be consumed in the order they arrive. id_param stands apart: it takes
 * name and text pairs instead of JSON and reports errors as plain strings.
 */
#include "tarnwick_records/readers.hpp"

#include <fmt/format.h>

#include <array>

namespace tarnwick_records::read {

using json::Field;
using json::Kind;
using json::Presence;

namespace {

// Binds one key name to one member. T decides which value overload the callback runs, so a member
// type needs its own overload before it can be listed in a record.
template <class T>
Field field(std::string_view name, Presence p, T& target) {
    // The callback holds a reference to target, so the Field must not be used after the record it
    // points into is gone.
    return Field{name, p, [&target](Reader& r) { return value(r, target); }};
}

// Shared by the NetId and DeviceID overloads. It reads a string and leaves the check of the text
// to Id::from_str; a failure there is rewrapped with r.error, so callers see the Reader's error
// type with the id's message inside.
template <class Id>
Result<void> hex_id(Reader& r, Id& out) {
    auto text = r.read_string("a hex encoded string");
    if (!text)
        return std::unexpected(text.error());
    auto id = Id::from_str(*text);
    if (!id)
        return std::unexpected(r.error(id.error().to_string()));
    out = *id;
    return {};
}

using json::record;

}  // namespace

Result<void> value(Reader& r, bool& out) {
    auto v = r.read_bool();
    if (!v)
        return std::unexpected(v.error());
    out = *v;
    return {};
}

Result<void> value(Reader& r, std::string& out) {
    auto v = r.read_string();
    if (!v)
        return std::unexpected(v.error());
    out = std::move(*v);
    return {};
}

// The limit passed to read_unsigned has to fit the target's width, because the cast below would
// silently wrap a larger number: 256 would be stored as 0.
Result<void> value(Reader& r, std::uint8_t& out) {
    auto v = r.read_unsigned(0xff, "u8");
    if (!v)
        return std::unexpected(v.error());
    out = static_cast<std::uint8_t>(*v);
    return {};
}

Result<void> value(Reader& r, std::uint32_t& out) {
    auto v = r.read_unsigned(0xffffffffu, "u32");
    if (!v)
        return std::unexpected(v.error());
    out = static_cast<std::uint32_t>(*v);
    return {};
}

Result<void> value(Reader& r, NetId& out) {
    return hex_id(r, out);
}

Result<void> value(Reader& r, DeviceID& out) {
    return hex_id(r, out);
}

// The mode travels as a number, not a name. It goes through the uint8_t overload first, so the
// range check here only has to deal with 0 to 255.
Result<void> value(Reader& r, SuperLayerMode& out) {
    std::uint8_t n = 0;
    if (auto ok = value(r, n); !ok)
        return ok;
    // Must come before the cast, which would accept any number: 2 passes, 3 is reported as an
    // invalid value and out keeps its old content.
    if (n > 2)
        return std::unexpected(r.error(fmt::format("invalid value: {}, expected one of: {}, {}, {}", n, 0, 1, 2)));
    out = static_cast<SuperLayerMode>(n);
    return {};
}

Result<void> value(Reader& r, SocketAddr& out) {
    auto text = r.read_string("socket address");
    if (!text)
        return std::unexpected(text.error());
    auto addr = SocketAddr::parse(*text);
    if (!addr)
        return std::unexpected(r.error("invalid socket address syntax"));
    out = *addr;
    return {};
}

// Accepts two shapes. A variant without data may be a bare string such as "Direct" or an object
// such as {"Direct": null}; a variant with data must be an object with one key, such as {"Orb": 5}
// or {"MultiOrb": [1, 2]}. The kind of the next token selects the branch before anything is read.
Result<void> value(Reader& r, PathMeta& out) {
    static constexpr std::string_view kUnknown = "expected one of `Orb`, `MultiOrb`, `Direct`, `Auto`";
    const Kind k = r.peek();
    if (k == Kind::String) {
        auto name = r.read_string();
        if (!name)
            return std::unexpected(name.error());
        if (*name == "Direct") {
            out = PathMeta::direct();
        } else if (*name == "Auto") {
            out = PathMeta::auto_();
        } else if (*name == "Orb") {
            // Orb and MultiOrb are known names but need data that a bare string can't carry, so
            // they get their own messages instead of the unknown variant one.
            return std::unexpected(r.error("invalid type: unit variant, expected newtype variant"));
        } else if (*name == "MultiOrb") {
            return std::unexpected(r.error("invalid type: unit variant, expected tuple variant"));
        } else {
            return std::unexpected(r.error(fmt::format("unknown variant `{}`, {}", *name, kUnknown)));
        }
        return {};
    }
    if (k != Kind::Object)
        return std::unexpected(r.invalid_type("enum PathMeta"));
    // Doubles as the marker that a key was already handled: it is empty until the first key has
    // been read in full.
    std::optional<PathMeta> meta;
    auto ok = r.read_object("enum PathMeta", [&](const std::string& key) -> Result<void> {
        // Rejects a second key before its value is looked at, even when it repeats the first key.
        if (meta)
            return std::unexpected(r.error("invalid length 2, expected a map with a single key"));
        if (key == "Orb") {
            std::uint32_t n = 0;
            if (auto e = value(r, n); !e)
                return e;
            meta = PathMeta::orb(n);
        } else if (key == "MultiOrb") {
            static constexpr std::string_view kTuple = "tuple variant PathMeta::MultiOrb";
            std::array<std::uint32_t, 2> ids{};
            std::size_t n = 0;
            // The callback stores elements by index and read_array reports the element count in n.
            // For [7, 8] both slots are filled, n is 2 and the result is multi_orb(7, 8).
            auto e = r.read_array(
                kTuple,
                [&](std::size_t i) -> Result<void> {
                    // Guards the write to ids, which has two slots. With [7, 8, 9] the third
                    // element arrives as i = 2 and the error names length 3.
                    if (i >= 2)
                        return std::unexpected(
                            r.error(fmt::format("invalid length {}, expected {} with 2 elements", i + 1, kTuple)));
                    return value(r, ids[i]);
                },
                &n);
            if (!e)
                return e;
            // A short array never trips the check in the callback, so it is caught here: [7]
            // leaves n at 1, and without this test the second id would silently be 0.
            if (n < 2)
                return std::unexpected(r.error(fmt::format("invalid length {}, expected {} with 2 elements", n, kTuple)));
            meta = PathMeta::multi_orb(ids[0], ids[1]);
        } else if (key == "Direct" || key == "Auto") {
            // The null carries no data but still has to be consumed, or the Reader would be left
            // standing on it when the object continues.
            if (auto e = r.read_null("unit variant"); !e)
                return e;
            meta = key == "Direct" ? PathMeta::direct() : PathMeta::auto_();
        } else {
            return std::unexpected(r.error(fmt::format("unknown variant `{}`, {}", key, kUnknown)));
        }
        return {};
    });
    if (!ok)
        return ok;
    // An empty object never runs the callback, so meta is still unset and must not be dereferenced
    // below.
    if (!meta)
        return std::unexpected(r.error("invalid length 0, expected a map with a single key"));
    out = *meta;
    return {};
}

Result<void> value(Reader& r, PairState& out) {
    // The position in this table is the numeric value of the enumerator, since by_name casts the
    // index: "Failed" is found at 2 and becomes the PairState with value 2. Reordering the names
    // or the enum alone would map states wrongly without any error.
    static constexpr std::array<std::string_view, 5> kNames{"Waiting", "Succeed", "Failed", "InProgress", "Frozen"};
    auto by_name = [&](const std::string& name, PairState& into) -> Result<void> {
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            if (kNames[i] == name) {
                into = static_cast<PairState>(i);
                return {};
            }
        }
        return std::unexpected(r.error(fmt::format(
            "unknown variant `{}`, expected one of `Waiting`, `Succeed`, `Failed`, `InProgress`, `Frozen`", name)));
    };
    // Takes the same two shapes as the variants without data in PathMeta: "Failed" or {"Failed":
    // null}.
    const Kind k = r.peek();
    if (k == Kind::String) {
        auto name = r.read_string();
        if (!name)
            return std::unexpected(name.error());
        return by_name(*name, out);
    }
    if (k != Kind::Object)
        return std::unexpected(r.invalid_type("enum PairState"));
    // Counts keys because tmp, unlike an optional, can't show whether it was ever set. Without the
    // zero check after the read, {} would come out as Waiting.
    std::size_t keys = 0;
    PairState tmp = PairState::Waiting;
    auto ok = r.read_object("enum PairState", [&](const std::string& key) -> Result<void> {
        if (++keys > 1)
            return std::unexpected(r.error("invalid length 2, expected a map with a single key"));
        // The name is checked before the null is read, so an unknown variant is reported as such
        // whatever value follows it.
        if (auto e = by_name(key, tmp); !e)
            return e;
        return r.read_null("unit variant");
    });
    if (!ok)
        return ok;
    if (keys == 0)
        return std::unexpected(r.error("invalid length 0, expected a map with a single key"));
    out = tmp;
    return {};
}

// The lambda binds the fields to the object it is handed and not to out, so record decides which
// instance gets filled. endpoint is Optional, the counterpart of the null that path_json writes
// when there is none.
Result<void> value(Reader& r, Path& out) {
    return record(r, out, "struct Path", [](Path& p) {
        return std::vector<Field>{field("target", Presence::Required, p.target),
                                  field("meta", Presence::Required, p.meta),
                                  field("endpoint", Presence::Optional, p.endpoint)};
    });
}

Result<void> value(Reader& r, OrbStatus& out) {
    return record(r, out, "struct OrbStatus", [](OrbStatus& s) {
        return std::vector<Field>{field("id", Presence::Required, s.id),
                                  field("latency", Presence::Required, s.latency),
                                  field("connected", Presence::Required, s.connected)};
    });
}

Result<void> value(Reader& r, OrbGroupStatus& out) {
    return record(r, out, "struct OrbGroupStatus", [](OrbGroupStatus& s) {
        return std::vector<Field>{field("id", Presence::Required, s.id),
                                  field("status", Presence::Required, s.status),
                                  field("latency", Presence::Required, s.latency)};
    });
}

Result<void> value(Reader& r, CandidateStatus& out) {
    return record(r, out, "struct CandidateStatus", [](CandidateStatus& s) {
        return std::vector<Field>{
            field("address", Presence::Required, s.address), field("connected", Presence::Required, s.connected),
            field("latency", Presence::Required, s.latency), field("state", Presence::Required, s.state)};
    });
}

// endpoint is the one Optional member here; state also accepts the single key object form through
// the PairState overload.
Result<void> value(Reader& r, P2PInfo& out) {
    return record(r, out, "struct P2PInfo", [](P2PInfo& s) {
        return std::vector<Field>{
            field("state", Presence::Required, s.state), field("latency", Presence::Required, s.latency),
            field("candidates", Presence::Required, s.candidates), field("endpoint", Presence::Optional, s.endpoint)};
    });
}

Result<void> value(Reader& r, daemon::ClientStatus& out) {
    return record(r, out, "struct ClientStatus", [](daemon::ClientStatus& s) {
        return std::vector<Field>{field("id", Presence::Required, s.id)};
    });
}

// The key names must stay equal to those in network_json, which writes this same record.
Result<void> value(Reader& r, daemon::NetworkStatus& out) {
    return record(r, out, "struct NetworkStatus", [](daemon::NetworkStatus& s) {
        return std::vector<Field>{
            field("id", Presence::Required, s.id), field("address", Presence::Required, s.address),
            field("paths", Presence::Required, s.paths), field("override_paths", Presence::Required, s.override_paths)};
    });
}

Result<void> value(Reader& r, daemon::SuperLayerStatus& out) {
    return record(r, out, "struct SuperLayerStatus", [](daemon::SuperLayerStatus& s) {
        return std::vector<Field>{field("mode", Presence::Required, s.mode),
                                  field("routes", Presence::Required, s.routes)};
    });
}

// Every member is Defaulted, unlike the Required and Optional mix of the status records. A
// super_layer that is given still passes the 0 to 2 check.
Result<void> value(Reader& r, daemon::Settings& out) {
    return record(r, out, "struct Settings", [](daemon::Settings& s) {
        return std::vector<Field>{
            field("exit_node", Presence::Defaulted, s.exit_node),
            field("super_layer", Presence::Defaulted, s.super_layer),
            field("adv_routes", Presence::Defaulted, s.adv_routes),
            field("auto_connect", Presence::Defaulted, s.auto_connect),
            field("networks", Presence::Defaulted, s.networks)};
    });
}

Result<void> value(Reader& r, daemon::NetworkConfig& out) {
    return record(r, out, "struct NetworkConfig", [](daemon::NetworkConfig& s) {
        return std::vector<Field>{field("id", Presence::Required, s.id)};
    });
}

// The Optional members are the ones that the writer emits as null when unset; login, version and
// networks are Required.
Result<void> value(Reader& r, daemon::DaemonStatus& out) {
    return record(r, out, "struct DaemonStatus", [](daemon::DaemonStatus& s) {
        return std::vector<Field>{
            field("login", Presence::Required, s.login),
            field("version", Presence::Required, s.version),
            field("client", Presence::Optional, s.client),
            field("networks", Presence::Required, s.networks),
            field("super_layer", Presence::Optional, s.super_layer),
            field("exit_node", Presence::Optional, s.exit_node),
            field("settings", Presence::Optional, s.settings)};
    });
}

Result<void> value(Reader& r, api::Version& out) {
    return record(r, out, "struct Version", [](api::Version& s) {
        return std::vector<Field>{field("version", Presence::Required, s.version),
                                  field("commit", Presence::Required, s.commit),
                                  field("build_date", Presence::Required, s.build_date)};
    });
}

Result<void> value(Reader& r, api::ListAvailableResponse& out) {
    return record(r, out, "struct ListAvailableResponse", [](api::ListAvailableResponse& s) {
        return std::vector<Field>{field("networks", Presence::Required, s.networks)};
    });
}

// Only token is Required. url is Optional and force is Defaulted, while the matching writer puts
// out all three keys.
Result<void> value(Reader& r, api::LoginRequest& out) {
    return record(r, out, "struct LoginRequest", [](api::LoginRequest& s) {
        return std::vector<Field>{field("url", Presence::Optional, s.url),
                                  field("token", Presence::Required, s.token),
                                  field("force", Presence::Defaulted, s.force)};
    });
}

Result<void> value(Reader& r, api::ConnectRequest& out) {
    return record(r, out, "struct ConnectRequest", [](api::ConnectRequest& s) {
        return std::vector<Field>{field("network", Presence::Required, s.network)};
    });
}

// Both ids are Optional, so the record can hold either one, both or neither; no rule between the
// two is applied here.
Result<void> value(Reader& r, api::SetExitNode& out) {
    return record(r, out, "struct SetExitNode", [](api::SetExitNode& s) {
        return std::vector<Field>{field("network", Presence::Optional, s.network),
                                  field("exit_node", Presence::Optional, s.exit_node)};
    });
}

Result<void> value(Reader& r, api::SetOverridePaths& out) {
    return record(r, out, "struct SetOverridePaths", [](api::SetOverridePaths& s) {
        return std::vector<Field>{field("network", Presence::Required, s.network),
                                  field("paths", Presence::Required, s.paths)};
    });
}

// Two independent Optional settings, where super_layer uses the numeric mode form, so 3 is refused
// here too.
Result<void> value(Reader& r, api::SetCapabilities& out) {
    return record(r, out, "struct SetCapabilities", [](api::SetCapabilities& s) {
        return std::vector<Field>{field("exit_node", Presence::Optional, s.exit_node),
                                  field("super_layer", Presence::Optional, s.super_layer)};
    });
}

Result<void> value(Reader& r, api::SetSuperLayerRoutes& out) {
    return record(r, out, "struct SetSuperLayerRoutes", [](api::SetSuperLayerRoutes& s) {
        return std::vector<Field>{field("routes", Presence::Defaulted, s.routes)};
    });
}

Result<void> value(Reader& r, api::SetRoutePermission& out) {
    return record(r, out, "struct SetRoutePermission", [](api::SetRoutePermission& s) {
        return std::vector<Field>{field("permission", Presence::Optional, s.permission),
                                  field("network_id", Presence::Optional, s.network_id)};
    });
}

Result<void> value(Reader& r, api::SetAutoConnect& out) {
    return record(r, out, "struct SetAutoConnect", [](api::SetAutoConnect& s) {
        return std::vector<Field>{field("auto_connect", Presence::Required, s.auto_connect)};
    });
}

// Finds the single id among the parameters and skips other names. The whole list is scanned even
// after a match, since a later duplicate has to be noticed.
std::expected<DeviceID, std::string> id_param(const std::vector<std::pair<std::string, std::string>>& params) {
    std::optional<DeviceID> id;
    for (const auto& [name, text] : params) {
        if (name != "id")
            continue;
        // Tested before parsing, so a second id is reported as a duplicate even if it equals the
        // first or its text is malformed.
        if (id)
            return std::unexpected(std::string("duplicate field `id`"));
        auto parsed = DeviceID::from_str(text);
        if (!parsed)
            return std::unexpected(parsed.error().to_string());
        id = *parsed;
    }
    if (!id)
        return std::unexpected(std::string("missing field `id`"));
    return *id;
}

}  // namespace tarnwick_records::read
