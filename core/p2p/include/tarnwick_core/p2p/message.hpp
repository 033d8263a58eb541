#pragma once
// Binding messages (tarnwick_core::p2p::message): ICE-style binding requests and
// responses between peers, and between a device and a P2P server, in
// deterministic CBOR (RFC 8949).
//
// Encoding: {"transaction_id": u64, "body": {"Request": {...}} | {"Response": {...}}},
// integers in their shortest form, definite lengths only; a request's map is
// "priority", "use_candidate", "controlling", "controlled" (null when absent), a
// response's "error", "mapped_address"; a socket address is {"V4"|"V6": [[octets...], port]}.
//
// Decoding is strict and bounded, as other implementations read it: records are
// maps whose keys may come in any order, unknown keys are skipped, a repeated key
// fails, a missing field fails with "missing field `name`" (except "controlling"
// and "controlled", which read as absent), variant names may be text or byte
// strings, integers must fit their fields, strings are at most 4096 bytes,
// nesting at most 256 levels, maps and arrays may have a definite or an
// indefinite length (other encoders write either), and indefinite-length
// strings are refused.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "tarnwick_core/p2p/error.hpp"

namespace tarnwick_core::p2p::message {

using SocketAddr = boost::asio::ip::udp::endpoint;

inline constexpr std::size_t kMaxStringLen = 4096;
inline constexpr std::size_t kMaxDepth = 256;

struct BindRequest {
    std::uint32_t priority = 0;                // the sender's priority for the pair's local side
    bool use_candidate = false;                // the sender nominates the pair
    std::optional<std::uint64_t> controlling;  // the sender's tie-breaker, when controlling
    std::optional<std::uint64_t> controlled;   // the sender's tie-breaker, when controlled

    friend bool operator==(const BindRequest&, const BindRequest&) = default;
};

struct BindResponse {
    std::uint32_t error = 0;    // 0 success; 487 role conflict
    SocketAddr mapped_address;  // where the request came from, as the responder saw it

    friend bool operator==(const BindResponse&, const BindResponse&) = default;
};

using BindBody = std::variant<BindRequest, BindResponse>;

// Why bytes are not a binding message. Plain and fixed-size, so that it can be
// passed around (and fuzzed) without allocating; the text is made when it is built.
class DecodeError {
public:
    enum class Kind : std::uint8_t {
        Eof,             // "unexpected end of input"
        Malformed,       // a reserved or not well-formed head
        Indefinite,      // an indefinite-length string
        TooLong,         // a string above 4096 bytes
        TooDeep,         // nesting above 256 levels
        InvalidType,     // "invalid type: map, expected u32"
        InvalidValue,    // "invalid value: integer `4294967296`, expected u32"
        InvalidLength,   // "invalid length 3, expected ..."
        InvalidUtf8,     // a text string that is not UTF-8
        MissingField,    // "missing field `priority`"
        DuplicateField,  // "duplicate field `priority`"
        UnknownVariant,  // "unknown variant `Ping`, expected `Request` or `Response`"
    };

    DecodeError(Kind kind, std::string_view text);
    Kind kind() const { return kind_; }
    std::string_view text() const { return {text_.data(), len_}; }

private:
    Kind kind_;
    std::size_t len_ = 0;
    std::array<char, 160> text_{};
};

struct BindMessage {
    std::uint64_t transaction_id = 0;
    BindBody body;

    // A message with this request and a fresh transaction id from the kernel's
    // cryptographically secure generator (getrandom, which does not fail).
    static BindMessage request(BindRequest req);

    // Appends the CBOR encoding. Writing into a vector does not fail; the error
    // exists for writers that can.
    [[nodiscard]] std::expected<void, error::Error> encode(std::vector<std::uint8_t>& out) const;
    // The same encoding, for callers that need no error.
    void write(std::vector<std::uint8_t>& out) const;
    std::vector<std::uint8_t> to_bytes() const;

    // Reads one message from the start of `bytes`; bytes after it are ignored.
    // Decode error with the reader's text.
    [[nodiscard]] static std::expected<BindMessage, error::Error> decode(std::span<const std::uint8_t> bytes);
    // The same read with the reader's own error.
    [[nodiscard]] static std::expected<BindMessage, DecodeError> read(std::span<const std::uint8_t> bytes);

    friend bool operator==(const BindMessage&, const BindMessage&) = default;
};

}  // namespace tarnwick_core::p2p::message
