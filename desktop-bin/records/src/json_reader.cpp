/*
 * Reads JSON text in a single forward pass, handing values to callbacks instead of building a
 * tree. All reads share one cursor, pos_, and each typed read first peeks at the next character,
 * rejects text that starts no value, and then consumes the value or gives an Error. The callers'
 * callbacks recurse for nested values, while the path stack and depth counter kept around them let
 * an error name its place and bound the nesting. On top of this, read_record maps an object or an
 * array onto a table of fields. Options choose between two styles, which differ in where a fault
 * is placed and how some faults are worded.
 */
#include "tarnwick_records/json_reader.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "tarnwick_identity/hex.hpp"
#include "tarnwick_identity/utf8.hpp"

namespace tarnwick_records::json {

// The column is the one worked out by Reader::error, so it counts bytes and not characters.
std::string Error::to_string() const {
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string Error::with_path() const {
    return path.empty() ? to_string() : path + ": " + to_string();
}

// Borrows the library's string writer to add the quotes and escapes. The replace handler matters:
// the default strict one throws on text that is not valid UTF-8, and this is used while an error
// message is being built.
std::string quote(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reader::Reader(std::string_view text, std::size_t max_depth) : Reader(text, Options{.max_depth = max_depth}) {}

Reader::Reader(std::string_view text, const Options& options) : text_(text), options_(options) {}

// Accepts just the four whitespace characters of JSON, so a form feed or a no-break space is left
// in place and peek() reports it as Invalid.
void Reader::skip_ws() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            break;
        ++pos_;
    }
}

// Moves past whitespace but consumes nothing of the value, so afterwards pos_ is on its first
// character and callers may index text_[pos_] unless the answer is End. The kind is judged from
// that one character: "nul" is still Null and "-x" still Number, and literal() or scan_number()
// finds the fault later.
Kind Reader::peek() {
    skip_ws();
    if (pos_ >= text_.size())
        return Kind::End;
    switch (text_[pos_]) {
        case 'n': return Kind::Null;
        case 't':
        case 'f': return Kind::Bool;
        case '"': return Kind::String;
        case '[': return Kind::Array;
        case '{': return Kind::Object;
        default: break;
    }
    const char c = text_[pos_];
    if (c == '-' || (c >= '0' && c <= '9'))
        return Kind::Number;
    return Kind::Invalid;
}

// Copies the current path into the error, so the later pop() calls do not affect it. The text is
// rescanned for newlines up to pos_, a cost paid just when an error is built.
Error Reader::error(std::string message) {
    Error e;
    for (const auto& seg : path_) {
        if (!e.path.empty() && seg.front() != '[')
            e.path += '.';
        e.path += seg;
    }
    e.message = std::move(message);
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = std::min(pos_, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    e.line = line;
    // The number of bytes consumed on this line, which is also the 1-based column of the last one
    // consumed. With "{\n  x" and pos_ at the x (4), line_start is 2 and the column is 2;
    // syntax_error() steps over the x first and so gets 3.
    e.column = end - line_start;
    return e;
}

void Reader::push_key(std::string_view key) {
    path_.emplace_back(key);
}

// The brackets mark the segment as an index, which error() joins to the one before without a dot.
void Reader::push_index(std::size_t index) {
    path_.push_back(fmt::format("[{}]", index));
}

void Reader::pop() {
    if (!path_.empty())
        path_.pop_back();
}

// Requires pos_ on the word's first character. What follows the word is not examined: "nullx"
// passes as null and the x is left for the caller's check for a comma, a bracket or the end.
Result<void> Reader::literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
        // Consume the matching prefix so that the position points at the fault.
        while (pos_ < text_.size() && !word.empty() && text_[pos_] == word.front()) {
            ++pos_;
            word.remove_prefix(1);
        }
        if (pos_ >= text_.size())
            return std::unexpected(malformed("EOF while parsing a value"));
        // Counts the mismatching character as consumed, so the column is its own: "nul}" is
        // reported at column 4.
        ++pos_;
        return std::unexpected(malformed("expected ident"));
    }
    pos_ += word.size();
    return {};
}

