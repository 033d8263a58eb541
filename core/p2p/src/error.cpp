/*
 * Turns a p2p error into a message and, for the kinds that have one, a separate underlying cause.
 */
#include "tarnwick_core/p2p/error.hpp"

namespace tarnwick_core::p2p::error {

std::string Error::to_string() const {
    switch (kind_) {
        case Kind::IO:
            return fmt::format("I/O error {}", io_.message());
        case Kind::Decode:
            return "decode p2p message failed: " + text_;
        case Kind::Encode:
            return "encode p2p message failed: " + text_;
        case Kind::Disconnected:
            return "agent not connected";
        case Kind::UnknownPeer:
            return "unknown peer";
        case Kind::UPnP:
            // The detail text is left out here and can only be had through source().
            return "upnp";
        case Kind::Identity:
            return "identity: " + text_;
    }
    return "unknown p2p error";
}

std::optional<std::string> Error::source() const {
    switch (kind_) {
        case Kind::IO:
            return io_.message();
        case Kind::UPnP:
        case Kind::Identity:
            return text_;
        // Decode and Encode report no source, although their text is already part of the message.
        default:
            return std::nullopt;
    }
}

}  // namespace tarnwick_core::p2p::error
