#pragma once
// The identity module's error: a fixed set of variants with fixed display texts.
// Json, Openssl and IO carry the text of the inner error, which is also their source.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tarnwick_identity::error {

class Error {
public:
    enum class Kind : std::uint8_t { InvalidLength, InvalidIdentity, Json, Openssl, NoIdentity, IO };

    static Error InvalidLength() { return Error(Kind::InvalidLength, {}); }
    static Error InvalidIdentity() { return Error(Kind::InvalidIdentity, {}); }
    static Error Json(std::string inner) { return Error(Kind::Json, std::move(inner)); }
    static Error Openssl(std::string inner) { return Error(Kind::Openssl, std::move(inner)); }
    static Error NoIdentity() { return Error(Kind::NoIdentity, {}); }
    static Error IO(std::string inner) { return Error(Kind::IO, std::move(inner)); }

    Kind kind() const { return kind_; }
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

template <>
struct fmt::formatter<tarnwick_identity::error::Error> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tarnwick_identity::error::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
