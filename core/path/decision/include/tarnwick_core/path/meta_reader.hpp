#pragma once
// The strict reader of PathMeta from JSON (an override in a local API request).
//
// Accepted: "Direct", "Auto", {"Orb": u32}, {"MultiOrb": [u32, u32]}. Refused,
// with these texts (`<...>` describes the value found, e.g. string "x",
// integer `5`, map, sequence):
//   any other variant name        unknown variant `X`, expected one of `Orb`, `MultiOrb`, `Direct`, `Auto`
//   bare "Orb"                    invalid type: unit variant, expected newtype variant
//   bare "MultiOrb"               invalid type: unit variant, expected tuple variant PathMeta::MultiOrb
//   "Direct"/"Auto" with payload  invalid type: <map>, expected unit variant
//   neither string nor one-key object
//                                 invalid type: <...>, expected variant identifier
//   MultiOrb payload not an array invalid type: <...>, expected tuple variant PathMeta::MultiOrb
//   MultiOrb with fewer than 2    invalid length N, expected tuple variant PathMeta::MultiOrb with 2 elements
//   MultiOrb with more than 2     invalid length N, expected fewer elements in array
//   a number that is no u32       invalid type: <...>, expected u32 / invalid value: integer `N`, expected u32
// Each error carries the path of the offending value within the request:
// the caller's path of the PathMeta, then the variant name and array index,
// as in "meta.MultiOrb[1]" ("." for the request itself).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tarnwick_core/path.hpp"

namespace tarnwick_core::path {

class PathMetaError {
public:
    enum class Kind : std::uint8_t { UnknownVariant, InvalidType, InvalidValue, InvalidLength };

    PathMetaError(Kind kind, std::string path, std::string message)
        : kind_(kind), path_(std::move(path)), message_(std::move(message)) {}

    Kind kind() const { return kind_; }
    // Where the offending value sits, "." for the top.
    const std::string& path() const { return path_; }
    // The reader's text without the path.
    const std::string& message() const { return message_; }
    // "<path>: <message>", or only the message when the path is ".".
    std::string to_string() const;

    friend bool operator==(const PathMetaError&, const PathMetaError&) = default;

private:
    Kind kind_;
    std::string path_;
    std::string message_;
};

// Reads `value`, found at `path` within the request ("" or "." for the top).
[[nodiscard]] std::expected<PathMeta, PathMetaError> read_path_meta(const nlohmann::json& value,
                                                                    std::string_view path = "");

}  // namespace tarnwick_core::path
