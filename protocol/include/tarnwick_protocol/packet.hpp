#pragma once
// The overlay packet: a 19-byte header (packet id, kind, source and destination
// DeviceID, big-endian) followed by one body per kind. Decoders read from the
// start of a Buff and move its start past what they read; on failure the Buff
// is left as it was. Encoders append the whole packet to a byte sink.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <variant>
#include <vector>

#include "tarnwick_identity/id.hpp"
#include "tarnwick_protocol/buff.hpp"
#include "tarnwick_protocol/bytes.hpp"
#include "tarnwick_protocol/error.hpp"
#include "tarnwick_protocol/net_id.hpp"

namespace tarnwick_protocol {

using tarnwick_identity::id::DeviceID;

enum class PacketKind : std::uint8_t {
    Data = 1,            // encrypted Ethernet frame, direct or through one relay
    Handshake = 2,       // relay handshake / ping, device to relay
    HandshakeReply = 3,  // relay's answer to a handshake
    Binding = 6,         // P2P binding request or response
    RelayData = 7,       // encrypted Ethernet frame over a chain of two relays
};
// The kind for a wire byte; nullopt for 0, 4, 5 and 8..255.
std::optional<PacketKind> packet_kind_from_u8(std::uint8_t v);
std::ostream& operator<<(std::ostream& os, PacketKind k);

inline constexpr std::size_t kHeaderSize = 19;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::uint64_t kPacketIdBits = 0xE000000000000000ULL;

// The one process-wide packet counter; every packet sent takes its next value.
inline std::atomic<std::uint64_t> PACKET_ID{0};
// Takes the counter's next value and sets the top three bits, ready for `packet_id`.
inline std::uint64_t next_packet_id() {
    return PACKET_ID.fetch_add(1, std::memory_order_relaxed) | kPacketIdBits;
}

struct PacketHeader {
    std::uint64_t packet_id = 0;
    PacketKind kind = PacketKind::Data;
    DeviceID src;
    DeviceID dst;  // all zero toward a relay or a P2P server
    friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

// Kind 1: net_id (4) · nonce (12) · payload (tag 16 + ciphertext).
struct Data {
    NetId net_id;
    Bytes nonce;
    Bytes payload;

    std::size_t encoded_len() const { return NetId::kSize + nonce.size() + payload.size(); }
    // Appends the body alone. The Buff form refuses (false, Buff unchanged)
    // when the bytes do not fit behind its valid bytes.
    void encode(std::vector<std::uint8_t>& out) const;
    bool encode(Buff& out) const;
    friend bool operator==(const Data&, const Data&) = default;
};

// Kind 7: relay_id u32 (the second relay of the chain) · a whole Data body.
struct RelayData {
    std::uint32_t relay_id = 0;
    Data data;
    friend bool operator==(const RelayData&, const RelayData&) = default;
};

// Kind 2: sequence number u64 · public key · signature, written back to back.
struct Handshake {
    std::uint64_t seq = 0;
    Bytes public_key;
    Bytes signature;
    friend bool operator==(const Handshake&, const Handshake&) = default;
};

// Kind 3: relay id u32 · sequence number u64 · status u8 (13 bytes).
struct HandshakeReply {
    static constexpr std::size_t kSize = 13;
    std::uint32_t relay_id = 0;
    std::uint64_t seq = 0;
    std::uint8_t status = 0;
    // Reads the 13 bytes; further bytes stay in the Buff. InsufficientData when short.
    [[nodiscard]] static std::expected<HandshakeReply, error::Error> decode(Buff& buf);
    friend bool operator==(const HandshakeReply&, const HandshakeReply&) = default;
};

// Kind 6: device (5) · u32 L1 · message (L1) · u32 L2 · signature (L2).
struct Binding {
    DeviceID device;  // the sender; all zero in answers of P2P servers
    Bytes message;    // CBOR binding message
    Bytes signature;  // Ed25519 signature over `message` (32 zero bytes in server probes)
    // Reads a whole body; bytes after the signature are left unread.
    // InsufficientData on any shortfall (the Buff is then unchanged).
    [[nodiscard]] static std::expected<Binding, error::Error> decode(Buff& buf);
    // The same read into an existing record; `out` is changed only on success.
    [[nodiscard]] static std::expected<void, error::Error> decode_into(Buff& buf, Binding& out);
    friend bool operator==(const Binding&, const Binding&) = default;
};

using PacketBody = std::variant<Data, RelayData, Handshake, HandshakeReply, Binding>;

// The record a packet is written from. `kind` is written as given; it is not
// derived from or checked against the body.
struct Packet {
    PacketBody body;
    std::uint64_t packet_id = 0;  // already including the top bits
    DeviceID src;
    DeviceID dst;
    PacketKind kind = PacketKind::Data;

    std::size_t encoded_len() const;
    // Appends header and body. The Buff form refuses (false, Buff unchanged)
    // when the packet does not fit behind its valid bytes.
    void encode(std::vector<std::uint8_t>& out) const;
    bool encode(Buff& out) const;
};

// Reads the 19-byte header: InsufficientData below 19 bytes, UnknownKind for a
// kind byte that is not 1, 2, 3, 6 or 7.
[[nodiscard]] std::expected<PacketHeader, error::Error> decode_header(Buff& buf);
// Reads the net_id at the start of a Data body; nonce, tag and ciphertext stay.
[[nodiscard]] std::expected<NetId, error::Error> decode_data(Buff& buf);

struct MultiDataHead {
    std::uint32_t relay_id = 0;
    NetId net_id;
    friend bool operator==(const MultiDataHead&, const MultiDataHead&) = default;
};
// Reads relay_id and net_id at the start of a RelayData body.
[[nodiscard]] std::expected<MultiDataHead, error::Error> decode_multi_data(Buff& buf);

}  // namespace tarnwick_protocol
