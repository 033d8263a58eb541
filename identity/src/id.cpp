/*
 * Turns device ids into and out of raw bytes and hex text. Each reader fills a local id and
 * returns it only on success, so callers get a whole id or an error.
 */
#include "tarnwick_identity/id.hpp"

#include "tarnwick_identity/hex.hpp"

namespace tarnwick_identity::id {

std::expected<DeviceID, error::Error> DeviceID::try_from(std::span<const std::uint8_t> raw) {
    // memcpy below takes kSize bytes whatever the span holds, so a shorter one would be read past
    // its end.
    if (raw.size() != kSize)
        return std::unexpected(error::Error::InvalidLength());
    DeviceID id;
    std::memcpy(id.bytes.data(), raw.data(), kSize);
    return id;
}

std::expected<DeviceID, std::string> DeviceID::parse(std::string_view text) {
    DeviceID id;
    auto r = hex::decode_exact(text, id.bytes);
    if (!r)
        return std::unexpected(std::move(r.error()));
    return id;
}

// Differs from parse() in its error: a typed HexIdError instead of a string.
std::expected<DeviceID, hex::HexIdError> DeviceID::from_str(std::string_view text) {
    DeviceID id;
    if (auto r = hex::decode_id(text, id.bytes); !r)
        return std::unexpected(std::move(r.error()));
    return id;
}

std::string DeviceID::to_string() const {
    return hex::encode(bytes);
}

std::string DeviceID::debug() const {
    return "DeviceID(\"" + to_string() + "\")";
}

}  // namespace tarnwick_identity::id

#include <ostream>

namespace tarnwick_identity::id {
std::ostream& operator<<(std::ostream& os, const DeviceID& id) {
    return os << id.debug();
}
}  // namespace tarnwick_identity::id
