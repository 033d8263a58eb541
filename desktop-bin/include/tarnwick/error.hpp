// DaemonError: the one error of the daemon's operations.
//
// Each variant has a fixed display text (to_string), a debug form for log
// fields (debug: the variant name, then the carried value's debug form in
// parentheses), a source (the wrapped error, if any) and the local API's
// result code and message (api_code, api_message).
//
// Errors of other modules (control-plane client, netfilter backend, host
// network layer, core, identity) are held as a SourceError: their display
// text, debug form and cause chain, so that any module's error can be wrapped
// without this header knowing its type.
#pragma once

#include "tarnwick_identity/id.hpp"
#include "tarnwick_protocol/net_id.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace tarnwick::error {

// A general error value: a message with an optional chain of causes.
class SourceError {
public:
    explicit SourceError(std::string message, std::optional<SourceError> cause = std::nullopt);
    // With a debug form other than the default `Error("message")`.
    SourceError(std::string message, std::string debug, std::optional<SourceError> cause = std::nullopt);

    // Any error type with to_string() (and, when it has one, debug()).
    template <class E>
    requires requires(const E& e) {
        { e.to_string() } -> std::convertible_to<std::string>;
    }
    static SourceError from(const E& e) {
        if constexpr (requires { { e.debug() } -> std::convertible_to<std::string>; })
            return SourceError(e.to_string(), e.debug());
        else
            return SourceError(e.to_string());
    }

    const std::string& to_string() const { return message_; }
    const std::string& debug() const { return debug_; }
    // The cause, or null.
    const SourceError* source() const { return cause_.get(); }
    // The causes' messages, nearest first.
    std::vector<std::string> causes() const;

private:
    std::string message_;
    std::string debug_;
    std::shared_ptr<const SourceError> cause_;
};

// The result code of the local API's envelope.
using ApiCode = std::uint32_t;
inline constexpr ApiCode kApiCodeOther = 4294967295u;

class DaemonError {
public:
    // Variants, in this order.
    enum class Kind : std::uint8_t {
        AlreadyLogin,
        NotLogin,
        Connected,
        ExitNodeNotFound,
        ExitNodeNoIP,
        TryLater,
        NonExistNetId,
        CreateSettingsDirectory,
        SaveSettings,
        ReadSettings,
        JSON,
        CoreConfig,
        Config,
        Identity,
        TarnwickDesktop,
        TarnwickCore,
        Other,
        Netfilter,
    };

    static DaemonError already_login() { return DaemonError(Kind::AlreadyLogin); }
    static DaemonError not_login() { return DaemonError(Kind::NotLogin); }
    static DaemonError connected() { return DaemonError(Kind::Connected); }
    static DaemonError exit_node_not_found(tarnwick_identity::id::DeviceID id) {
        return DaemonError(Kind::ExitNodeNotFound, id);
    }
    static DaemonError exit_node_no_ip(tarnwick_identity::id::DeviceID id) {
        return DaemonError(Kind::ExitNodeNoIP, id);
    }
    static DaemonError try_later() { return DaemonError(Kind::TryLater); }
    static DaemonError non_exist_net_id(tarnwick_protocol::NetId id) { return DaemonError(Kind::NonExistNetId, id); }
    static DaemonError create_settings_directory(std::error_code e) {
        return DaemonError(Kind::CreateSettingsDirectory, e);
    }
    static DaemonError save_settings(std::error_code e) { return DaemonError(Kind::SaveSettings, e); }
    static DaemonError read_settings(std::error_code e) { return DaemonError(Kind::ReadSettings, e); }
    // A JSON reading or writing error (its message, with the position for a reading error).
    static DaemonError json(std::string message) { return DaemonError(Kind::JSON, SourceError(std::move(message))); }
    static DaemonError core_config(SourceError e) { return DaemonError(Kind::CoreConfig, std::move(e)); }
    static DaemonError config(SourceError e) { return DaemonError(Kind::Config, std::move(e)); }
    static DaemonError identity(SourceError e) { return DaemonError(Kind::Identity, std::move(e)); }
    static DaemonError tarnwick_desktop(SourceError e) { return DaemonError(Kind::TarnwickDesktop, std::move(e)); }
    static DaemonError tarnwick_core(SourceError e) { return DaemonError(Kind::TarnwickCore, std::move(e)); }
    static DaemonError other(SourceError e) { return DaemonError(Kind::Other, std::move(e)); }
    static DaemonError netfilter(SourceError e) { return DaemonError(Kind::Netfilter, std::move(e)); }

    Kind kind() const { return kind_; }
    // The variant's name ("NotLogin").
    std::string_view name() const;

    std::string to_string() const;
    std::string debug() const;
    // The wrapped error as a general error value (I/O and JSON errors
    // included), or nullopt for the variants that wrap nothing.
    std::optional<SourceError> source() const;

    ApiCode api_code() const;
    std::string api_message() const;

    // The carried values, when the variant has them.
    std::optional<tarnwick_identity::id::DeviceID> device_id() const;
    std::optional<tarnwick_protocol::NetId> net_id() const;
    std::optional<std::error_code> io_error() const;

private:
    using Value = std::variant<std::monostate, tarnwick_identity::id::DeviceID, tarnwick_protocol::NetId,
                               std::error_code, SourceError>;
    DaemonError(Kind kind, Value value) : kind_(kind), value_(std::move(value)) {}
    // Errors that carry nothing: the value starts empty rather than being moved in
    // (moving an empty variant made GCC 12 warn of an uninitialised read).
    explicit DaemonError(Kind kind) : kind_(kind) {}

    Kind kind_;
    Value value_;
};

// The display text of an operating-system error ("No space left on device (os error 28)").
std::string io_error_text(std::error_code e);

}  // namespace tarnwick::error

namespace tarnwick {
using error::DaemonError;
}
