/*
 * Turns a dot-separated token into a session holding the claims of its second segment.
 * SessionAuth::create cuts that segment out, decode_base64url makes bytes of it, and the JSON
 * parser drives ClaimsReader over them. Its callbacks meet in take(), which checks and stores each
 * claim, and claims() is asked only after a complete parse. Failure at any stage gives the same
 * InvalidCredential error.
 */
#include "tarnwick_config/session.hpp"

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick_config::auth::session {

namespace {

// Returns -1 for anything outside the URL-safe alphabet, so '=' padding and whitespace make the
// decoder refuse the text.
int symbol_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

// Reads the claims through the SAX interface, so that a repeated claim is seen
// (the DOM keeps the last of two equal keys silently). Depth 1 is the top-level
// object or array; deeper values belong to keys that are ignored.
class ClaimsReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    using json = nlohmann::json;

    bool null() override { return scalar(Kind::Other); }
    bool boolean(bool) override { return scalar(Kind::Other); }
    bool number_integer(json::number_integer_t) override { return scalar(Kind::Other); }
    // Negative integers, and those too large for 64 bits, which the parser reports as floats,
    // arrive as Other and so cannot fill a tenant claim.
    bool number_unsigned(json::number_unsigned_t v) override {
        number_ = v;
        return scalar(Kind::Unsigned);
    }
    bool number_float(json::number_float_t, const json::string_t&) override { return scalar(Kind::Other); }
    bool string(json::string_t& v) override {
        text_ = std::move(v);
        return scalar(Kind::String);
    }
    bool binary(json::binary_t&) override { return scalar(Kind::Other); }

    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(json::string_t& k) override {
        // Nested keys must not change the slot: {"x":{"sub":"a"}} supplies no sub.
        if (depth_ == 1)
            slot_ = slot_of(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    // The claims once the whole value was read.
    std::optional<JWTClaims> claims() const {
        if (!top_seen_ || !ok_)
            return std::nullopt;
        for (bool s : seen_)
            if (!s)
                return std::nullopt;
        if (!top_is_object_ && array_count_ != 4)
            return std::nullopt;
        return claims_;
    }

private:
    enum class Kind { String, Unsigned, Other, Container };
    static constexpr int kIgnored = -1;

    static int slot_of(std::string_view k) {
        if (k == "session_id")
            return 0;
        if (k == "sub")
            return 1;
        if (k == "tenant_id")
            return 2;
        if (k == "tenant_user_id")
            return 3;
        return kIgnored;
    }

    // The slot of the value that starts now at depth 1.
    int current_slot() {
        if (top_is_object_)
            return slot_;
        // An array gives the claims by position, in the order of slot_of; index 4 and beyond map
        // to slot 4, which take() refuses.
        int slot = array_count_ < 4 ? static_cast<int>(array_count_) : 4;
        ++array_count_;
        return slot;
    }

    // Stores what the callback just left in text_ or number_. Slots 0 and 1 need a string, 2 and 3
    // an unsigned number; returning false stops the parser.
    bool take(int slot, Kind kind) {
        if (slot == kIgnored)
            return true;
        if (slot > 3 || seen_[static_cast<std::size_t>(slot)])
            return ok_ = false;  // a fifth array element, or a repeated claim
        seen_[static_cast<std::size_t>(slot)] = true;
        bool want_text = slot < 2;
        if (want_text && kind == Kind::String) {
            (slot == 0 ? claims_.session_id : claims_.sub) = std::move(text_);
            return true;
        }
        if (!want_text && kind == Kind::Unsigned) {
            (slot == 2 ? claims_.tenant_id : claims_.tenant_user_id) = number_;
            return true;
        }
        return ok_ = false;
    }

    bool scalar(Kind kind) {
        if (depth_ == 0)
            return ok_ = false;  // a top-level scalar
        if (depth_ == 1)
            return take(current_slot(), kind);
        return true;
    }

    // A container is also a value of its parent: under an ignored key it is entered and passed
    // over, but in a claim's slot it fails.
    bool open(bool object) {
        if (depth_ == 0) {
            top_seen_ = true;
            top_is_object_ = object;
        } else if (depth_ == 1 && !take(current_slot(), Kind::Container)) {
            return false;
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    JWTClaims claims_;
    std::array<bool, 4> seen_{};
    std::string text_;
    std::uint64_t number_ = 0;
    std::size_t depth_ = 0;
    std::size_t array_count_ = 0;
    int slot_ = kIgnored;
    bool top_seen_ = false;
    bool top_is_object_ = false;
    bool ok_ = true;
};

}  // namespace

std::optional<std::string> decode_base64url(std::string_view text) {
    // A single leftover symbol carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = symbol_value(c);
        if (v < 0)
            return std::nullopt;
        // Old bits may fall off the top, since at most the low 12 are still needed. "QQ" is 16,
        // 16: acc is 1040 with 12 bits, so 1040 >> 4 = 65 is written and the 4 bits left are zero.
        // "QR" gives 1041, leaves a set bit and is refused.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // The unused low bits of the last symbol must be zero (one text per byte string).
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

std::expected<SessionAuth, Error> SessionAuth::create(std::string token) {
    std::size_t first = token.find('.');
    if (first == std::string::npos)
        return std::unexpected(Error::InvalidCredential());
    // The second dot is optional: "aa.bb.cc" and "aa.bb" both yield "bb".
    std::size_t end = token.find('.', first + 1);
    std::string_view payload =
        std::string_view(token).substr(first + 1, end == std::string::npos ? std::string::npos : end - first - 1);
    std::optional<std::string> bytes = decode_base64url(payload);
    if (!bytes)
        return std::unexpected(Error::InvalidCredential());
    ClaimsReader reader;
    // The strict flag (true) refuses text after the JSON value; the last one (false) makes
    // comments a parse error.
    bool parsed = nlohmann::json::sax_parse(*bytes, &reader, nlohmann::json::input_format_t::json, true, false);
    std::optional<JWTClaims> claims = parsed ? reader.claims() : std::nullopt;
    if (!claims)
        return std::unexpected(Error::InvalidCredential());
    // The payload is a view into the token, so the token is moved only once decoding is done.
    return SessionAuth(std::move(token), std::move(*claims));
}

// The decimal tenant_user_id alone, so the path holds only digits and does not vary with the other
// claims.
std::string SessionAuth::generate_storage_path() const {
    return std::to_string(claims_.tenant_user_id);
}

}  // namespace tarnwick_config::auth::session
