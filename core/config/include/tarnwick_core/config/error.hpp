#pragma once
// ConfigError: the error of every configuration-provider operation.
//
//   IO       an operating-system error      "an IO error occurred"
//   Other    any error value, boxed          "other"
//   Unknown  -                               "unknown error"
//
// The display text never shows the payload; the payload is the cause (source()).
// The control-plane client reports its failures as Other, boxing its own error
// value; a caller that knows the boxed type can get it back with std::any_cast.

#include <any>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include "logger/format.hpp"

namespace tarnwick_core::config::error {

// An error value of any copyable type, with its display text taken when it was boxed.
struct BoxedError {
    std::any value;
    std::string text;
};

namespace detail {
template <class E>
concept HasToString = requires(const E& e) {
    { e.to_string() } -> std::convertible_to<std::string>;
};
}  // namespace detail

// The one table of the variants: name, display text.
#define TARNWICK_CONFIG_ERRORS(X) \
    X(IO, "an IO error occurred") \
    X(Other, "other")             \
    X(Unknown, "unknown error")

class ConfigError {
public:
    enum class Kind : std::uint8_t {
#define TARNWICK_X(name, text) name,
        TARNWICK_CONFIG_ERRORS(TARNWICK_X)
#undef TARNWICK_X
    };
    // The variant's name, e.g. "Other".
    static std::string_view name(Kind kind);

    static ConfigError IO(std::error_code io) {
        ConfigError e(Kind::IO);
        e.io_ = io;
        return e;
    }
    // Boxes any copyable error value whose text comes from to_string() or fmt.
    template <class E>
    requires(!std::same_as<std::decay_t<E>, std::string> &&
             (detail::HasToString<E> || fmt::is_formattable<E>::value)) static ConfigError Other(E value) {
        std::string text;
        if constexpr (detail::HasToString<E>) {
            text = value.to_string();
        } else {
            text = fmt::format("{}", value);
        }
        return boxed(BoxedError{std::any(std::move(value)), std::move(text)});
    }
    // An error known only by its text (the boxed value is that text).
    static ConfigError Other(std::string text) {
        std::string copy = text;
        return boxed(BoxedError{std::any(std::move(copy)), std::move(text)});
    }
    static ConfigError Unknown() {
        return ConfigError(Kind::Unknown);
    }

    Kind kind() const {
        return kind_;
    }
    // The I/O error of IO, else nullptr.
    const std::error_code* io_error() const {
        return kind_ == Kind::IO ? &io_ : nullptr;
    }
    // The boxed error of Other, else nullptr.
    const BoxedError* other() const {
        return other_.get();
    }

    // "an IO error occurred", "other" or "unknown error".
    std::string to_string() const;
    // The cause's text: the I/O error's message, the boxed error's text, or nothing.
    std::optional<std::string> source() const;
    // Variant name with the payload in parentheses, e.g. Other("rpc call failed").
    std::string debug() const;

    // Same variant and same payload text.
    friend bool operator==(const ConfigError& a, const ConfigError& b) {
        return a.kind_ == b.kind_ && a.io_ == b.io_ && a.source() == b.source();
    }

private:
    explicit ConfigError(Kind kind) : kind_(kind) {}
    static ConfigError boxed(BoxedError box) {
        ConfigError e(Kind::Other);
        e.other_ = std::make_shared<const BoxedError>(std::move(box));
        return e;
    }

    Kind kind_;
    std::error_code io_;
    std::shared_ptr<const BoxedError> other_;
};

}  // namespace tarnwick_core::config::error

namespace tarnwick_core::config {
using error::ConfigError;
}  // namespace tarnwick_core::config
