#pragma once
// The core's error: every core operation that fails gives one of these.
//
//   Openssl(stack)               "openssl: <stack>"
//   IOError(io)                  "io: <io error>"
//   PeerExists                   "peer exist"
//   PeerConflict                 "peer conflict"
//   PeerNotFound                 "peer not found"
//   NetworkExists                "network exist"
//   NoSuchNetwork(NetId)         "no such network <id>"
//   NoUsableOrb                  "no usable orb"
//   Locked                       "resource locked"
//   Protocol(packet error)       "protocol: <its text>"
//   Identity(identity error)     <the identity error's own text>
//   Orb(relay error)             "orb"           (inner error not shown)
//   P2P(p2p error)               "p2p"           (inner error not shown)
//   InvalidEthernetFrame         "invalid ethernet frame"
//   InvalidCandidateType         "invalid candidate type"
//   InvalidSocketAddress(text)   "invalid address: <parse error>"
//   PeerUnreachable(DeviceID)    "peer <id> unreachable"
//
// source() is the payload's text for Openssl, IOError, Protocol, Identity, Orb,
// P2P and InvalidSocketAddress, nothing for the others. debug() is the variant
// name with the payload in parentheses.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tarnwick_core/config/error.hpp"
#include "tarnwick_identity/error.hpp"
#include "tarnwick_identity/id.hpp"
#include "tarnwick_protocol/error.hpp"
#include "tarnwick_protocol/net_id.hpp"

namespace tarnwick_core::error {

// The one table of the variants: name, display text (for variants with a payload,
// the text before the payload's own; PeerUnreachable puts its id in the middle:
// "peer <id> unreachable").
#define TARNWICK_CORE_ERRORS(X)                       \
    X(Openssl, "openssl: ")                           \
    X(IOError, "io: ")                                \
    X(PeerExists, "peer exist")                       \
    X(PeerConflict, "peer conflict")                  \
    X(PeerNotFound, "peer not found")                 \
    X(NetworkExists, "network exist")                 \
    X(NoSuchNetwork, "no such network ")              \
    X(NoUsableOrb, "no usable orb")                   \
    X(Locked, "resource locked")                      \
    X(Protocol, "protocol: ")                         \
    X(Identity, "")                                   \
    X(Orb, "orb")                                     \
    X(P2P, "p2p")                                     \
    X(InvalidEthernetFrame, "invalid ethernet frame") \
    X(InvalidCandidateType, "invalid candidate type") \
    X(InvalidSocketAddress, "invalid address: ")      \
    X(PeerUnreachable, "peer ")

class Error {
public:
    enum class Kind : std::uint8_t {
#define TARNWICK_X(name, text) name,
        TARNWICK_CORE_ERRORS(TARNWICK_X)
#undef TARNWICK_X
    };

    // The relay and P2P errors are kept boxed: the value (std::any_cast to get it
    // back) and its text.
    using Boxed = config::error::BoxedError;

    static Error Openssl(std::string stack) {
        return Error(Kind::Openssl, std::move(stack));
    }
    // Openssl with the calling thread's drained OpenSSL error queue.
    static Error openssl_error();
    static Error IOError(std::error_code io) {
        return Error(Kind::IOError, io);
    }
    static Error PeerExists() {
        return Error(Kind::PeerExists, {});
    }
    static Error PeerConflict() {
        return Error(Kind::PeerConflict, {});
    }
    static Error PeerNotFound() {
        return Error(Kind::PeerNotFound, {});
    }
    static Error NetworkExists() {
        return Error(Kind::NetworkExists, {});
    }
    static Error NoSuchNetwork(tarnwick_protocol::NetId id) {
        return Error(Kind::NoSuchNetwork, id);
    }
    static Error NoUsableOrb() {
        return Error(Kind::NoUsableOrb, {});
    }
    static Error Locked() {
        return Error(Kind::Locked, {});
    }
    static Error Protocol(tarnwick_protocol::error::Error e) {
        return Error(Kind::Protocol, e);
    }
    static Error Identity(tarnwick_identity::error::Error e) {
        return Error(Kind::Identity, std::move(e));
    }
    static Error Orb(Boxed inner) {
        return Error(Kind::Orb, std::make_shared<const Boxed>(std::move(inner)));
    }
    static Error P2P(Boxed inner) {
        return Error(Kind::P2P, std::make_shared<const Boxed>(std::move(inner)));
    }
    static Error InvalidEthernetFrame() {
        return Error(Kind::InvalidEthernetFrame, {});
    }
    static Error InvalidCandidateType() {
        return Error(Kind::InvalidCandidateType, {});
    }
    static Error InvalidSocketAddress(std::string parse_error) {
        return Error(Kind::InvalidSocketAddress, std::move(parse_error));
    }
    static Error PeerUnreachable(tarnwick_identity::id::DeviceID id) {
        return Error(Kind::PeerUnreachable, id);
    }

    Kind kind() const {
        return kind_;
    }

    // Payload accessors; nullptr when the variant carries another payload.
    const std::error_code* io_error() const {
        return std::get_if<std::error_code>(&payload_);
    }
    const tarnwick_protocol::error::Error* protocol_error() const {
        return std::get_if<tarnwick_protocol::error::Error>(&payload_);
    }
    const tarnwick_identity::error::Error* identity_error() const {
        return std::get_if<tarnwick_identity::error::Error>(&payload_);
    }
    const Boxed* boxed() const {
        auto p = std::get_if<std::shared_ptr<const Boxed>>(&payload_);
        return p ? p->get() : nullptr;
    }
    const tarnwick_protocol::NetId* net_id() const {
        return std::get_if<tarnwick_protocol::NetId>(&payload_);
    }
    const tarnwick_identity::id::DeviceID* device_id() const {
        return std::get_if<tarnwick_identity::id::DeviceID>(&payload_);
    }

    std::string to_string() const;
    std::optional<std::string> source() const;
    std::string debug() const;

    friend bool operator==(const Error& a, const Error& b) {
        return a.kind_ == b.kind_ && a.to_string() == b.to_string() && a.source() == b.source();
    }

private:
    using Payload = std::variant<std::monostate, std::string, std::error_code, tarnwick_protocol::NetId,
                                 tarnwick_identity::id::DeviceID, tarnwick_protocol::error::Error,
                                 tarnwick_identity::error::Error, std::shared_ptr<const Boxed>>;
    Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

// The variant's name ("Openssl", "PeerUnreachable", ...).
std::string_view name(Error::Kind kind);

}  // namespace tarnwick_core::error

template <>
struct fmt::formatter<tarnwick_core::error::Error> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tarnwick_core::error::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
