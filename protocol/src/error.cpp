#include "tarnwick_protocol/error.hpp"

#include <ostream>

namespace tarnwick_protocol::error {

std::string_view to_string(Error e) {
    switch (e) {
        case Error::UnknownKind:
            return "Unknown frame kind";
        case Error::IncompatibleVersion:
            return "Incompatible version code";
        case Error::InsufficientData:
            return "Insufficient data";
        case Error::InsufficientBuffer:
            return "Insufficient buffer";
        case Error::InvalidPacket:
            return "Invalid packet data";
    }
    return "Invalid packet data";
}

std::ostream& operator<<(std::ostream& os, Error e) {
    return os << to_string(e);
}

}  // namespace tarnwick_protocol::error
