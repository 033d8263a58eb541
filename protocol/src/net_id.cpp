/*
 * Converts network ids between raw bytes, hex text and a quoted debug form. Both text parsers
 * decode into a local id and return it only on success, so a failure passes on the decoder's error
 * and no half-filled id.
 */
#include "tarnwick_protocol/net_id.hpp"

#include "tarnwick_identity/hex.hpp"
#include "tarnwick_identity/hex_id_error.hpp"

namespace tarnwick_protocol {

std::expected<NetId, std::monostate> NetId::try_from(std::span<const std::uint8_t> raw) {
    // The size check keeps the fixed four-byte copy inside the span; a longer input is refused
    // too, not cut short.
    if (raw.size() != kSize)
        return std::unexpected(std::monostate{});
    NetId id;
    std::memcpy(id.bytes.data(), raw.data(), kSize);
    return id;
}

std::expected<NetId, std::string> NetId::parse(std::string_view text) {
    NetId id;
    auto r = tarnwick_identity::hex::decode_exact(text, id.bytes);
    if (!r)
        return std::unexpected(std::move(r.error()));
    return id;
}

std::expected<NetId, tarnwick_identity::hex::HexIdError> NetId::from_str(std::string_view text) {
    NetId id;
    if (auto r = tarnwick_identity::hex::decode_id(text, id.bytes); !r)
        return std::unexpected(std::move(r.error()));
    return id;
}

std::string NetId::to_string() const {
    return tarnwick_identity::hex::encode(bytes);
}

std::string NetId::debug() const {
    return "NetId(\"" + to_string() + "\")";
}

}  // namespace tarnwick_protocol

#include <ostream>

namespace tarnwick_protocol {
std::ostream& operator<<(std::ostream& os, const NetId& id) {
    return os << id.debug();
}
}  // namespace tarnwick_protocol
