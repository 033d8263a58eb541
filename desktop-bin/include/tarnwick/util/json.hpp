// A small strict JSON reader for the daemon's own files.
//
// parse() reads one JSON value (RFC 8259; white space around it, nothing
// after it) into a tree that remembers where each value and object key ended,
// so that record readers can refuse a duplicate or missing field, or a value
// of the wrong type, with the position in the text ("... at line 1 column 14").
// Every error text is valid UTF-8. Keys are kept in file order, repeats included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::util::json {

struct Pos {
    std::size_t line = 1;    // from 1
    std::size_t column = 0;  // characters read on the line
};



struct Value {
    enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;    // Integer: a negative whole number
    std::uint64_t unsigned_ = 0;  // Unsigned: a whole number from 0
    double floating = 0;
    std::string text;            // String; also the number's literal text
    std::vector<Value> items;    // Array
    std::vector<std::pair<std::string, Pos>> keys;  // Object: keys with their end positions
    std::vector<Value> values;   // Object: the value of keys[i]
    Pos end;                     // just after the value

    // The value's kind for "invalid type" messages: "null", "boolean `true`",
    // "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
    // With `redact`, scalars are named without their value ("string").
    std::string describe(bool redact = false) const;
};

// "{message} at line {line} column {column}".
std::string at(std::string_view message, Pos pos);

// Parses `text` (which the caller has checked to be UTF-8). Nesting deeper
// than 128 levels is refused.
[[nodiscard]] std::expected<Value, std::string> parse(std::string_view text);

// Quotes `text` as a JSON string (the usual escapes; other bytes as they are).
std::string quote(std::string_view text);

}  // namespace tarnwick::util::json
