/*
 * Encodes CBOR heads and strings, and decodes them through a reader that moves one position over a
 * borrowed buffer. After head() the caller must consume what the head announces: string content,
 * or the items of a container, asking more() before each. Unwanted items go through skip_rest and
 * finish, which call each other for nested containers and are bounded by the depth check. Errors
 * are returned, with the kind telling truncated input from malformed or oversized input.
 */
#include "cbor.hpp"

#include "tarnwick_identity/utf8.hpp"

#include <algorithm>

namespace tarnwick_core::p2p::cbor {

using Kind = DecodeError::Kind;

// The major type fills the top three bits. An argument below 24 sits in the low five; otherwise
// these hold 24 to 27 and 1, 2, 4 or 8 big-endian bytes follow. A text of 500 bytes gets 79 01 F4.
void write_head(std::vector<std::uint8_t>& out, Major major, std::uint64_t arg) {
    const auto m = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
    const auto put_be = [&out](std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    if (arg < 24) {
        out.push_back(static_cast<std::uint8_t>(m | arg));
    } else if (arg <= 0xFF) {
        out.push_back(m | 24);
        put_be(arg, 1);
    } else if (arg <= 0xFFFF) {
        out.push_back(m | 25);
        put_be(arg, 2);
    } else if (arg <= 0xFFFFFFFF) {
        out.push_back(m | 26);
        put_be(arg, 4);
    } else {
        out.push_back(m | 27);
        put_be(arg, 8);
    }
}

void write_uint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    write_head(out, Major::Unsigned, v);
}

void write_text(std::vector<std::uint8_t>& out, std::string_view text) {
    // The length counts bytes, not characters.
    write_head(out, Major::Text, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

void write_simple(std::vector<std::uint8_t>& out, std::uint8_t simple) {
    // This one-byte form holds only values below 24; true (21) becomes 0xF5.
    out.push_back(static_cast<std::uint8_t>(0xE0 | simple));
}

std::string_view describe(const Head& h) {
    switch (h.major) {
        case Major::Unsigned:
            return "unsigned integer";
        case Major::Negative:
            return "negative integer";
        case Major::Bytes:
            return "byte string";
        case Major::Text:
            return "text string";
        case Major::Array:
            return "array";
        case Major::Map:
            return "map";
        case Major::Tag:
            return "tag";
        case Major::Simple:
            break;
    }
    // Must come before the switch on arg, which for a float holds raw bits that could equal one of
    // the simple values.
    if (h.info >= 25)
        return "floating point";
    switch (h.arg) {
        case kFalse:
        case kTrue:
            return "boolean";
        case kNull:
            return "null";
        case kUndefined:
            return "undefined";
        default:
            return "simple value";
    }
}

DecodeError invalid_type(const Head& found, std::string_view expected) {
    return make_error(Kind::InvalidType, "invalid type: {}, expected {}", describe(found), expected);
}

std::string printable(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kShown = 64;
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < kShown; ++i) {
        const auto b = bytes[i];
        // The backslash is escaped as well, so a literal one cannot be mistaken for the start of
        // an escaped byte.
        if (b >= 0x20 && b < 0x7F && b != '\\')
            out.push_back(static_cast<char>(b));
        else
            out += fmt::format("\\x{:02x}", b);
    }
    if (bytes.size() > kShown)
        out += "...";
    return out;
}

std::expected<Head, DecodeError> Reader::head() {
    if (pos_ >= in_.size())
        return std::unexpected(make_error(Kind::Eof, "unexpected end of input"));
    const std::uint8_t initial = in_[pos_];
    Head h;
    h.major = static_cast<Major>(initial >> 5);
    h.info = initial & 0x1F;
    if (h.info == 31) {
        // more() takes the break that properly ends a container, so one seen here is out of place,
        // such as between a map key and its value.
        if (h.major == Major::Simple)
            return std::unexpected(make_error(Kind::Malformed, "unexpected break at offset {}", pos_));
        if (h.major == Major::Array || h.major == Major::Map) {
            ++pos_;
            h.indefinite = true;
            return h;
        }
        if (h.major == Major::Bytes || h.major == Major::Text)
            return std::unexpected(
                make_error(Kind::Indefinite, "indefinite-length {} at offset {} not supported", describe(h), pos_));
        return std::unexpected(make_error(Kind::Malformed, "malformed head at offset {}", pos_));
    }
    if (h.info >= 28)
        return std::unexpected(make_error(Kind::Malformed, "malformed head at offset {}", pos_));
    // The position moves only once the initial byte is accepted, so the errors above report that
    // byte's own offset.
    ++pos_;
    if (h.info < 24) {
        h.arg = h.info;
        return h;
    }
    // Info 24, 25, 26 and 27 give 1, 2, 4 and 8 argument bytes. Longer forms than needed are
    // accepted: 18 05 reads as 5.
    const std::size_t n = std::size_t{1} << (h.info - 24);
    // Comparing with what remains cannot wrap, because the position never passes the end.
    if (in_.size() - pos_ < n)
        return std::unexpected(make_error(Kind::Eof, "unexpected end of input"));
    for (std::size_t i = 0; i < n; ++i)
        h.arg = h.arg << 8 | in_[pos_ + i];
    pos_ += n;
    // Simple values below 32 are not valid in the two-byte form; stepping back 2 gives the offset
    // of the initial byte.
    if (h.major == Major::Simple && h.info == 24 && h.arg < 32)
        return std::unexpected(make_error(Kind::Malformed, "malformed simple value at offset {}", pos_ - 2));
    return h;
}

std::expected<std::span<const std::uint8_t>, DecodeError> Reader::string_content(const Head& h) {
    // Checked before the cast, so narrowing the 64-bit length cannot drop bits and let a huge one
    // through.
    if (h.arg > kMaxStringLen)
        return std::unexpected(make_error(Kind::TooLong, "{} of {} bytes exceeds the limit of {} bytes", describe(h),
                                          h.arg, kMaxStringLen));
    const auto len = static_cast<std::size_t>(h.arg);
    if (in_.size() - pos_ < len)
        return std::unexpected(make_error(Kind::Eof, "unexpected end of input"));
    // A view into the input, not a copy: it is valid only while the caller's buffer is.
    const auto content = in_.subspan(pos_, len);
    if (h.major == Major::Text && !tarnwick_identity::utf8::valid(std::string_view(reinterpret_cast<const char*>(content.data()), content.size())))
        return std::unexpected(make_error(Kind::InvalidUtf8, "invalid UTF-8 in text string at offset {}", pos_));
    pos_ += len;
    return content;
}

// Once this has answered false for an indefinite container, do not ask again: the break is
// consumed, and the next byte belongs to whatever follows.
bool Reader::more(const Head& container, std::uint64_t taken) {
    if (!container.indefinite)
        return taken < container.arg;
    if (pos_ < in_.size() && in_[pos_] == 0xFF) {
        ++pos_;
        return false;
    }
    return true;
}

std::expected<std::uint64_t, DecodeError> Reader::finish(const Head& container, std::uint64_t taken,
                                                         std::size_t depth) {
    // Each item takes at least one byte, so a huge count, or an indefinite
    // length without its break, ends at the end of input.
    const bool map = container.major == Major::Map;
    for (; more(container, taken); ++taken) {
        // A map entry is two items, key and value, but counts once. For a definite map of 3
        // entries with 1 taken, four items are skipped and 3 is returned.
        for (int k = 0; k < (map ? 2 : 1); ++k) {
            auto inner = head();
            if (!inner)
                return std::unexpected(inner.error());
            if (auto s = skip_rest(*inner, depth + 1); !s)
                return std::unexpected(s.error());
        }
    }
    return taken;
}

// A depth equal to the limit still passes. This is what bounds the recursion between skip_rest and
// finish.
std::expected<void, DecodeError> Reader::check_depth(std::size_t depth) {
    if (depth > kMaxDepth)
        return std::unexpected(make_error(Kind::TooDeep, "nesting deeper than {} levels", kMaxDepth));
    return {};
}

std::expected<void, DecodeError> Reader::skip_rest(const Head& h, std::size_t depth) {
    switch (h.major) {
        case Major::Unsigned:
        case Major::Negative:
        case Major::Simple:
            // Nothing is left to skip: head() has already read the value, including the bits of a
            // float.
            return {};
        case Major::Bytes:
        case Major::Text: {
            auto content = string_content(h);
            if (!content)
                return std::unexpected(content.error());
            return {};
        }
        case Major::Tag: {
            // A tag counts as a level of its own, so a long chain of tags is stopped like nested
            // arrays.
            if (auto d = check_depth(depth); !d)
                return d;
            auto inner = head();
            if (!inner)
                return std::unexpected(inner.error());
            return skip_rest(*inner, depth + 1);
        }
        case Major::Array:
        case Major::Map: {
            if (auto d = check_depth(depth); !d)
                return d;
            if (auto n = finish(h, 0, depth); !n)
                return std::unexpected(n.error());
            return {};
        }
    }
    return {};
}

}  // namespace tarnwick_core::p2p::cbor
