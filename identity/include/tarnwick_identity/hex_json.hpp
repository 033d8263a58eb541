#pragma once
// JSON (nlohmann) reading and writing of the hex-text ids. Header-only templates
// so that they serve any basic_json flavour (json, ordered_json) and need no
// JSON include where ids are merely used. Reading throws the reader's own
// exceptions, as nlohmann's conversions do:
//   non-string  -> type_error "invalid type: integer `5`, expected a hex encoded string"
//   bad text    -> other_error with the id's parse text ("Invalid string length", ...)
//
// Ids as map keys: a map keyed by an id is a JSON object whose keys are the id
// texts (written and read; a key that is no id fails with its parse text).
// An optional id is the id's string or null. The serializers for std::map,
// std::unordered_map and std::optional of an id are declared beside each id
// type with TARNWICK_HEX_ID_JSON_FORMS.

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick_identity::hex_json {

// How a value is named in "invalid type" texts: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
template <class BasicJson>
std::string describe(const BasicJson& j) {
    if (j.is_null())
        return "null";
    if (j.is_boolean())
        return "boolean `" + j.dump() + "`";
    if (j.is_number_float())
        return "floating point `" + j.dump() + "`";
    if (j.is_number())
        return "integer `" + j.dump() + "`";
    if (j.is_string())  // bytes that are not UTF-8 become U+FFFD: texts stay valid UTF-8
        return "string " + j.dump(-1, ' ', false, BasicJson::error_handler_t::replace);
    if (j.is_array())
        return "sequence";
    if (j.is_object())
        return "map";
    return "bytes";
}

template <class Id, class BasicJson>
Id read_id(const BasicJson& j) {
    if (!j.is_string()) {
        throw BasicJson::type_error::create(302, "invalid type: " + describe(j) + ", expected a hex encoded string",
                                            &j);
    }
    auto parsed = Id::parse(j.template get_ref<const typename BasicJson::string_t&>());
    if (!parsed)
        throw BasicJson::other_error::create(599, parsed.error(), &j);
    return *parsed;
}

template <class BasicJson, class Map>
void write_map(BasicJson& j, const Map& m) {
    j = BasicJson::object();
    for (const auto& [key, value] : m)
        j[key.to_string()] = value;
}

template <class BasicJson, class Map>
void read_map(const BasicJson& j, Map& m) {
    using Id = typename Map::key_type;
    using Value = typename Map::mapped_type;
    if (!j.is_object())
        throw BasicJson::type_error::create(302, "invalid type: " + describe(j) + ", expected a map", &j);
    Map out;
    for (auto it = j.begin(); it != j.end(); ++it) {
        auto key = Id::parse(it.key());
        if (!key)
            throw BasicJson::other_error::create(599, key.error(), &j);
        out.insert_or_assign(*key, it.value().template get<Value>());
    }
    m = std::move(out);
}

}  // namespace tarnwick_identity::hex_json

// The JSON forms of maps keyed by `Id` and of an optional `Id` (see above).
#define TARNWICK_HEX_ID_JSON_FORMS(Id)                                             \
    namespace nlohmann {                                                           \
    template <class V, class C, class A>                                           \
    struct adl_serializer<std::map<Id, V, C, A>> {                                 \
        template <class J>                                                         \
        static void to_json(J& j, const std::map<Id, V, C, A>& m) {                \
            tarnwick_identity::hex_json::write_map(j, m);                          \
        }                                                                          \
        template <class J>                                                         \
        static void from_json(const J& j, std::map<Id, V, C, A>& m) {              \
            tarnwick_identity::hex_json::read_map(j, m);                           \
        }                                                                          \
    };                                                                             \
    template <class V, class H, class E, class A>                                  \
    struct adl_serializer<std::unordered_map<Id, V, H, E, A>> {                    \
        template <class J>                                                         \
        static void to_json(J& j, const std::unordered_map<Id, V, H, E, A>& m) {   \
            tarnwick_identity::hex_json::write_map(j, m);                          \
        }                                                                          \
        template <class J>                                                         \
        static void from_json(const J& j, std::unordered_map<Id, V, H, E, A>& m) { \
            tarnwick_identity::hex_json::read_map(j, m);                           \
        }                                                                          \
    };                                                                             \
    template <>                                                                    \
    struct adl_serializer<std::optional<Id>> {                                     \
        template <class J>                                                         \
        static void to_json(J& j, const std::optional<Id>& v) {                    \
            if (v)                                                                 \
                j = v->to_string();                                                \
            else                                                                   \
                j = nullptr;                                                       \
        }                                                                          \
        template <class J>                                                         \
        static void from_json(const J& j, std::optional<Id>& v) {                  \
            if (j.is_null())                                                       \
                v.reset();                                                         \
            else                                                                   \
                v = tarnwick_identity::hex_json::read_id<Id>(j);                   \
        }                                                                          \
    };                                                                             \
    }
