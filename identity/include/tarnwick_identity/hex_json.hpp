#pragma once
// JSON (nlohmann) reading and writing of the hex-text ids. Header-only templates
// so that they serve any basic_json flavour (json, ordered_json) and need no
// JSON include where ids are merely used. Reading throws the reader's own
// exceptions, as nlohmann's conversions do:
//   non-string  -> type_error "invalid type: integer `5`, expected a hex encoded string"
//   bad text    -> other_error with the id's parse text ("Invalid string length", ...)

#include <string>
#include <utility>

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
    if (j.is_string())
        return "string " + j.dump();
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

}  // namespace tarnwick_identity::hex_json
