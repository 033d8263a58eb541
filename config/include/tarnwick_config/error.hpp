#pragma once
// The control-plane client's error: every operation of tarnwick_config that can
// fail gives one of these.
//
//   InvalidCredential           "invalid credential"
//   Rpc(status)                 "rpc call failed"       source: the gRPC status
//   Transport(text)             "transport error"       source: the channel set-up failure
//   InvalidID                   "invalid id"
//   InvalidPathType(n)          "invalid path type: <n>"
//   InvalidDeviceType(n)        "invalid device type: <n>"
//   Other(boxed error)          "other error"           source: the carried error
//
// The display text never shows the payload; source() gives the cause's text,
// debug() the variant name with the payload in parentheses. A value can be
// copied and sent between threads.

#include <any>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tarnwick_config::error {

// A failed call's status as the gRPC platform reports it (code, message, details).
struct RpcStatus {
    int code = 0;  // grpc::StatusCode
    std::string message;
    std::string details;

    // "Status { code: Unavailable, message: \"...\" }"
    std::string debug() const;
    friend bool operator==(const RpcStatus&, const RpcStatus&) = default;
};

// The name of a gRPC status code ("Ok", "Unavailable", ...); "Unknown(<n>)" outside the table.
std::string code_name(int code);

// The one table of the variants: name, display text.
#define TARNWICK_CONFIG_CLIENT_ERRORS(X)          \
    X(InvalidCredential, "invalid credential")    \
    X(Rpc, "rpc call failed")                     \
    X(Transport, "transport error")               \
    X(InvalidID, "invalid id")                    \
    X(InvalidPathType, "invalid path type: ")     \
    X(InvalidDeviceType, "invalid device type: ") \
    X(Other, "other error")

class Error {
public:
    enum class Kind : std::uint8_t {
#define TARNWICK_X(name, text) name,
        TARNWICK_CONFIG_CLIENT_ERRORS(TARNWICK_X)
#undef TARNWICK_X
    };
    // The variant's name, e.g. "Rpc".
    static std::string_view name(Kind kind);

    static Error InvalidCredential() {
        return Error(Kind::InvalidCredential);
    }
    static Error Rpc(RpcStatus status) {
        Error e(Kind::Rpc);
        e.status_ = std::make_shared<const RpcStatus>(std::move(status));
        return e;
    }
    static Error Transport(std::string cause) {
        Error e(Kind::Transport);
        e.cause_ = std::make_shared<const Cause>(Cause{std::any{}, std::move(cause)});
        return e;
    }
    static Error InvalidID() {
        return Error(Kind::InvalidID);
    }
    static Error InvalidPathType(std::int32_t value) {
        Error e(Kind::InvalidPathType);
        e.number_ = value;
        return e;
    }
    static Error InvalidDeviceType(std::int32_t value) {
        Error e(Kind::InvalidDeviceType);
        e.number_ = value;
        return e;
    }
    // Carries any copyable error whose text comes from to_string() (e.g. an identity
    // error) or from fmt; a caller that knows its type gets it back with std::any_cast.
    template <class E>
    requires(!std::convertible_to<E, std::string_view>) static Error Other(E value) {
        std::string text;
        if constexpr (requires { value.to_string(); }) {
            text = std::string(value.to_string());
        } else {
            text = fmt::format("{}", value);
        }
        return other(Cause{std::any(std::move(value)), std::move(text)});
    }
    // An error known only by its text.
    static Error Other(std::string_view text) {
        return other(Cause{std::any{}, std::string(text)});
    }

    Kind kind() const {
        return kind_;
    }
    // The status of Rpc, else nullptr.
    const RpcStatus* status() const {
        return status_.get();
    }
    // The number of InvalidPathType and InvalidDeviceType, else 0.
    std::int32_t number() const {
        return number_;
    }
    // The carried error of Other (empty when it was given as text), else nullptr.
    const std::any* carried() const {
        return kind_ == Kind::Other && cause_ ? &cause_->value : nullptr;
    }

    // The display text of the table.
    std::string to_string() const;
    // The cause's text: the status's debug form for Rpc, the failure's text for
    // Transport, the carried error's text for Other; nothing for the others.
    std::optional<std::string> source() const;
    // e.g. InvalidPathType(7), Rpc(Status { code: Unavailable, message: "..." }).
    std::string debug() const;

private:
    struct Cause {
        std::any value;
        std::string text;
    };
    explicit Error(Kind kind) : kind_(kind) {}
    static Error other(Cause cause) {
        Error e(Kind::Other);
        e.cause_ = std::make_shared<const Cause>(std::move(cause));
        return e;
    }

    Kind kind_;
    std::int32_t number_ = 0;
    std::shared_ptr<const RpcStatus> status_;
    std::shared_ptr<const Cause> cause_;
};

}  // namespace tarnwick_config::error

namespace tarnwick_config {
using error::Error;
}  // namespace tarnwick_config

template <>
struct fmt::formatter<tarnwick_config::error::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const tarnwick_config::error::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
