/*
 * Renders a DaemonError as a name, display text, debug text, API code and API message. The error
 * holds a kind and a variant value: the kind picks a row of a constant table, and the value, where
 * the row's text has a placeholder, fills it. SourceError is a message with a debug form and an
 * optional cause, linked into a chain, and source() turns a carried I/O or source error into the
 * head of one.
 */
#include "tarnwick/error.hpp"

#include <fmt/format.h>

#include <array>

namespace tarnwick::error {
namespace {

using Kind = DaemonError::Kind;

struct Row {
    Kind kind;
    std::string_view name;
    std::string_view display;  // "{}" stands for the carried value
};

// One row per variant, in variant order.
constexpr std::array<Row, 18> kRows{{
    {Kind::AlreadyLogin, "AlreadyLogin", "already login"},
    {Kind::NotLogin, "NotLogin", "not login"},
    {Kind::Connected, "Connected", "already connected"},
    {Kind::ExitNodeNotFound, "ExitNodeNotFound", "exit node {} not found"},
    {Kind::ExitNodeNoIP, "ExitNodeNoIP", "exit node {} has no available ip"},
    {Kind::TryLater, "TryLater", "service not available, retry later"},
    {Kind::NonExistNetId, "NonExistNetId", "the network id is not exist"},
    {Kind::CreateSettingsDirectory, "CreateSettingsDirectory", "failed to create settings directory: {}"},
    {Kind::SaveSettings, "SaveSettings", "failed to save settings: {}"},
    {Kind::ReadSettings, "ReadSettings", "failed to read settings: {}"},
    {Kind::JSON, "JSON", "failed to serialize settings: {}"},
    {Kind::CoreConfig, "CoreConfig", "core config error"},
    {Kind::Config, "Config", "platform config error"},
    {Kind::Identity, "Identity", "identity: {}"},
    {Kind::TarnwickDesktop, "TarnwickDesktop", "tarnwick desktop: {}"},
    {Kind::TarnwickCore, "TarnwickCore", "tarnwick core: {}"},
    {Kind::Other, "Other", "{}"},
    {Kind::Netfilter, "Netfilter", "{}"},
}};

// Looks up by position, without comparing the row's kind, so a new Kind needs its row at the same
// place as in the enum.
const Row& row(Kind k) {
    return kRows[static_cast<std::size_t>(k)];
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string io_debug(std::error_code e) {
    return fmt::format("Os {{ code: {}, message: {} }}", e.value(), quoted(e.message()));
}

}  // namespace

// The message is copied, not moved, because quoted() reads it in the same argument list and the
// order of evaluation is not fixed.
SourceError::SourceError(std::string message, std::optional<SourceError> cause)
    : SourceError(message, "Error(" + quoted(message) + ")", std::move(cause)) {}

// The cause goes to the heap as a shared constant, so copies of an error share one chain instead
// of duplicating it; a null pointer ends the chain.
SourceError::SourceError(std::string message, std::string debug, std::optional<SourceError> cause)
    : message_(std::move(message)),
      debug_(std::move(debug)),
      cause_(cause ? std::make_shared<const SourceError>(std::move(*cause)) : nullptr) {}

// Starts at the first cause, nearest first, so the error's own message is not in the list.
std::vector<std::string> SourceError::causes() const {
    std::vector<std::string> out;
    for (const SourceError* c = source(); c; c = c->source())
        out.push_back(c->to_string());
    return out;
}

std::string io_error_text(std::error_code e) {
    if (e.category() == std::system_category() || e.category() == std::generic_category())
        return fmt::format("{} (os error {})", e.message(), e.value());
    return e.message();
}

std::string_view DaemonError::name() const {
    return row(kind_).name;
}

std::string DaemonError::to_string() const {
    const std::string_view display = row(kind_).display;
    const auto at = display.find("{}");
    if (at == std::string_view::npos)
        return std::string(display);
    std::string value;
    if (const auto* id = std::get_if<tarnwick_identity::id::DeviceID>(&value_))
        value = id->to_string();
    else if (const auto* e = std::get_if<std::error_code>(&value_))
        value = io_error_text(*e);
    else if (const auto* s = std::get_if<SourceError>(&value_))
        value = s->to_string();
    // Spliced rather than formatted, so braces inside the value stay plain text. ReadSettings with
    // ENOENT ends as "failed to read settings: No such file or directory (os error 2)".
    std::string out(display.substr(0, at));
    out += value;
    out += display.substr(at + 2);
    return out;
}

std::string DaemonError::debug() const {
    std::string out(row(kind_).name);
    if (const auto* id = std::get_if<tarnwick_identity::id::DeviceID>(&value_))
        out += "(" + id->debug() + ")";
    else if (const auto* net = std::get_if<tarnwick_protocol::NetId>(&value_))
        out += "(" + net->debug() + ")";
    else if (const auto* e = std::get_if<std::error_code>(&value_))
        out += "(" + io_debug(*e) + ")";
    else if (const auto* s = std::get_if<SourceError>(&value_))
        out += "(" + s->debug() + ")";
    return out;
}

// For a carried SourceError this is that error itself, not its cause, so a kind whose display is
// just the placeholder reads the same as its source.
std::optional<SourceError> DaemonError::source() const {
    if (const auto* e = std::get_if<std::error_code>(&value_))
        return SourceError(io_error_text(*e), io_debug(*e));
    if (const auto* s = std::get_if<SourceError>(&value_))
        return *s;
    return std::nullopt;
}

ApiCode DaemonError::api_code() const {
    switch (kind_) {
        case Kind::AlreadyLogin:
        case Kind::Connected:
        case Kind::TryLater:
            return 0;
        case Kind::NotLogin:
            return 1;
        case Kind::ExitNodeNotFound:
            return 2;
        case Kind::ExitNodeNoIP:
            return 3;
        // A kind added without a case lands here, as NonExistNetId does although api_message()
        // words it separately.
        default:
            return kApiCodeOther;
    }
}

std::string DaemonError::api_message() const {
    switch (kind_) {
        case Kind::AlreadyLogin:
        case Kind::NotLogin:
        case Kind::Connected:
        case Kind::ExitNodeNotFound:
            return to_string();
        case Kind::ExitNodeNoIP:
            // Dereferences the optional unchecked: this kind must carry a device id, as
            // NonExistNetId below must carry a net id.
            return fmt::format("exit node {} has no IP", device_id()->to_string());
        case Kind::TryLater:
            return "try later";
        case Kind::NonExistNetId:
            return fmt::format("the network id: {} is not exist", net_id()->to_string());
        default:
            return "error: " + to_string();
    }
}

// These getters go by the type of the carried value, not by the kind, and return nullopt when it
// is another.
std::optional<tarnwick_identity::id::DeviceID> DaemonError::device_id() const {
    if (const auto* id = std::get_if<tarnwick_identity::id::DeviceID>(&value_))
        return *id;
    return std::nullopt;
}

std::optional<tarnwick_protocol::NetId> DaemonError::net_id() const {
    if (const auto* id = std::get_if<tarnwick_protocol::NetId>(&value_))
        return *id;
    return std::nullopt;
}

std::optional<std::error_code> DaemonError::io_error() const {
    if (const auto* e = std::get_if<std::error_code>(&value_))
        return *e;
    return std::nullopt;
}

}  // namespace tarnwick::error
