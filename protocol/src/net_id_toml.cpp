/*
 * Turns TOML values into NetIds and reports failures as plain text. The list reader passes array
 * elements one by one to the single-value reader, which gives the string's text to NetId::parse. A
 * value of the wrong TOML kind is put into words by describe, so both readers word that error
 * alike.
 */
#include "tarnwick_protocol/net_id_toml.hpp"

#include <sstream>

namespace tarnwick_protocol {

namespace {
std::string describe(const toml::node& node) {
    std::ostringstream os;
    switch (node.type()) {
        case toml::node_type::string:
            os << "string \"" << node.as_string()->get() << "\"";
            break;
        case toml::node_type::integer:
            os << "integer `" << node.as_integer()->get() << "`";
            break;
        case toml::node_type::floating_point:
            os << "floating point `" << node.as_floating_point()->get() << "`";
            break;
        case toml::node_type::boolean:
            os << "boolean `" << (node.as_boolean()->get() ? "true" : "false") << "`";
            break;
        case toml::node_type::array:
            os << "sequence";
            break;
        case toml::node_type::table:
            os << "map";
            break;
        // Dates, times and date-times share this one word, and their value is not printed.
        default:
            os << "datetime";
            break;
    }
    return os.str();
}
}  // namespace

std::expected<NetId, std::string> net_id_from_toml(const toml::node& node) {
    const auto* s = node.as_string();
    if (s == nullptr)
        return std::unexpected("invalid type: " + describe(node) + ", expected a hex encoded string");
    return NetId::parse(s->get());
}

std::expected<std::vector<NetId>, std::string> net_ids_from_toml(const toml::node& node) {
    const auto* arr = node.as_array();
    if (arr == nullptr)
        return std::unexpected("invalid type: " + describe(node) + ", expected a sequence");
    std::vector<NetId> out;
    out.reserve(arr->size());
    // The first bad element ends the read with its own error, which does not tell its index. The
    // caller gets the whole list or none of it; an empty array gives an empty vector.
    for (const auto& element : *arr) {
        auto id = net_id_from_toml(element);
        if (!id)
            return std::unexpected(std::move(id.error()));
        out.push_back(*id);
    }
    return out;
}

}  // namespace tarnwick_protocol
