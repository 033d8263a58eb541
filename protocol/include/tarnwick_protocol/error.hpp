#pragma once
// Packet-format errors. The decoders produce only UnknownKind and
// InsufficientData; the others exist for the module's users.

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include <fmt/format.h>

namespace tarnwick_protocol::error {

// The one table of the errors: name, value, display text.
#define TARNWICK_PROTOCOL_ERRORS(X)                        \
    X(UnknownKind, 0, "Unknown frame kind")                \
    X(IncompatibleVersion, 1, "Incompatible version code") \
    X(InsufficientData, 2, "Insufficient data")            \
    X(InsufficientBuffer, 3, "Insufficient buffer")        \
    X(InvalidPacket, 4, "Invalid packet data")

enum class Error : std::uint8_t {
#define TARNWICK_X(name, value, text) name = value,
    TARNWICK_PROTOCOL_ERRORS(TARNWICK_X)
#undef TARNWICK_X
};

// The display text, e.g. "Insufficient data".
std::string_view to_string(Error e);
// The enumerator's name, e.g. "InsufficientData".
std::string_view name(Error e);
std::ostream& operator<<(std::ostream& os, Error e);

}  // namespace tarnwick_protocol::error

template <>
struct fmt::formatter<tarnwick_protocol::error::Error> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(tarnwick_protocol::error::Error e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(tarnwick_protocol::error::to_string(e), ctx);
    }
};
