#pragma once
// Packet-format errors. The decoders produce only UnknownKind and
// InsufficientData; the others exist for the module's users.

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include <fmt/format.h>

namespace tarnwick_protocol::error {

enum class Error : std::uint8_t {
    UnknownKind = 0,          // "Unknown frame kind"
    IncompatibleVersion = 1,  // "Incompatible version code"
    InsufficientData = 2,     // "Insufficient data"
    InsufficientBuffer = 3,   // "Insufficient buffer"
    InvalidPacket = 4,        // "Invalid packet data"
};

std::string_view to_string(Error e);
std::ostream& operator<<(std::ostream& os, Error e);

}  // namespace tarnwick_protocol::error

template <>
struct fmt::formatter<tarnwick_protocol::error::Error> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(tarnwick_protocol::error::Error e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(tarnwick_protocol::error::to_string(e), ctx);
    }
};
