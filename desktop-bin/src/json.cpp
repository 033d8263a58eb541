/*
 * Turns a JSON text into a tree of Value nodes in a single forward pass, and builds the text of
 * messages about such values. The parser's methods share one cursor and one line and column
 * position, which move together; value() looks at the next character and hands over to the
 * matching reader, and arrays and objects call back into value() one level deeper. The first
 * failure ends the parse and travels up as a string that already carries its position. Finished
 * nodes record where they end, so later checks on a value can also name a place in the text.
 */
#include "tarnwick/util/json.hpp"

#include "tarnwick_identity/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tarnwick::util::json {
namespace {

// Bounds the recursion between value(), array() and object(), which uses the call stack. The
// outermost container has depth 0, so 128 nested containers are accepted and the 129th is refused.
constexpr int kMaxDepth = 128;

// Holds a view, not a copy, so the text must outlive the parser. The cursor never moves back, so
// one object serves one run().
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    std::expected<Value, std::string> run() {
        skip_ws();
        auto v = value(0);
        if (!v)
            return v;
        // Whitespace may follow the top-level value, but nothing else: "1 2" fails at the 2.
        skip_ws();
        if (i_ < s_.size())
            return std::unexpected(at("trailing characters", after_next()));
        return v;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    // Position of the last character consumed. The column is 0 just after a newline.
    Pos pos_;

    // Needs i_ < s_.size(), as it reads the byte before moving. Go through here rather than
    // changing i_ directly, or the reported positions drift from the cursor. A two-byte character
    // such as é adds one column, for its first byte.
    void advance() {
        if (s_[i_] == '\n') {
            ++pos_.line;
            pos_.column = 0;
        } else if ((static_cast<unsigned char>(s_[i_]) & 0xC0) != 0x80) {
            ++pos_.column;  // count characters, not continuation bytes
        }
        ++i_;
    }
    // Position of the character about to be read, worked out without consuming it. Right after a
    // newline pos_ has column 0, so a bad first character is reported at column 1.
    Pos after_next() const {
        Pos p = pos_;
        ++p.column;
        return p;
    }
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            advance();
    }
    // Blames the unread character at the cursor, so call it before advance(). Where the faulty
    // character is already consumed, the code uses pos_ itself.
    std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(at(message, after_next())); }
    // At the end of input there is no next character to point at, so the last one consumed is
    // named.
    std::unexpected<std::string> eof(std::string_view what) { return std::unexpected(at(what, pos_)); }

    // Leading whitespace must already be skipped, since a space here is an unexpected character.
    std::expected<Value, std::string> value(int depth) {
        if (i_ >= s_.size())
            return eof("EOF while parsing a value");
        const char c = s_[i_];
        if (c == '{' || c == '[') {
            // Tested before the bracket is consumed, so the error points at the bracket that goes
            // too deep. Scalars inside the deepest container still pass.
            if (depth >= kMaxDepth)
                return fail("recursion limit exceeded");
            return c == '{' ? object(depth) : array(depth);
        }
        if (c == '"') {
            Value v;
            v.kind = Value::Kind::String;
            auto text = string();
            if (!text)
                return std::unexpected(text.error());
            v.text = std::move(*text);
            v.end = pos_;
            return v;
        }
        if (c == '-' || (c >= '0' && c <= '9'))
            return number();
        // The three words start with different letters, so once the first matches, a later
        // mismatch is final. "nul" at the end of input is an EOF error and "nulx" fails at the x.
        // "nullx" gives null here, and the x is then refused by the caller.
        for (const auto& [word, kind, b] : {std::tuple{std::string_view("null"), Value::Kind::Null, false},
                                            std::tuple{std::string_view("true"), Value::Kind::Bool, true},
                                            std::tuple{std::string_view("false"), Value::Kind::Bool, false}}) {
            if (c == word[0]) {
                for (char w : word) {
                    if (i_ >= s_.size())
                        return eof("EOF while parsing a value");
                    if (s_[i_] != w)
                        return fail("expected ident");
                    advance();
                }
                Value v;
                v.kind = kind;
                v.boolean = b;
                v.end = pos_;
                return v;
            }
        }
        return fail("expected value");
    }

    std::expected<Value, std::string> number() {
        const std::size_t start = i_;
        // Returns how many digits were consumed, so that callers can insist on at least one.
        auto digits = [this] {
            std::size_t n = 0;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
                advance();
                ++n;
            }
            return n;
        };
        bool negative = false;
        if (s_[i_] == '-') {
            negative = true;
            advance();
        }
        if (i_ >= s_.size())
            return eof("EOF while parsing a value");
        // A leading zero must stand alone: "0", "-0" and "0.5" pass, while "01" fails at the 1.
        if (s_[i_] == '0') {
            advance();
            if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
                return fail("invalid number");
        } else if (digits() == 0) {
            return fail("invalid number");
        }
        // Set by a decimal point or an exponent, so "1e2" becomes a Float although its value is
        // whole.
        bool fractional = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            fractional = true;
            advance();
            if (digits() == 0)
                return i_ >= s_.size() ? eof("EOF while parsing a value") : fail("invalid number");
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            fractional = true;
            advance();
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-'))
                advance();
            if (digits() == 0)
                return i_ >= s_.size() ? eof("EOF while parsing a value") : fail("invalid number");
        }
        Value v;
        // The literal is kept as written because describe() prints it. The copy also gives strtod
        // the terminating null that a view into the text lacks.
        v.text = std::string(s_.substr(start, i_ - start));
        v.end = pos_;
        const char* first = v.text.data();
        const char* last = first + v.text.size();
        if (!fractional) {
            // Numbers without a minus sign use the unsigned type, so 18446744073709551615 stays
            // exact. The digits are already checked, so from_chars can fail here just by overflow;
            // 18446744073709551616 then falls through and is stored as a Float.
            if (negative) {
                std::int64_t n = 0;
                if (std::from_chars(first, last, n).ec == std::errc()) {
                    v.kind = Value::Kind::Integer;
                    v.integer = n;
                    return v;
                }
            } else {
                std::uint64_t n = 0;
                if (std::from_chars(first, last, n).ec == std::errc()) {
                    v.kind = Value::Kind::Unsigned;
                    v.unsigned_ = n;
                    return v;
                }
            }
        }
        v.kind = Value::Kind::Float;
        v.floating = std::strtod(v.text.c_str(), nullptr);
        // "1e400" overflows to infinity and is refused, while "1e-400" underflows to a finite
        // value and is accepted.
        if (!std::isfinite(v.floating))
            return std::unexpected(at("number out of range", pos_));
        return v;
    }

    std::expected<std::uint32_t, std::string> hex4() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size())
                return eof("EOF while parsing a string");
            const char c = s_[i_];
            int d = -1;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            if (d < 0)
                return fail("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(d);
            advance();
        }
        return v;
    }

    // At the opening quote; ends after the closing one.
    std::expected<std::string, std::string> string() {
        advance();
        std::string out;
        for (;;) {
            if (i_ >= s_.size())
                return eof("EOF while parsing a string");
            const char c = s_[i_];
            if (c == '"') {
                advance();
                return out;
            }
            // Without the cast, bytes of multi-byte characters would be negative where char is
            // signed and would be taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out.push_back(c);
                advance();
                continue;
            }
            advance();
            if (i_ >= s_.size())
                return eof("EOF while parsing a string");
            const char e = s_[i_];
            // The escape letter is consumed before the switch, so the default case reports pos_
            // and not after_next().
            advance();
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out.push_back(e);
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp)
                        return std::unexpected(cp.error());
                    std::uint32_t code = *cp;
                    if (code >= 0xDC00 && code <= 0xDFFF)
                        return std::unexpected(at("lone leading surrogate in hex escape", pos_));
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        // Checking i_ + 1 first guarantees that both bytes exist for the
                        // comparisons and for the two advance() calls below.
                        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                            return std::unexpected(at("unexpected end of hex escape", pos_));
                        advance();
                        advance();
                        auto low = hex4();
                        if (!low)
                            return std::unexpected(low.error());
                        if (*low < 0xDC00 || *low > 0xDFFF)
                            return std::unexpected(at("lone leading surrogate in hex escape", pos_));
                        code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    tarnwick_identity::utf8::append(out, code);
                    break;
                }
                default:
                    return std::unexpected(at("invalid escape", pos_));
            }
        }
    }

    std::expected<Value, std::string> array(int depth) {
        advance();
        Value v;
        v.kind = Value::Kind::Array;
        skip_ws();
        // The empty array is settled before the loop, which expects a value on each pass.
        if (i_ < s_.size() && s_[i_] == ']') {
            advance();
            v.end = pos_;
            return v;
        }
        for (;;) {
            skip_ws();
            auto item = value(depth + 1);
            if (!item)
                return item;
            v.items.push_back(std::move(*item));
            skip_ws();
            if (i_ >= s_.size())
                return eof("EOF while parsing a list");
            if (s_[i_] == ',') {
                advance();
                skip_ws();
                // Caught here because value() would call the bracket an unexpected character. If
                // the text ends after the comma, value() reports the EOF.
                if (i_ < s_.size() && s_[i_] == ']')
                    return fail("trailing comma");
                continue;
            }
            if (s_[i_] == ']') {
                advance();
                v.end = pos_;
                return v;
            }
            return fail("expected `,` or `]`");
        }
    }

    std::expected<Value, std::string> object(int depth) {
        advance();
        Value v;
        v.kind = Value::Kind::Object;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') {
            advance();
            v.end = pos_;
            return v;
        }
        for (;;) {
            skip_ws();
            if (i_ >= s_.size())
                return eof("EOF while parsing an object");
            // An empty object has already returned, so a closing brace at this point can only
            // follow a comma.
            if (s_[i_] != '"')
                return fail(s_[i_] == '}' ? "trailing comma" : "key must be a string");
            auto key = string();
            if (!key)
                return std::unexpected(key.error());
            // keys and values are parallel: index k in one belongs to index k in the other. A
            // failure before the value is added discards the whole object, so a returned one has
            // equal lengths. Duplicate keys are kept in text order, and the stored position, at
            // the key's closing quote, lets read_record() point at the repeated one.
            v.keys.emplace_back(std::move(*key), pos_);
            skip_ws();
            if (i_ >= s_.size())
                return eof("EOF while parsing an object");
            if (s_[i_] != ':')
                return fail("expected `:`");
            advance();
            skip_ws();
            auto item = value(depth + 1);
            if (!item)
                return item;
            v.values.push_back(std::move(*item));
            skip_ws();
            if (i_ >= s_.size())
                return eof("EOF while parsing an object");
            if (s_[i_] == ',') {
                advance();
                continue;
            }
            if (s_[i_] == '}') {
                advance();
                v.end = pos_;
                return v;
            }
            return fail("expected `,` or `}`");
        }
    }
};

}  // namespace

// With redact set, the result names the kind alone. Numbers are shown from their literal, so 1e2
// prints as 1e2 and not as 100.
std::string Value::describe(bool redact) const {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return redact ? "boolean" : fmt::format("boolean `{}`", boolean ? "true" : "false");
        case Kind::Integer:
        case Kind::Unsigned:
            return redact ? "integer" : fmt::format("integer `{}`", text);
        case Kind::Float:
            return redact ? "floating point" : fmt::format("floating point `{}`", text);
        case Kind::String:
            return redact ? "string" : "string " + quote(tarnwick_identity::utf8::escape_invalid(text));
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    // Reached when kind matches none of the cases, so that the function still returns a string.
    return "value";
}

std::string at(std::string_view message, Pos pos) {
    return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

std::expected<Value, std::string> parse(std::string_view text) {
    return Parser(text).run();
}

// Escapes the quote, the backslash and control characters below 0x20. Other bytes, including those
// of multi-byte characters, pass through unchanged.
std::string quote(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace tarnwick::util::json
