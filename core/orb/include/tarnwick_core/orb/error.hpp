#pragma once
// The relay link manager's error: fixed variants with fixed display texts.
// Transport carries the I/O error and Identity the identity error; those are
// also their sources.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "tarnwick_identity/error.hpp"

namespace tarnwick_core::orb::error {

class Error {
public:
    enum class Kind : std::uint8_t { NoUsableOrb, OrbNoEndpoint, GroupNotFound, OrbNotFound, Transport, Identity };

    static Error NoUsableOrb() { return Error(Kind::NoUsableOrb); }
    static Error OrbNoEndpoint() { return Error(Kind::OrbNoEndpoint); }
    static Error GroupNotFound(std::uint32_t id) { return Error(Kind::GroupNotFound, id); }
    static Error OrbNotFound(std::uint32_t id) { return Error(Kind::OrbNotFound, id); }
    static Error Transport(std::error_code io) {
        Error e(Kind::Transport);
        e.io_ = io;
        return e;
    }
    static Error Identity(tarnwick_identity::error::Error inner) {
        Error e(Kind::Identity);
        e.identity_ = std::move(inner);
        return e;
    }

    Kind kind() const { return kind_; }
    // "no usable orb", "orb has no endpoint", "orb group 7 not found", "orb 7 not
    // found", "transport error: <io>", "identity error: <identity>".
    std::string to_string() const;
    // The variant name, with the id for GroupNotFound and OrbNotFound: "OrbNotFound(7)".
    std::string debug() const;
    // The inner error's text for Transport and Identity.
    std::optional<std::string> source() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    explicit Error(Kind kind, std::uint32_t id = 0) : kind_(kind), id_(id) {}
    Kind kind_;
    std::uint32_t id_ = 0;
    std::error_code io_;
    std::optional<tarnwick_identity::error::Error> identity_;
};

}  // namespace tarnwick_core::orb::error

template <>
struct fmt::formatter<tarnwick_core::orb::error::Error> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tarnwick_core::orb::error::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
