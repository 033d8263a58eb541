/*
 * Converts one JSON value into a PathMeta or an error that says what was found and where.
 * read_path_meta separates bare strings from one-key objects and passes numeric payloads to
 * read_u32, directly or through read_multi_orb. The first problem met ends the reading, so a
 * caller gets one error at most. Paths grow on the way down, through join for the variant name and
 * then an index for an array element, so the helpers need no knowledge of the surrounding request.
 */
#include "tarnwick_core/path/meta_reader.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tarnwick_core::path {

namespace {

using Kind = PathMetaError::Kind;
using Result = std::expected<PathMeta, PathMetaError>;

constexpr std::string_view kVariants = "`Orb`, `MultiOrb`, `Direct`, `Auto`";
// Shared by the bare-string, wrong-type and too-short errors, so their wording stays the same.
constexpr std::string_view kMultiOrb = "tuple variant PathMeta::MultiOrb";

// How a refused value is named in error texts.
std::string unexpected(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", j.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return fmt::format("integer `{}`", j.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", j.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", j.get<double>());
        case nlohmann::json::value_t::string:
            // dump() adds the quotes and escapes special characters, so a quote or line break
            // inside the value cannot break up the message.
            return nlohmann::json(j).dump().insert(0, "string ");
        case nlohmann::json::value_t::array:
            return "sequence";
        // Objects land here, as do the library's binary and discarded values.
        default:
            return "map";
    }
}

// A top-level path adds no prefix: "Orb" under "." gives "Orb", and under "meta" it gives
// "meta.Orb".
std::string join(std::string_view path, std::string_view key) {
    if (path.empty() || path == ".")
        return std::string(key);
    return fmt::format("{}.{}", path, key);
}

// Stores an empty path as ".", the only form that to_string() recognises as the top.
std::string top(std::string_view path) {
    return path.empty() ? std::string(".") : std::string(path);
}

std::unexpected<PathMetaError> invalid_type(std::string path, const nlohmann::json& j, std::string_view expected) {
    return std::unexpected(PathMetaError(Kind::InvalidType, std::move(path),
                                         fmt::format("invalid type: {}, expected {}", unexpected(j), expected)));
}

std::unexpected<PathMetaError> unknown_variant(std::string path, std::string_view name) {
    return std::unexpected(PathMetaError(Kind::UnknownVariant, std::move(path),
                                         fmt::format("unknown variant `{}`, expected one of {}", name, kVariants)));
}

// The range is checked on the 64-bit value before narrowing, so 4294967295 passes and 4294967296
// is refused rather than cut to 0. That large value then meets the integer test below, together
// with negatives such as -1, and both are reported as a bad value. A fraction such as 1.5, or a
// string, is reported as a bad type.
std::expected<std::uint32_t, PathMetaError> read_u32(const nlohmann::json& j, std::string path) {
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v <= 0xFFFFFFFFu)
            return static_cast<std::uint32_t>(v);
    }
    if (j.is_number_integer())
        return std::unexpected(PathMetaError(Kind::InvalidValue, std::move(path),
                                             fmt::format("invalid value: {}, expected u32", unexpected(j))));
    return invalid_type(std::move(path), j, "u32");
}

// The length is checked before any element is read, because indexing a const array past its end is
// undefined. It also means that ["x"] is reported for its length, not for the string in it.
Result read_multi_orb(const nlohmann::json& payload, const std::string& path) {
    if (!payload.is_array())
        return invalid_type(path, payload, kMultiOrb);
    if (payload.size() < 2)
        return std::unexpected(
            PathMetaError(Kind::InvalidLength, path,
                          fmt::format("invalid length {}, expected {} with 2 elements", payload.size(), kMultiOrb)));
    if (payload.size() > 2)
        return std::unexpected(
            PathMetaError(Kind::InvalidLength, path,
                          fmt::format("invalid length {}, expected fewer elements in array", payload.size())));
    auto left = read_u32(payload[0], path + "[0]");
    if (!left)
        return std::unexpected(std::move(left).error());
    // Read only after the left number has passed, so ["x", "y"] reports index 0 alone.
    auto right = read_u32(payload[1], path + "[1]");
    if (!right)
        return std::unexpected(std::move(right).error());
    return PathMeta::multi_orb(*left, *right);
}

}  // namespace

std::string PathMetaError::to_string() const {
    return path_ == "." ? message_ : fmt::format("{}: {}", path_, message_);
}

std::expected<PathMeta, PathMetaError> read_path_meta(const nlohmann::json& value, std::string_view path) {
    if (value.is_string()) {
        const auto& name = value.get_ref<const std::string&>();
        if (name == "Direct")
            return PathMeta::direct();
        if (name == "Auto")
            return PathMeta::automatic();
        if (name == "Orb")
            return std::unexpected(
                PathMetaError(Kind::InvalidType, top(path), "invalid type: unit variant, expected newtype variant"));
        if (name == "MultiOrb")
            return std::unexpected(PathMetaError(Kind::InvalidType, top(path),
                                                 fmt::format("invalid type: unit variant, expected {}", kMultiOrb)));
        return unknown_variant(top(path), name);
    }
    // The size check also guards value.begin() below, which must not be dereferenced on an empty
    // object. Both {} and an object with two keys are reported as a map.
    if (!value.is_object() || value.size() != 1)
        return invalid_type(top(path), value, "variant identifier");

    const auto entry = value.begin();
    const std::string& name = entry.key();
    const nlohmann::json& payload = entry.value();
    // Used for errors inside a payload. Errors about the variant itself keep the caller's path.
    const auto at = join(path, name);
    if (name == "Orb") {
        auto group = read_u32(payload, at);
        if (!group)
            return std::unexpected(std::move(group).error());
        return PathMeta::orb(*group);
    }
    if (name == "MultiOrb")
        return read_multi_orb(payload, at);
    // The whole object is reported, not its payload, so {"Direct": 5} is named as a map at the
    // caller's path.
    if (name == "Direct" || name == "Auto")
        return invalid_type(top(path), value, "unit variant");
    return unknown_variant(top(path), name);
}

}  // namespace tarnwick_core::path
