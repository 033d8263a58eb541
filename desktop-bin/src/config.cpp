/*
 * Turns the text of a start configuration into a StartConfig, or into a ParseError that names the
 * place and the key path. StartConfig::parse lets toml++ build the document and hands its `server`
 * node to Reader, which accepts a table by field name or an array by position. Reader keeps a view
 * of the original text so that an error can quote the line it points at, and replaces that line
 * where the token is taken to stand. The first problem found ends the reading.
 */
#include "tarnwick/config.hpp"

#include "tarnwick_records/json_reader.hpp"
#include "tarnwick_protocol/net_id_toml.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <sstream>

#ifndef TARNWICK_CONTROL_SERVER_URL
// Used only when the build does not define its own URL.
#define TARNWICK_CONTROL_SERVER_URL "https://control.tarnwick.invalid"
#endif

namespace tarnwick::config {
namespace {

constexpr std::size_t kConfigFieldCount = 4;
// The position of a name here is its index in `seen` and in the switch of Reader::server, and also
// its place in the array form. A change of order or number has to be made in all three.
constexpr std::string_view kConfigFields[kConfigFieldCount] = {"url", "user_id", "token", "networks"};
constexpr std::string_view kHiddenLine = "<line not shown: it may hold the token>";

std::string_view node_kind(const toml::node& node);  // the kind without the value (below)

// The text contains the value of a scalar, as in "integer `5`", so it must not be used for the
// token. Arrays, tables and dates are named by kind alone.
std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string " + tarnwick_records::json::quote(node.as_string()->get());
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", node.as_floating_point()->get());
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get() ? "true" : "false");
        default:
            return std::string(node_kind(node));
    }
}

// The kind without the value.
std::string_view node_kind(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "floating point";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::table:
            return "map";
        default:
            return "datetime";
    }
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    ParseError error(std::string message, const toml::source_region& where, std::string key_path) const {
        return error_at(std::move(message), where.begin.line, where.begin.column, std::move(key_path));
    }
    ParseError error_at(std::string message, std::size_t line, std::size_t column, std::string key_path) const {
        ParseError e{std::move(message), line, column, {}, std::move(key_path)};
        if (line > 0 && !hide_lines_) {
            std::size_t start = 0;
            for (std::size_t l = 1; l < line && start != std::string_view::npos; ++l) {
                start = text_.find('\n', start);
                if (start != std::string_view::npos)
                    ++start;
            }
            if (start != std::string_view::npos && start <= text_.size()) {
                const std::size_t end = text_.find('\n', start);
                // The last line may lack a newline; a count of npos then takes the rest of the
                // text.
                e.line_text = std::string(text_.substr(start, end == std::string_view::npos ? end : end - start));
                if (!e.line_text.empty() && e.line_text.back() == '\r')
                    e.line_text.pop_back();
            }
        }
        // The configuration key is a secret: a line that may hold it is not shown.
        if (hide_lines_ || e.line_text.find("token") != std::string::npos || e.key_path == path("token"))
            e.line_text = kHiddenLine;
        return e;
    }

    std::expected<std::string, ParseError> string(const toml::node& node, std::string_view key) const {
        if (const auto* s = node.as_string())
            return s->get();
        // A token of the wrong type, such as a bare number, is still a secret, so the message
        // gives its kind and not its value.
        const std::string found = key == "token" ? std::string(node_kind(node)) : describe(node);
        return std::unexpected(
            error(fmt::format("invalid type: {}, expected a string", found), node.source(), path(key)));
    }

    // TOML integers are signed 64-bit, so only the sign has to be checked before the cast, and ids
    // above 2^63 - 1 cannot be written. A value of -1 gives "invalid value: integer `-1`, expected
    // u64".
    std::expected<std::uint64_t, ParseError> user_id(const toml::node& node) const {
        if (const auto* i = node.as_integer()) {
            if (i->get() < 0)
                return std::unexpected(error(fmt::format("invalid value: integer `{}`, expected u64", i->get()),
                                             node.source(), path("user_id")));
            return static_cast<std::uint64_t>(i->get());
        }
        return std::unexpected(
            error(fmt::format("invalid type: {}, expected u64", describe(node)), node.source(), path("user_id")));
    }

    // An empty array gives an empty list. The first bad element fails the whole list, with its
    // zero-based index in the key path: the third one is `server.networks[2]`. `key` is the
    // spelling used in the file, so the path matches what the user wrote.
    std::expected<std::vector<tarnwick_protocol::NetId>, ParseError> networks(const toml::node& node,
                                                                               std::string_view key) const {
        const auto* arr = node.as_array();
        if (arr == nullptr)
            return std::unexpected(error(fmt::format("invalid type: {}, expected a sequence", describe(node)),
                                         node.source(), path(key)));
        std::vector<tarnwick_protocol::NetId> out;
        for (std::size_t i = 0; i < arr->size(); ++i) {
            const toml::node& element = *arr->get(i);
            auto id = tarnwick_protocol::net_id_from_toml(element);
            if (!id)
                return std::unexpected(error(id.error(), element.source(), fmt::format("{}[{}]", path(key), i)));
            out.push_back(*id);
        }
        return out;
    }

    static std::string path(std::string_view key) { return fmt::format("server.{}", key); }

    std::expected<ServerConfig, ParseError> server(const toml::node& node) const {
        if (const auto* arr = node.as_array())
            return server_from_array(*arr);
        // A date or time is reported as a struct without its first field, not as an invalid type,
        // so this test must stay ahead of the table check below.
        if (node.is_date() || node.is_time() || node.is_date_time())
            return std::unexpected(error("missing field `url`", node.source(), "server"));
        const auto* table = node.as_table();
        if (table == nullptr)
            return std::unexpected(
                error(fmt::format("invalid type: {}, expected struct ServerConfig", describe(node)), node.source(),
                      "server"));

        // The keys in the order in which they stand in the file.
        std::vector<std::pair<std::string_view, const toml::node*>> entries;
        for (const auto& [key, value] : *table)
            entries.emplace_back(key.str(), &value);
        // A toml++ table iterates in key order, not file order. Sorting by position makes the
        // earliest problem in the file the one reported, and makes the later of two spellings of
        // one field the duplicate.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            const auto& pa = a.second->source().begin;
            const auto& pb = b.second->source().begin;
            return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
        });

        ServerConfig out;
        bool seen[kConfigFieldCount] = {};
        for (const auto& [key, value] : entries) {
            // `network_list` is another name for `networks`. Only the lookup uses the common name;
            // error paths keep the key as written.
            const std::string_view field = key == "network_list" ? std::string_view("networks") : key;
            const auto it = std::find(std::begin(kConfigFields), std::end(kConfigFields), field);
            // Unknown keys are skipped without an error.
            if (it == std::end(kConfigFields))
                continue;
            const auto index = static_cast<std::size_t>(it - std::begin(kConfigFields));
            if (seen[index])
                return std::unexpected(error(fmt::format("duplicate field `{}`", field), value->source(), path(key)));
            seen[index] = true;
            switch (index) {
                case 0: {
                    auto s = string(*value, key);
                    if (!s)
                        return std::unexpected(s.error());
                    out.url = std::move(*s);
                    break;
                }
                case 1: {
                    auto u = user_id(*value);
                    if (!u)
                        return std::unexpected(u.error());
                    out.user_id = *u;
                    break;
                }
                case 2: {
                    auto s = string(*value, key);
                    if (!s)
                        return std::unexpected(s.error());
                    out.token = std::move(*s);
                    break;
                }
                default: {
                    auto n = networks(*value, key);
                    if (!n)
                        return std::unexpected(n.error());
                    out.networks = std::move(*n);
                }
            }
        }
        // Index 2, the token, is left out because it is optional in the table form. The others are
        // checked in field order, so an empty table reports `url`.
        for (std::size_t i : {0u, 1u, 3u})
            if (!seen[i])
                return std::unexpected(
                    error(fmt::format("missing field `{}`", kConfigFields[i]), node.source(), "server"));
        return out;
    }

    // Elements are taken in the order url, user_id, token, networks. The token cannot be left out
    // here, since a shorter array would shift the networks into its place; elements after the
    // fourth are ignored.
    std::expected<ServerConfig, ParseError> server_from_array(const toml::array& arr) const {
        hide_lines_ = true;  // the token stands on the same line, unnamed
        if (arr.size() < kConfigFieldCount)
            return std::unexpected(error(
                fmt::format("invalid length {}, expected struct ServerConfig with 4 elements", arr.size()),
                arr.source(), "server"));
        ServerConfig out;
        auto url = string(*arr.get(0), "url");
        if (!url)
            return std::unexpected(url.error());
        out.url = std::move(*url);
        auto user = user_id(*arr.get(1));
        if (!user)
            return std::unexpected(user.error());
        out.user_id = *user;
        auto token = string(*arr.get(2), "token");
        if (!token)
            return std::unexpected(token.error());
        out.token = std::move(*token);
        auto nets = networks(*arr.get(3), "networks");
        if (!nets)
            return std::unexpected(nets.error());
        out.networks = std::move(*nets);
        return out;
    }

