#pragma once
// A minimal CBOR (RFC 8949) writer and a strict, bounded reader of item heads,
// strings and skipped items: just what the binding messages need. Maps and
// arrays may have a definite or an indefinite length (ended by a break code);
// strings must have a definite one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tarnwick_core/p2p/message.hpp"

namespace tarnwick_core::p2p::cbor {

using message::DecodeError;
using message::kMaxDepth;
using message::kMaxStringLen;

enum class Major : std::uint8_t {
    Unsigned = 0,
    Negative = 1,
    Bytes = 2,
    Text = 3,
    Array = 4,
    Map = 5,
    Tag = 6,
    Simple = 7
};

inline constexpr std::uint8_t kFalse = 20;
inline constexpr std::uint8_t kTrue = 21;
inline constexpr std::uint8_t kNull = 22;
inline constexpr std::uint8_t kUndefined = 23;

// Writing: shortest integer forms, definite lengths.
void write_head(std::vector<std::uint8_t>& out, Major major, std::uint64_t arg);
void write_uint(std::vector<std::uint8_t>& out, std::uint64_t v);
void write_text(std::vector<std::uint8_t>& out, std::string_view text);
void write_simple(std::vector<std::uint8_t>& out, std::uint8_t simple);
inline void write_bool(std::vector<std::uint8_t>& out, bool v) {
    write_simple(out, v ? kTrue : kFalse);
}

// One item head. For Simple: `info` < 24 or 24 is a simple value (in `arg`),
// 25..27 a float whose bits are in `arg`. An indefinite-length map or array has
// `indefinite` set and `arg` 0: its items run until a break code.
struct Head {
    Major major = Major::Unsigned;
    std::uint8_t info = 0;
    std::uint64_t arg = 0;  // value, length, count, tag number or simple value
    bool indefinite = false;
};

// "unsigned integer", "map", "boolean", ... for invalid-type errors.
std::string_view describe(const Head& h);

template <class... A>
DecodeError make_error(DecodeError::Kind kind, fmt::format_string<A...> f, A&&... args) {
    char buf[160];
    const auto r = fmt::format_to_n(buf, sizeof buf, f, std::forward<A>(args)...);
    return DecodeError(kind, std::string_view(buf, std::min(r.size, sizeof buf)));
}
// "invalid type: <found>, expected <expected>"
DecodeError invalid_type(const Head& found, std::string_view expected);
// Printable form of untrusted names in error texts (escaped, truncated).
std::string printable(std::span<const std::uint8_t> bytes);

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    // Reads one head; refuses indefinite-length strings, break codes and
    // reserved values.
    [[nodiscard]] std::expected<Head, DecodeError> head();
    // Whether the map or array whose head is `container`, of which `taken`
    // items (entries, for a map) have been read, has another one; consumes the
    // break code that ends an indefinite one. At the end of input it answers
    // true, so that reading the item fails with "unexpected end of input".
    bool more(const Head& container, std::uint64_t taken);
    // Skips the items left in the map or array at `depth` whose head is
    // `container` (and the break code that ends an indefinite one), and gives
    // how many items it had in all.
    [[nodiscard]] std::expected<std::uint64_t, DecodeError> finish(const Head& container, std::uint64_t taken,
                                                                   std::size_t depth);
    // The content of a byte or text string whose head was just read: at most
    // 4096 bytes, all present; a text string must be UTF-8.
    [[nodiscard]] std::expected<std::span<const std::uint8_t>, DecodeError> string_content(const Head& h);
    // Skips the rest of an item whose head was just read; containers inside
    // count from `depth` (the level of the item itself).
    [[nodiscard]] std::expected<void, DecodeError> skip_rest(const Head& h, std::size_t depth);
    // Fails when a container at `depth` would be nested too deep.
    [[nodiscard]] static std::expected<void, DecodeError> check_depth(std::size_t depth);

    std::size_t offset() const { return pos_; }

private:
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

}  // namespace tarnwick_core::p2p::cbor
