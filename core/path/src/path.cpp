/*
 * Turns route kinds and whole paths into debug text and JSON, and reads route kinds back from
 * JSON. Writing goes through one template for each type, shared by the plain and the ordered JSON
 * classes, and a path writes its kind through the same code. Reading is strict: it takes a bare
 * name or an object with a single key, and throws on anything else. The target is assigned only
 * once the input has been accepted, so a failed read leaves it as it was.
 */
#include "tarnwick_core/path.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "tarnwick_core/config/ip.hpp"

namespace tarnwick_core::path {

namespace {
// Joins several lambdas into one visitor. The using line brings all their call operators into one
// overload set. A variant alternative that no lambda accepts then fails to compile, so a new kind
// of route cannot be forgotten here.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string PathMeta::debug() const {
    return std::visit(Overloaded{
                          [](const Orb& o) { return fmt::format("Orb({})", o.group); },
                          [](const MultiOrb& m) { return fmt::format("MultiOrb({}, {})", m.left, m.right); },
                          [](const Direct&) { return std::string("Direct"); },
                          [](const Auto&) { return std::string("Auto"); },
                      },
                      value);
}

// Doubled braces in the format string print as single ones.
std::string Path::debug() const {
    return fmt::format("Path {{ target: {}, meta: {}, endpoint: {} }}", target.debug(), meta.debug(),
                       endpoint ? fmt::format("Some({})", config::to_string(*endpoint)) : std::string("None"));
}

namespace {
template <class Json>
void meta_to_json(Json& j, const PathMeta& meta) {
    std::visit(Overloaded{
                   [&j](const PathMeta::Orb& o) {
                       // A braced pair whose first part is a string becomes an object, here
                       // {"Orb":3} for group 3.
                       j = Json{{"Orb", o.group}};
                   },
                   [&j](const PathMeta::MultiOrb& m) {
                       j = Json{{"MultiOrb", Json::array({m.left, m.right})}};
                   },
                   [&j](const PathMeta::Direct&) { j = "Direct"; },
                   [&j](const PathMeta::Auto&) { j = "Auto"; },
               },
               meta.value);
}
}  // namespace

void to_json(nlohmann::json& j, const PathMeta& meta) {
    meta_to_json(j, meta);
}
void to_json(nlohmann::ordered_json& j, const PathMeta& meta) {
    meta_to_json(j, meta);
}

namespace {
// Accepts whole numbers from 0 to 4294967295. The range is checked in 64 bits before narrowing, as
// 4294967296 would otherwise turn into 0. A number set in code from a signed int is not stored as
// unsigned and is refused too, even when positive.
std::uint32_t read_u32(const nlohmann::json& j) {
    if (!j.is_number_unsigned() || j.get<std::uint64_t>() > 0xFFFFFFFFu) {
        throw nlohmann::json::type_error::create(302, "invalid type: expected u32", &j);
    }
    return static_cast<std::uint32_t>(j.get<std::uint64_t>());
}
[[noreturn]] void unknown_variant(const std::string& name, const nlohmann::json& j) {
    throw nlohmann::json::other_error::create(
        501, fmt::format("unknown variant `{}`, expected one of `Orb`, `MultiOrb`, `Direct`, `Auto`", name), &j);
}
}  // namespace

void from_json(const nlohmann::json& j, PathMeta& meta) {
    if (j.is_string()) {
        const auto& name = j.get_ref<const std::string&>();
        if (name == "Direct") {
            meta = PathMeta::direct();
            return;
        }
        if (name == "Auto") {
            meta = PathMeta::automatic();
            return;
        }
        // These names are known but need a payload, so they get their own error instead of the
        // unknown variant one.
        if (name == "Orb" || name == "MultiOrb") {
            throw nlohmann::json::type_error::create(
                302, "invalid type: unit variant, expected newtype or tuple variant", &j);
        }
        // Does not return, so a string never reaches the object check below.
        unknown_variant(name, j);
    }
    // The size check also ensures there is an entry to read: an empty object has none.
    if (!j.is_object() || j.size() != 1) {
        throw nlohmann::json::type_error::create(302, "invalid type: expected variant identifier", &j);
    }
    // The key and value are read through an iterator kept alive for the whole
    // lookup (a reference into a temporary items() proxy would dangle).
    const auto entry = j.begin();
    const std::string& name = entry.key();
    const nlohmann::json& payload = entry.value();
    if (name == "Orb") {
        meta = PathMeta::orb(read_u32(payload));
        return;
    }
    if (name == "MultiOrb") {
        if (!payload.is_array()) {
            throw nlohmann::json::type_error::create(302, "invalid type: expected tuple variant PathMeta::MultiOrb",
                                                     &payload);
        }
        // Must come before the indexing below, which does no bounds check on a const array.
        if (payload.size() != 2) {
            throw nlohmann::json::other_error::create(
                501,
                fmt::format("invalid length {}, expected tuple variant PathMeta::MultiOrb with 2 elements",
                            payload.size()),
                &payload);
        }
        meta = PathMeta::multi_orb(read_u32(payload[0]), read_u32(payload[1]));
        return;
    }
    // The kinds without a payload are refused as object keys, so {"Direct":null} throws.
    if (name == "Direct" || name == "Auto") {
        throw nlohmann::json::type_error::create(302, "invalid type: expected unit variant", &j);
    }
    unknown_variant(name, j);
}

namespace {
template <class Json>
void path_to_json(Json& j, const Path& path) {
    j = Json::object();
    j["target"] = path.target.to_string();
    Json meta;
    to_json(meta, path.meta);
    j["meta"] = std::move(meta);
    // Both arms are made Json because a string and a null pointer have no common type.
    j["endpoint"] = path.endpoint ? Json(config::to_string(*path.endpoint)) : Json(nullptr);
}
}  // namespace

void to_json(nlohmann::json& j, const Path& path) {
    path_to_json(j, path);
}
void to_json(nlohmann::ordered_json& j, const Path& path) {
    path_to_json(j, path);
}

}  // namespace tarnwick_core::path