private:
    // Not a copy: the text must outlive the Reader. The errors own their strings and may be kept
    // longer.
    std::string_view text_;
    // Never cleared once set, so it covers the remaining errors of this Reader. It is mutable
    // because the reading methods are const.
    mutable bool hide_lines_ = false;
};

}  // namespace

std::string_view default_server_url() {
    return TARNWICK_CONTROL_SERVER_URL;
}

std::string ParseError::to_string() const {
    std::string out;
    if (line > 0) {
        const std::string number = std::to_string(line);
        const std::string pad(number.size(), ' ');
        out += fmt::format("TOML parse error at line {}, column {}\n", line, column);
        out += fmt::format("{} |\n{} | {}\n{} | {}^\n", pad, number, line_text, pad,
                           std::string(column > 0 ? column - 1 : 0, ' '));
    }
    out += message;
    if (!key_path.empty())
        out += fmt::format("\nin `{}`", key_path);
    return out;
}

// User id 0, no token and no networks.
StartConfig StartConfig::default_config() {
    return StartConfig{ServerConfig{std::string(default_server_url()), 0, std::nullopt, {}}};
}

std::expected<StartConfig, ParseError> StartConfig::parse(std::string_view text) {
    const Reader reader(text);
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // Syntax errors leave here as a value instead of an exception. The key path is empty
        // because there is no finished document to name a key in.
        return std::unexpected(reader.error(std::string(e.description()), e.source(), ""));
    }
    const toml::node* server = doc.get("server");
    // No node exists to take a position from, so the error is placed at the start of the text.
    if (server == nullptr)
        return std::unexpected(reader.error_at("missing field `server`", 1, 1, ""));
    auto s = reader.server(*server);
    if (!s)
        return std::unexpected(s.error());
    return StartConfig{std::move(*s)};
}

}  // namespace tarnwick::config
