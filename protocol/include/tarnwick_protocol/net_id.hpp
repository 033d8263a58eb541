#pragma once
// NetId: a network's 4-byte id. Text/JSON/TOML form: 8 lowercase hex digits
// (parsing accepts either case); it also names the network's TAP device.

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "tarnwick_identity/hex_id_error.hpp"
#include "tarnwick_identity/hex_json.hpp"
#include "logger/format.hpp"

namespace tarnwick_protocol {

struct NetId {
    static constexpr std::size_t kSize = 4;
    std::array<std::uint8_t, kSize> bytes{};

    // Exactly 4 bytes, else an error without detail.
    [[nodiscard]] static std::expected<NetId, std::monostate> try_from(std::span<const std::uint8_t> raw);
    // 8 hex digits in either case; the error is the fixed parse text.
    [[nodiscard]] static std::expected<NetId, std::string> parse(std::string_view text);
    // The strict command-line and API form: exactly 8 hex digits in either
    // case, failing with the texts of HexIdError.
    [[nodiscard]] static std::expected<NetId, tarnwick_identity::hex::HexIdError> from_str(std::string_view text);

    std::string to_string() const;  // 8 lowercase hex digits
    std::string debug() const;      // NetId("0a0b0c0d")

    friend auto operator<=>(const NetId&, const NetId&) = default;
};

// Prints the debug form (test failure messages).
std::ostream& operator<<(std::ostream& os, const NetId& id);

// JSON form: the 8-digit string (found by nlohmann through argument lookup).
template <class BasicJson>
requires requires(const BasicJson& j) {
    j.is_string();
}
void to_json(BasicJson& j, const NetId& id) {
    j = id.to_string();
}
template <class BasicJson>
requires requires(const BasicJson& j) {
    j.is_string();
}
void from_json(const BasicJson& j, NetId& id) {
    id = tarnwick_identity::hex_json::read_id<NetId>(j);
}

}  // namespace tarnwick_protocol

TARNWICK_HEX_ID_JSON_FORMS(tarnwick_protocol::NetId)

template <>
struct std::hash<tarnwick_protocol::NetId> {
    std::size_t operator()(const tarnwick_protocol::NetId& id) const noexcept {
        std::uint32_t v = 0;
        std::memcpy(&v, id.bytes.data(), id.bytes.size());
        return std::hash<std::uint32_t>{}(v);
    }
};
