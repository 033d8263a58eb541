#pragma once
// The identity module's error: a fixed set of variants with fixed display texts.
// Json, Openssl and IO carry the text of the inner error, which is also their source.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include "logger/format.hpp"

namespace tarnwick_identity::error {

// The one table of the variants: name, display text (for variants with a
// source, the text before the source's own).
#define TARNWICK_IDENTITY_ERRORS(X)        \
    X(InvalidLength, "invalid id length")  \
    X(InvalidIdentity, "invalid identity") \
    X(Json, "invalid identity json: ")     \
    X(Openssl, "openssl: ")                \
    X(NoIdentity, "no identity found")     \
    X(IO, "I/O: ")

class Error {
public:
    enum class Kind : std::uint8_t {
#define TARNWICK_X(name, text) name,
        TARNWICK_IDENTITY_ERRORS(TARNWICK_X)
#undef TARNWICK_X
    };
    // The variant's name, e.g. "InvalidLength".
    static std::string_view name(Kind kind);

    static Error InvalidLength() {
        return Error(Kind::InvalidLength, {});
    }
    static Error InvalidIdentity() {
        return Error(Kind::InvalidIdentity, {});
    }
    static Error Json(std::string inner) {
        return Error(Kind::Json, std::move(inner));
    }
    static Error Openssl(std::string inner) {
        return Error(Kind::Openssl, std::move(inner));
    }
    static Error NoIdentity() {
        return Error(Kind::NoIdentity, {});
    }
    static Error IO(std::string inner) {
        return Error(Kind::IO, std::move(inner));
    }

    Kind kind() const {
        return kind_;
    }
    // The inner error's text for Json, Openssl and IO; nothing for the others.
    std::optional<std::string_view> source() const;
    // "invalid id length", "invalid identity json: <inner>", "openssl: <inner>", ...
    std::string to_string() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}
    Kind kind_;
    std::string inner_;
};

// Drains the calling thread's OpenSSL error queue into one text
// ("unknown openssl error" when the queue is empty).
std::string openssl_error_stack();
// Error::Openssl with the drained queue.
Error openssl_error();

}  // namespace tarnwick_identity::error
