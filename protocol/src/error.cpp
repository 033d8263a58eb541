/*
 * Maps an error to its display text or enumerator name through switches generated from the shared
 * table, so a new row extends both.
 */
#include "tarnwick_protocol/error.hpp"

#include <ostream>

namespace tarnwick_protocol::error {

std::string_view to_string(Error e) {
    switch (e) {
#define TARNWICK_X(name, value, text) \
    case Error::name:                 \
        return text;
        TARNWICK_PROTOCOL_ERRORS(TARNWICK_X)
#undef TARNWICK_X
    }
    // Reached only by a value outside the table, such as a cast 9.
    return "Invalid packet data";
}

std::string_view name(Error e) {
    switch (e) {
#define TARNWICK_X(name, value, text) \
    case Error::name:                 \
        return #name;
        TARNWICK_PROTOCOL_ERRORS(TARNWICK_X)
#undef TARNWICK_X
    }
    return "InvalidPacket";
}

std::ostream& operator<<(std::ostream& os, Error e) {
    return os << to_string(e);
}

}  // namespace tarnwick_protocol::error
