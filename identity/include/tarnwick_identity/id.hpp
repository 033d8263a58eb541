#pragma once
// DeviceID: a device's 5-byte overlay address, derived from its Ed25519 public key.
// Text/JSON/TOML form: 10 lowercase hex digits (parsing accepts either case).

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tarnwick_identity/error.hpp"
#include "tarnwick_identity/hex_id_error.hpp"
#include "tarnwick_identity/hex_json.hpp"
#include "logger/format.hpp"

namespace tarnwick_identity::id {

struct DeviceID {
    static constexpr std::size_t kSize = 5;
    std::array<std::uint8_t, kSize> bytes{};

    // Exactly 5 bytes, else error::Error::InvalidLength.
    [[nodiscard]] static std::expected<DeviceID, error::Error> try_from(std::span<const std::uint8_t> raw);
    // 10 hex digits in either case; the error is the fixed parse text
    // ("Odd number of digits", "Invalid string length", "Invalid character 'g' at position 3").
    [[nodiscard]] static std::expected<DeviceID, std::string> parse(std::string_view text);
    // The strict command-line and API form: exactly 10 hex digits in either
    // case, failing with the texts of hex::HexIdError.
    [[nodiscard]] static std::expected<DeviceID, hex::HexIdError> from_str(std::string_view text);

    std::string to_string() const;  // 10 lowercase hex digits
    std::string debug() const;      // DeviceID("0011223344")
    bool is_zero() const { return bytes == std::array<std::uint8_t, kSize>{}; }

    friend auto operator<=>(const DeviceID&, const DeviceID&) = default;
};

// Prints the debug form (test failure messages).
std::ostream& operator<<(std::ostream& os, const DeviceID& id);

// JSON form: the 10-digit string (found by nlohmann through argument lookup).
template <class BasicJson>
requires requires(const BasicJson& j) {
    j.is_string();
}
void to_json(BasicJson& j, const DeviceID& id) {
    j = id.to_string();
}
template <class BasicJson>
requires requires(const BasicJson& j) {
    j.is_string();
}
void from_json(const BasicJson& j, DeviceID& id) {
    id = hex_json::read_id<DeviceID>(j);
}

}  // namespace tarnwick_identity::id

TARNWICK_HEX_ID_JSON_FORMS(tarnwick_identity::id::DeviceID)

template <>
struct std::hash<tarnwick_identity::id::DeviceID> {
    std::size_t operator()(const tarnwick_identity::id::DeviceID& id) const noexcept {
        std::uint64_t v = 0;
        std::memcpy(&v, id.bytes.data(), id.bytes.size());
        return std::hash<std::uint64_t>{}(v);
    }
};
