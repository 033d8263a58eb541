#include "tarnwick_core/error.hpp"

#include "tarnwick_core/config/debug_text.hpp"

namespace tarnwick_core::error {

namespace {

using config::quote_text;

std::string_view identity_kind_name(tarnwick_identity::error::Error::Kind k) {
    using K = tarnwick_identity::error::Error::Kind;
    switch (k) {
        case K::InvalidLength:
            return "InvalidLength";
        case K::InvalidIdentity:
            return "InvalidIdentity";
        case K::Json:
            return "Json";
        case K::Openssl:
            return "Openssl";
        case K::NoIdentity:
            return "NoIdentity";
        case K::IO:
            return "IO";
    }
    return "Unknown";
}

std::string_view protocol_name(tarnwick_protocol::error::Error e) {
    using E = tarnwick_protocol::error::Error;
    switch (e) {
        case E::UnknownKind:
            return "UnknownKind";
        case E::IncompatibleVersion:
            return "IncompatibleVersion";
        case E::InsufficientData:
            return "InsufficientData";
        case E::InsufficientBuffer:
            return "InsufficientBuffer";
        case E::InvalidPacket:
            return "InvalidPacket";
    }
    return "Unknown";
}

}  // namespace

std::string_view name(Error::Kind kind) {
    using K = Error::Kind;
    switch (kind) {
        case K::Openssl:
            return "Openssl";
        case K::IOError:
            return "IOError";
        case K::PeerExists:
            return "PeerExists";
        case K::PeerConflict:
            return "PeerConflict";
        case K::PeerNotFound:
            return "PeerNotFound";
        case K::NetworkExists:
            return "NetworkExists";
        case K::NoSuchNetwork:
            return "NoSuchNetwork";
        case K::NoUsableOrb:
            return "NoUsableOrb";
        case K::Locked:
            return "Locked";
        case K::Protocol:
            return "Protocol";
        case K::Identity:
            return "Identity";
        case K::Orb:
            return "Orb";
        case K::P2P:
            return "P2P";
        case K::InvalidEthernetFrame:
            return "InvalidEthernetFrame";
        case K::InvalidCandidateType:
            return "InvalidCandidateType";
        case K::InvalidSocketAddress:
            return "InvalidSocketAddress";
        case K::PeerUnreachable:
            return "PeerUnreachable";
    }
    return "Unknown";
}

Error Error::openssl_error() {
    return Openssl(tarnwick_identity::error::openssl_error_stack());
}

std::string Error::to_string() const {
    using K = Kind;
    switch (kind_) {
        case K::Openssl:
            return "openssl: " + std::get<std::string>(payload_);
        case K::IOError:
            return "io: " + std::get<std::error_code>(payload_).message();
        case K::PeerExists:
            return "peer exist";
        case K::PeerConflict:
            return "peer conflict";
        case K::PeerNotFound:
            return "peer not found";
        case K::NetworkExists:
            return "network exist";
        case K::NoSuchNetwork:
            return "no such network " + std::get<tarnwick_protocol::NetId>(payload_).to_string();
        case K::NoUsableOrb:
            return "no usable orb";
        case K::Locked:
            return "resource locked";
        case K::Protocol:
            return "protocol: " + std::string(tarnwick_protocol::error::to_string(
                                      std::get<tarnwick_protocol::error::Error>(payload_)));
        case K::Identity:
            return std::get<tarnwick_identity::error::Error>(payload_).to_string();
        case K::Orb:
            return "orb";
        case K::P2P:
            return "p2p";
        case K::InvalidEthernetFrame:
            return "invalid ethernet frame";
        case K::InvalidCandidateType:
            return "invalid candidate type";
        case K::InvalidSocketAddress:
            return "invalid address: " + std::get<std::string>(payload_);
        case K::PeerUnreachable:
            return "peer " + std::get<tarnwick_identity::id::DeviceID>(payload_).to_string() + " unreachable";
    }
    return "unknown core error";
}

std::optional<std::string> Error::source() const {
    using K = Kind;
    switch (kind_) {
        case K::Openssl:
        case K::InvalidSocketAddress:
            return std::get<std::string>(payload_);
        case K::IOError:
            return std::get<std::error_code>(payload_).message();
        case K::Protocol:
            return std::string(
                tarnwick_protocol::error::to_string(std::get<tarnwick_protocol::error::Error>(payload_)));
        case K::Identity:
            return std::get<tarnwick_identity::error::Error>(payload_).to_string();
        case K::Orb:
        case K::P2P:
            return boxed()->text;
        default:
            return std::nullopt;
    }
}

std::string Error::debug() const {
    using K = Kind;
    std::string out(name(kind_));
    switch (kind_) {
        case K::Openssl:
        case K::InvalidSocketAddress:
            return out + "(" + quote_text(std::get<std::string>(payload_)) + ")";
        case K::IOError:
            return out + "(" + quote_text(std::get<std::error_code>(payload_).message()) + ")";
        case K::NoSuchNetwork:
            return out + "(" + std::get<tarnwick_protocol::NetId>(payload_).debug() + ")";
        case K::PeerUnreachable:
            return out + "(" + std::get<tarnwick_identity::id::DeviceID>(payload_).debug() + ")";
        case K::Protocol:
            return out + "(" + std::string(protocol_name(std::get<tarnwick_protocol::error::Error>(payload_))) + ")";
        case K::Identity: {
            const auto& inner = std::get<tarnwick_identity::error::Error>(payload_);
            std::string in(identity_kind_name(inner.kind()));
            if (auto src = inner.source())
                in += "(" + quote_text(*src) + ")";
            return out + "(" + in + ")";
        }
        case K::Orb:
        case K::P2P:
            return out + "(" + quote_text(boxed()->text) + ")";
        default:
            return out;
    }
}

}  // namespace tarnwick_core::error
