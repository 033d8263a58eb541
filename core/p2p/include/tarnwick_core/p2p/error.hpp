#pragma once
// The P2P error (tarnwick_core::p2p::error::Error): fixed variants with fixed
// display texts.
//
//   IO            an I/O error              "I/O error {}"
//   Decode        the reader's error text   "decode p2p message failed: {}"
//   Encode        the writer's error text   "encode p2p message failed: {}"
//   Disconnected  -                         "agent not connected"
//   UnknownPeer   -                         "unknown peer"
//   UPnP          the UPnP client's text    "upnp"
//   Identity      an identity error         "identity: {}"
//
// source() gives the cause where there is one (IO, UPnP, Identity).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tarnwick_identity/error.hpp"

namespace tarnwick_core::p2p::error {

class Error {
public:
    enum class Kind : std::uint8_t { IO, Decode, Encode, Disconnected, UnknownPeer, UPnP, Identity };

    static Error IO(std::error_code io) {
        Error e(Kind::IO);
        e.io_ = io;
        return e;
    }
    static Error Decode(std::string cause) { return Error(Kind::Decode, std::move(cause)); }
    static Error Encode(std::string cause) { return Error(Kind::Encode, std::move(cause)); }
    static Error Disconnected() { return Error(Kind::Disconnected); }
    static Error UnknownPeer() { return Error(Kind::UnknownPeer); }
    static Error UPnP(std::string cause) { return Error(Kind::UPnP, std::move(cause)); }
    static Error Identity(tarnwick_identity::error::Error inner) {
        Error e(Kind::Identity, inner.to_string());
        e.identity_ = std::move(inner);
        return e;
    }

    Kind kind() const { return kind_; }
    // The I/O error of IO, else nullptr.
    const std::error_code* io_error() const { return kind_ == Kind::IO ? &io_ : nullptr; }
    // The identity error of Identity, else nullptr.
    const tarnwick_identity::error::Error* identity_error() const { return identity_ ? &*identity_ : nullptr; }

    std::string to_string() const;
    // The cause's text for IO, UPnP and Identity; nothing for the others.
    std::optional<std::string> source() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    explicit Error(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::error_code io_;
    std::string text_;
    std::optional<tarnwick_identity::error::Error> identity_;
};

}  // namespace tarnwick_core::p2p::error

template <>
struct fmt::formatter<tarnwick_core::p2p::error::Error> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tarnwick_core::p2p::error::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