// Checks the JSON number grammar and returns the matched text without converting it, so size is no
// concern here: a number of a hundred digits passes. Requires pos_ on a minus sign or a digit, as
// peek() leaves it for Number.
Result<std::string_view> Reader::scan_number() {
    const std::size_t start = pos_;
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (text_[pos_] == '-')
        ++pos_;
    if (!digit())
        return std::unexpected(syntax_error(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number"));
    // A leading zero must stand alone before any fraction or exponent: "0.5" and "0e1" pass, "01"
    // is refused at its second digit.
    if (text_[pos_] == '0') {
        ++pos_;
        if (digit())
            return std::unexpected(syntax_error("invalid number"));
    } else {
        while (digit())
            ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        if (!digit())
            return std::unexpected(syntax_error(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number"));
        while (digit())
            ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
            ++pos_;
        if (!digit())
            return std::unexpected(syntax_error(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number"));
        while (digit())
            ++pos_;
    }
    return text_.substr(start, pos_ - start);
}

// Returns the decoded text, with escapes resolved and the closing quote consumed. Requires pos_ on
// the opening quote. Errors in here mostly use malformed() after stepping past the bad byte,
// because syntax_error() would step once more and name the next column.
Result<std::string> Reader::scan_string() {
    ++pos_;  // opening quote
    std::string out;
    // Reads exactly four hex digits, most significant first: "00e9" gives 0xe9. pos_ moves before
    // the digit is judged, so a bad digit is already counted in the column.
    auto hex4 = [&]() -> Result<std::uint32_t> {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size())
                return std::unexpected(malformed("EOF while parsing a string"));
            const int d = tarnwick_identity::hex::digit_value(text_[pos_++]);
            if (d < 0)
                return std::unexpected(malformed("invalid escape"));
            v = v << 4 | static_cast<std::uint32_t>(d);
        }
        return v;
    };
    while (true) {
        if (pos_ >= text_.size())
            return std::unexpected(malformed("EOF while parsing a string"));
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return out;
        }
        // Raw control bytes are refused, but the same characters written as escapes, such as \n,
        // go through the branch below.
        if (c < 0x20) {
            ++pos_;
            return std::unexpected(malformed("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c == '\\') {
            ++pos_;
            if (pos_ >= text_.size())
                return std::unexpected(malformed("EOF while parsing a string"));
            const char e = text_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                // Code points above U+FFFF arrive as two escapes, a high surrogate (d800 to dbff)
                // and then a low one (dc00 to dfff). Half a pair has no UTF-8 form, so a low one
                // that comes first or a high one without its partner fails.
                case 'u': {
                    auto cp = hex4();
                    if (!cp)
                        return std::unexpected(cp.error());
                    std::uint32_t code = *cp;
                    if (code >= 0xdc00 && code <= 0xdfff)
                        return std::unexpected(malformed("lone leading surrogate in hex escape"));
                    if (code >= 0xd800 && code <= 0xdbff) {
                        if (text_.substr(pos_, 2) != "\\u")
                            return std::unexpected(malformed("unexpected end of hex escape"));
                        pos_ += 2;
                        auto low = hex4();
                        if (!low)
                            return std::unexpected(low.error());
                        if (*low < 0xdc00 || *low > 0xdfff)
                            return std::unexpected(malformed("lone leading surrogate in hex escape"));
                        code = 0x10000 + ((code - 0xd800) << 10) + (*low - 0xdc00);
                    }
                    tarnwick_identity::utf8::append(out, code);
                    break;
                }
                default: return std::unexpected(malformed("invalid escape"));
            }
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++pos_;
            continue;
        }
        // Bytes from 0x80 up are checked one whole UTF-8 sequence at a time, and a length of 0
        // means no valid sequence starts here. The raw bytes are then copied unchanged.
        const std::size_t n = tarnwick_identity::utf8::sequence_length(text_.substr(pos_));
        if (n == 0) {
            ++pos_;
            return std::unexpected(malformed("invalid unicode code point"));
        }
        out.append(text_.substr(pos_, n));
        pos_ += n;
    }
}

// Names the next value for an "invalid type" message and puts pos_ back, so it can be called
// before or after the value is checked. With redact set the description gives the type alone,
// without the value's content.
std::string Reader::describe_next() {
    const std::size_t saved = pos_;
    std::string what;
    switch (peek()) {
        case Kind::Null: what = "null"; break;
        case Kind::Bool:
            what = options_.redact ? "boolean" : text_[pos_] == 't' ? "boolean `true`" : "boolean `false`";
            break;
        case Kind::Array: what = "sequence"; break;
        case Kind::Object: what = "map"; break;
        case Kind::Number: {
            auto n = scan_number();
            // A number that breaks the grammar is still described, in general terms; reporting the
            // syntax fault is left to the callers, which run skip() over it.
            if (!n)
                what = "number";
            else if (n->find_first_of(".eE") != std::string_view::npos)
                what = options_.redact ? "floating point" : fmt::format("floating point `{}`", *n);
            else
                what = options_.redact ? "integer" : fmt::format("integer `{}`", *n);
            break;
        }
        case Kind::String: {
            if (options_.redact) {
                what = "string";
                break;
            }
            auto s = scan_string();
            what = s ? "string " + quote(*s) : "string";
            break;
        }
        case Kind::End:
        case Kind::Invalid: what = "value"; break;
    }
    pos_ = saved;
    return what;
}

// Builds the error for a value of the wrong kind. For "  true" where a string is wanted, Document
// style reports column 6, the end of the value, and Stream style column 3, its first character.
Error Reader::invalid_type(std::string_view expected) {
    skip_ws();
    const std::size_t saved = pos_;
    if (options_.style == Style::Document) {
        // Named just after the offending value, which is read over first.
        auto what = describe_next();
        // A syntax fault inside the value takes precedence over its wrong type, and this holds for
        // whole arrays and objects too. In Stream style below just literals and numbers are
        // checked first, so a broken object is still reported as a map of the wrong type.
        if (auto ok = skip(); !ok) {
            pos_ = saved;
            return ok.error();
        }
        auto e = error(fmt::format("invalid type: {}, expected {}", what, expected));
        pos_ = saved;
        return e;
    }
    // The position names the first character of the offending value.
    // A malformed literal ("nul", "network") is a syntax error before it is a
    // value of the wrong type.
    if (const Kind k = peek(); k == Kind::Null || k == Kind::Bool || k == Kind::Number) {
        auto ok = skip();
        if (!ok)
            return ok.error();
        pos_ = saved;
    }
    auto what = describe_next();
    // Counts the first character as consumed so that the column names it; the min keeps pos_
    // within the text when nothing is left.
    pos_ = std::min(pos_ + 1, text_.size());
    auto e = error(fmt::format("invalid type: {}, expected {}", what, expected));
    pos_ = saved;
    return e;
}

namespace {
// A fault in the syntax of the next value, or none when it starts a value.
std::optional<std::string> syntax_fault(Kind k) {
    if (k == Kind::End)
        return "EOF while parsing a value";
    if (k == Kind::Invalid)
        return "expected value";
    return std::nullopt;
}
}  // namespace

// For faults in a key rather than its value. Call it before the value is read, because a nested
// object overwrites key_end_. For the second key of {"a":1,"a":2}, Stream style gives column 11,
// past the colon, and Document style column 10, the key's closing quote.
Error Reader::key_error(std::string message) {
    if (options_.style == Style::Stream)
        return error(std::move(message));
    const std::size_t saved = pos_;
    pos_ = key_end_;
    auto e = error(std::move(message));
    pos_ = saved;
    return e;
}

// For callers whose pos_ is still on the offending character; where it has already been passed,
// malformed() is the one to use. pos_ is put back afterwards.
Error Reader::syntax_error(std::string message) {
    // The offending character is named at its own column (the end of the
    // text when there is none).
    const std::size_t saved = pos_;
    if (pos_ < text_.size())
        ++pos_;
    auto e = malformed(std::move(message));
    pos_ = saved;
    return e;
}

// Sets the flag that tells text which is not proper JSON from JSON of the wrong shape, and leaves
// the position as it is.
Error Reader::malformed(std::string message) {
    auto e = error(std::move(message));
    e.syntax = true;
    return e;
}

Result<bool> Reader::read_bool() {
    const Kind k = peek();
    if (auto f = syntax_fault(k))
        return std::unexpected(syntax_error(*f));
    if (k != Kind::Bool)
        return std::unexpected(invalid_type("a boolean"));
    // The first letter only picks which word to expect; literal() then verifies all of it.
    const bool v = text_[pos_] == 't';
    if (auto ok = literal(v ? "true" : "false"); !ok)
        return std::unexpected(ok.error());
    return v;
}

// The expected text is used only when the next value is of another kind.
Result<void> Reader::read_null(std::string_view expected) {
    const Kind k = peek();
    if (auto f = syntax_fault(k))
        return std::unexpected(syntax_error(*f));
    if (k != Kind::Null)
        return std::unexpected(invalid_type(expected));
    return literal("null");
}

Result<std::string> Reader::read_string(std::string_view expected) {
    const Kind k = peek();
    if (auto f = syntax_fault(k))
        return std::unexpected(syntax_error(*f));
    if (k != Kind::String) {
        // A malformed literal is a syntax error before it is a type error.
        if (k == Kind::Null || k == Kind::Bool || k == Kind::Number) {
            const std::size_t saved = pos_;
            if (auto ok = skip(); !ok)
                return std::unexpected(ok.error());
            // Back to the start of the value, since invalid_type() describes whatever stands at
            // pos_.
            pos_ = saved;
        }
        return std::unexpected(invalid_type(expected));
    }
    return scan_string();
}

// Takes two wordings: expected for an integer out of range, type_expected for a value that is no
// integer, the first serving for both when the second is empty. Range errors are placed just after
// the number.
Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expected,
                                            std::string_view type_expected) {
    if (type_expected.empty())
        type_expected = expected;
    const Kind k = peek();
    if (auto f = syntax_fault(k))
        return std::unexpected(syntax_error(*f));
    if (k != Kind::Number)
        return std::unexpected(invalid_type(type_expected));
    const std::size_t start = pos_;
    auto n = scan_number();
    if (!n)
        return std::unexpected(n.error());
    // Judged by spelling and not by value, so 1.0 and 1e2 are refused as floating point. pos_ goes
    // back to the start for invalid_type() to describe the number, then past it again.
    if (n->find_first_of(".eE") != std::string_view::npos) {
        pos_ = start;
        auto e = invalid_type(type_expected);
        pos_ = start + n->size();
        return std::unexpected(e);
    }
    // The sign alone decides, so -0 is refused as well.
    if (n->front() == '-') {
        return std::unexpected(error(fmt::format("invalid value: integer `{}`, expected {}", *n, expected)));
    }
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(n->data(), n->data() + n->size(), v);
    // Two kinds of overflow meet here. With a max of 255, 256 converts and fails the comparison,
    // while 18446744073709551616 does not fit 64 bits and fails through ec.
    if (ec != std::errc{} || v > max)
        return std::unexpected(error(fmt::format("invalid value: integer `{}`, expected {}", *n, expected)));
    return v;
}

// Call it while pos_ is on the opening bracket, so that the error names that bracket. The limit
// itself is not reachable: a max_depth of 3 allows two nested containers and refuses the third.
Result<void> Reader::enter() {
    if (depth_ + 1 >= options_.max_depth)
        return std::unexpected(syntax_error("recursion limit exceeded"));
    ++depth_;
    return {};
}

// Reads over one complete value and checks its syntax in full, including escapes and UTF-8 in
// strings that are then thrown away. Duplicate keys are not looked for, and what follows the value
// is left alone.
Result<void> Reader::skip() {
    // Iterative, so that any depth is skipped without recursion: one entry per
    // open container, true for an object.
    std::vector<bool> open;
    // True when a value must come next, false when one has just ended and a comma, a closing
    // bracket or the end of the skip is due.
    bool expect_value = true;
    while (true) {
        if (expect_value) {
            const Kind k = peek();
            if (auto f = syntax_fault(k))
                return std::unexpected(syntax_error(*f));
            switch (k) {
                case Kind::Null:
                    if (auto ok = literal("null"); !ok)
                        return ok;
                    break;
                case Kind::Bool:
                    if (auto ok = literal(text_[pos_] == 't' ? "true" : "false"); !ok)
                        return ok;
                    break;
                case Kind::Number:
                    if (auto n = scan_number(); !n)
                        return std::unexpected(n.error());
                    break;
                case Kind::String:
                    if (auto s = scan_string(); !s)
                        return std::unexpected(s.error());
                    break;
                case Kind::Array:
                case Kind::Object: {
                    const bool is_object = k == Kind::Object;
                    // The same limit as enter(), counting the containers already entered by the
                    // reads plus those open in this skip. With max_depth 3, one entered and one
                    // open, the next gives 1 + 1 + 1 and is refused.
                    if (depth_ + open.size() + 1 >= options_.max_depth)
                        return std::unexpected(syntax_error("recursion limit exceeded"));
                    ++pos_;
                    skip_ws();
                    const char close = is_object ? '}' : ']';
                    if (pos_ < text_.size() && text_[pos_] == close) {
                        ++pos_;
                        // Leaves the switch, so an empty container counts as a finished value and
                        // is never put on the stack.
                        break;
                    }
                    open.push_back(is_object);
                    if (is_object) {
                        if (pos_ >= text_.size())
                            return std::unexpected(malformed("EOF while parsing an object"));
                        if (text_[pos_] != '"')
                            return std::unexpected(syntax_error("key must be a string"));
                        if (auto s = scan_string(); !s)
                            return std::unexpected(s.error());
                        skip_ws();
                        if (pos_ >= text_.size())
                            return std::unexpected(malformed("EOF while parsing an object"));
                        if (text_[pos_] != ':')
                            return std::unexpected(syntax_error("expected `:`"));
                        ++pos_;
                    }
                    continue;  // the first member's value
                }
                default: break;
            }
            expect_value = false;
        }
        // Nothing is open, so the value that just ended is the one the caller asked to skip.
        if (open.empty())
            return {};
        // After a member: a comma and the next member, or the closing bracket.
        skip_ws();
        const bool is_object = open.back();
        if (pos_ >= text_.size())
            return std::unexpected(malformed(is_object ? "EOF while parsing an object" : "EOF while parsing a list"));
        const char c = text_[pos_];
        if (c == (is_object ? '}' : ']')) {
            ++pos_;
            open.pop_back();
            // The closed container is itself a finished member of the one around it, so
            // expect_value stays false and the loop goes on to look for that one's comma or
            // bracket.
            continue;
        }
        if (c != ',')
            return std::unexpected(
                syntax_error(is_object ? "expected `,` or `}`" : "expected `,` or `]`"));
        ++pos_;
        skip_ws();
        if (is_object) {
            if (pos_ >= text_.size())
                return std::unexpected(malformed("EOF while parsing an object"));
            if (text_[pos_] != '"')
                return std::unexpected(syntax_error(text_[pos_] == '}' ? "trailing comma" : "key must be a string"));
            if (auto s = scan_string(); !s)
                return std::unexpected(s.error());
            skip_ws();
            if (pos_ >= text_.size())
                return std::unexpected(malformed("EOF while parsing an object"));
            if (text_[pos_] != ':')
                return std::unexpected(syntax_error("expected `:`"));
            ++pos_;
        } else if (pos_ < text_.size() && text_[pos_] == ']') {
            return std::unexpected(syntax_error("trailing comma"));
        }
        expect_value = true;
    }
}

// Calls on_key once per member with pos_ just after the colon, and the callback must consume
// exactly one value. Repeated keys are passed on as they come: read_record refuses them, while the
// map reader keeps the later one.
Result<void> Reader::read_object(std::string_view expected, const KeyFn& on_key) {
    const Kind k = peek();
    if (auto f = syntax_fault(k))
        return std::unexpected(syntax_error(*f));
    if (k != Kind::Object)
        return std::unexpected(invalid_type(expected));
    if (auto ok = enter(); !ok)
        return ok;
    ++pos_;
    bool first = true;
    while (true) {
        skip_ws();
        if (pos_ >= text_.size())
            return std::unexpected(malformed("EOF while parsing an object"));
        if (text_[pos_] == '}') {
            // This point is reached at the start or after a comma, so a closing brace here is
            // either an empty object or a trailing comma, and first tells them apart.
            if (!first)
                return std::unexpected(syntax_error("trailing comma"));
            ++pos_;
            break;
        }
        if (text_[pos_] != '"')
            return std::unexpected(syntax_error("key must be a string"));
        auto key = scan_string();
        if (!key)
            return std::unexpected(key.error());
        // Kept before whitespace and the colon are passed, for key_error().
        key_end_ = pos_;
        skip_ws();
        if (pos_ >= text_.size())
            return std::unexpected(malformed("EOF while parsing an object"));
        if (text_[pos_] != ':')
            return std::unexpected(syntax_error("expected `:`"));
        ++pos_;
        // The key is on the path only while its value is read. A fault found after pop(), such as
        // a missing comma, is reported under the object's own path.
        push_key(*key);
        auto ok = on_key(*key);
        pop();
        if (!ok)
            return ok;
        skip_ws();
        if (pos_ >= text_.size())
            return std::unexpected(malformed("EOF while parsing an object"));
        if (text_[pos_] == '}') {
            ++pos_;
            break;
        }
        if (text_[pos_] != ',')
            return std::unexpected(syntax_error("expected `,` or `}`"));
        ++pos_;
        first = false;
    }
    // Reached on success alone. After an error the depth stays raised and pos_ may be in the
    // middle of a value, so the reader should not be used to read on.
    --depth_;
    return {};
}

// The callback gets the zero-based index and must consume exactly one value. count is optional and
// is written only when the whole array was read.
Result<void> Reader::read_array(std::string_view expected, const ElementFn& on_element, std::size_t* count) {
    const Kind k = peek();
    if (auto f = syntax_fault(k))
        return std::unexpected(syntax_error(*f));
    if (k != Kind::Array)
        return std::unexpected(invalid_type(expected));
    if (auto ok = enter(); !ok)
        return ok;
    ++pos_;
    std::size_t n = 0;
    while (true) {
        skip_ws();
        if (pos_ >= text_.size())
            return std::unexpected(malformed("EOF while parsing a list"));
        if (text_[pos_] == ']') {
            // With n above zero a comma has just been read, so the bracket follows it directly: []
            // passes and [1,] fails.
            if (n != 0)
                return std::unexpected(syntax_error("trailing comma"));
            ++pos_;
            break;
        }
        push_index(n);
        auto ok = on_element(n);
        pop();
        if (!ok)
            return ok;
        ++n;
        skip_ws();
        if (pos_ >= text_.size())
            return std::unexpected(malformed("EOF while parsing a list"));
        if (text_[pos_] == ']') {
            ++pos_;
            break;
        }
        if (text_[pos_] != ',')
            return std::unexpected(syntax_error("expected `,` or `]`"));
        ++pos_;
    }
    --depth_;
    if (count)
        *count = n;
    return {};
}

// Call it after the outermost value; without it, text such as "{} x" would be accepted with the
// rest ignored.
Result<void> Reader::finish() {
    skip_ws();
    if (pos_ < text_.size())
        return std::unexpected(syntax_error("trailing characters"));
    return {};
}

// Tells whether the whole text is one well-formed value within the depth limit, with no view on
// types or field names.
Result<void> check_syntax(std::string_view text, const Options& options) {
    Reader r(text, options);
    if (auto ok = r.skip(); !ok)
        return ok;
    return r.finish();
}

// Reads a record through its field table, from an object by name or from an array by position.
// Fields are read as they are met, so when a later one fails the earlier ones have already been
// stored by their read functions.
Result<void> read_record(Reader& r, std::string_view expected, std::span<const Field> fields,
                         std::size_t positional) {
    const Kind k = r.peek();
    auto read_field = [&](const Field& f) -> Result<void> {
        // A null for an Optional field is consumed without calling its read function, so the
        // target keeps the value it had. For the other kinds null goes to the read function, which
        // decides.
        if (f.presence == Presence::Optional && r.peek() == Kind::Null)
            return r.read_null("null");
        return f.read(r);
    };
    if (k == Kind::Array) {
        // The array form covers only the first held fields. Any declared after them are neither
        // read nor reported missing in this form.
        const std::size_t held = std::min(positional, fields.size());
        auto length_error = [&](std::size_t n) {
            return fmt::format("invalid length {}, expected {} with {} element{}", n, expected, held,
                               held == 1 ? "" : "s");
        };
        if (r.options().style == Style::Document) {
            // Too many values is named with their count at the closing bracket,
            // before any value is read.
            Reader probe = r;
            std::size_t count = 0;
            auto ok = probe.read_array(expected, [&](std::size_t) { return probe.skip(); }, &count);
            if (!ok)
                return ok;
            if (count > held)
                return std::unexpected(
                    probe.error(fmt::format("invalid length {}, expected fewer elements in array", count)));
        }
        std::size_t n = 0;
        auto ok = r.read_array(
            expected,
            [&](std::size_t i) -> Result<void> {
                // More elements than fields: the body is malformed rather than
                // of the wrong shape.
                if (i >= held)
                    return std::unexpected(r.malformed(length_error(i + 1)));
                return read_field(fields[i]);
            },
            &n);
        if (!ok)
            return ok;
        // A short array passes only if all the fields left out are Defaulted; unlike in the object
        // form, an Optional one must be present, if only as null.
        for (std::size_t i = n; i < held; ++i) {
            if (fields[i].presence != Presence::Defaulted)
                return std::unexpected(r.error(length_error(n)));
        }
        return {};
    }
    std::vector<bool> seen(fields.size(), false);
    auto ok = r.read_object(expected, [&](const std::string& key) -> Result<void> {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != key)
                continue;
            // Checked before the value is read, while key_end_ still belongs to this key.
            if (seen[i])
                return std::unexpected(r.key_error(fmt::format("duplicate field `{}`", key)));
            seen[i] = true;
            return read_field(fields[i]);
        }
        // An unknown key's value is ignored, but a syntax fault in it still fails the record.
        return r.skip();
    });
    if (!ok)
        return ok;
    // Runs after the closing brace, since keys come in any order. The first missing Required field
    // in table order is named, even when several are absent.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].presence == Presence::Required)
            return std::unexpected(r.error(fmt::format("missing field `{}`", fields[i].name)));
    }
    return {};
}

}  // namespace tarnwick_records::json
