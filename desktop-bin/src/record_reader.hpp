// Reading a record from a parsed JSON value: the object form (keys in any
// order, unknown keys skipped, a known key twice refused) or the array form
// (values in field order). Private to this library.
#pragma once

#include "tarnwick/util/json.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::util::json {

struct RecordShape {
    std::string_view name;                     // "Settings", "Auth"
    std::span<const std::string_view> fields;  // field names, in order
    std::size_t min_array = 0;                 // fewer array values are refused
    bool redact = false;                       // name value kinds only, never values
    std::size_t positional = 0;                // fields the array form holds (0: all)
};

// Calls on_field(index, value) for every known field in file order (or array
// order). Gives "duplicate field `x`", "invalid length n, expected ...",
// "invalid type: ..., expected struct Name" with their positions.
template <class OnField>
std::expected<void, std::string> read_record(const Value& v, const RecordShape& shape, OnField&& on_field) {
    if (v.kind == Value::Kind::Object) {
        std::array<bool, 16> seen{};
        for (std::size_t k = 0; k < v.keys.size(); ++k) {
            const auto& [key, key_end] = v.keys[k];
            std::size_t index = shape.fields.size();
            for (std::size_t f = 0; f < shape.fields.size(); ++f)
                if (shape.fields[f] == key)
                    index = f;
            if (index == shape.fields.size())
                continue;
            if (seen[index])
                return std::unexpected(at(fmt::format("duplicate field `{}`", shape.fields[index]), key_end));
            seen[index] = true;
            if (auto r = on_field(index, v.values[k]); !r)
                return r;
        }
        return {};
    }
    if (v.kind == Value::Kind::Array) {
        const std::size_t positional = shape.positional != 0 ? shape.positional : shape.fields.size();
        if (v.items.size() < shape.min_array)
            return std::unexpected(at(fmt::format("invalid length {}, expected struct {} with {} elements",
                                                  v.items.size(), shape.name, positional),
                                      v.end));
        if (v.items.size() > positional)
            return std::unexpected(at(fmt::format("invalid length {}, expected fewer elements in array",
                                                  v.items.size()),
                                      v.end));
        for (std::size_t i = 0; i < v.items.size(); ++i)
            if (auto r = on_field(i, v.items[i]); !r)
                return r;
        return {};
    }
    return std::unexpected(
        at(fmt::format("invalid type: {}, expected struct {}", v.describe(shape.redact), shape.name), v.end));
}

inline std::unexpected<std::string> type_error(const Value& v, std::string_view expected, bool redact = false) {
    return std::unexpected(at(fmt::format("invalid type: {}, expected {}", v.describe(redact), expected), v.end));
}

}  // namespace tarnwick::util::json
