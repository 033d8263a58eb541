/*
 * Turns an Error into text in three forms: a message for people, the text of its underlying cause,
 * and a debug form led by the variant's name. The kind decides which type the payload is read as,
 * so these switches must agree with what was stored at construction; std::get throws
 * std::bad_variant_access on a mismatch. Names and message texts both come from the
 * TARNWICK_CORE_ERRORS list, while a variant with a payload also needs its own cases below to show
 * it.
 */
#include "tarnwick_core/error.hpp"

#include "tarnwick_core/config/debug_text.hpp"

namespace tarnwick_core::error {

namespace {

using config::quote_text;

// The table's text of a variant.
std::string_view text_of(Error::Kind kind) {
    switch (kind) {
#define TARNWICK_X(name, text) \
    case Error::Kind::name:    \
        return text;
        TARNWICK_CORE_ERRORS(TARNWICK_X)
#undef TARNWICK_X
    }
    // Reached only by a kind value outside the list, such as one cast from an integer.
    return "unknown core error";
}

}  // namespace

std::string_view name(Error::Kind kind) {
    switch (kind) {
#define TARNWICK_X(name, text) \
    case Error::Kind::name:    \
        return #name;
        TARNWICK_CORE_ERRORS(TARNWICK_X)
#undef TARNWICK_X
    }
    return "Unknown";
}

Error Error::openssl_error() {
    // OpenSSL queues errors per thread, so call this on the thread that saw the failure, before
    // further OpenSSL calls change the queue.
    return Openssl(tarnwick_identity::error::openssl_error_stack());
}

std::string Error::to_string() const {
    std::string text(text_of(kind_));
    switch (kind_) {
        case Kind::NoSuchNetwork:
            return text + std::get<tarnwick_protocol::NetId>(payload_).to_string();
        case Kind::PeerUnreachable:
            return text + std::get<tarnwick_identity::id::DeviceID>(payload_).to_string() + " unreachable";
        case Kind::Orb:
        case Kind::P2P:
            return text;  // the boxed error's text is the source, not shown here
        default:
            // The cause is appended with no separator, so the table's text must bring its own;
            // without a cause the text stands alone.
            if (auto src = source())
                text += *src;
            return text;
    }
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
        // NoSuchNetwork and PeerUnreachable land here too: to_string() already puts their payload
        // in the message, so they report no separate cause.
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
            return out + "(" +
                   std::string(tarnwick_protocol::error::name(std::get<tarnwick_protocol::error::Error>(payload_))) +
                   ")";
        case K::Identity: {
            const auto& inner = std::get<tarnwick_identity::error::Error>(payload_);
            // The inner error is nested by name with its quoted cause, or by name alone when it
            // has none.
            std::string in(tarnwick_identity::error::Error::name(inner.kind()));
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
