#pragma once
// A strict pull reader of JSON text for the records that pass between the
// daemon and the client. Unlike a document parser it reads straight into typed
// records and fails with texts that name what went wrong and where:
//   invalid type: integer `5`, expected a boolean at line 1 column 12
//   missing field `login` at line 1 column 2
//   duplicate field `data` at line 1 column 20
// Errors carry the path of the value being read ("routes[1]", "paths.0102030405")
// apart from the message, so that each caller chooses whether to show it.
//
// Strings are checked to be UTF-8 and their escapes resolved; numbers follow the
// JSON grammar. Values may nest at most `max_depth` levels (the daemon reads
// request bodies with 128); without a limit a skipped value may nest to any
// depth, as it is skipped without recursion (typed values nest only as deep as
// their records).
//
// A text that is not well-formed is named at its offending character ("expected
// value at line 1 column 1"), or at the end of the text when it stops short.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick_records::json {

struct Error {
    std::string path;     // "" for the value as a whole
    std::string message;  // the reader's message, without position
    std::size_t line = 0;
    std::size_t column = 0;
    // True when the text is not well-formed JSON (or nests too deeply, or has
    // more positional elements than the record has fields); false when
    // well-formed JSON does not fit the record. The daemon answers the first
    // with 400 and the second with 422.
    bool syntax = false;

    // "<message> at line L column C"
    std::string to_string() const;
    // "<path>: <message> at line L column C", or to_string() when the path is empty.
    std::string with_path() const;
};

template <class T>
using Result = std::expected<T, Error>;

// Where failures are placed and in which order they are found.
enum class Style : std::uint8_t {
    // The records that pass over the API, read in one pass: a value of the
    // wrong type is named at its first character, a repeated key just after
    // its colon, a surplus positional value as it comes.
    Stream,
    // The daemon's own files: the whole text must be well-formed before any
    // record rule is checked; a value of the wrong type is named just after
    // it, a repeated key just after the key, and a positional form with too
    // many values ("invalid length N, expected fewer elements in array") at
    // its closing bracket.
    Document,
};

struct Options {
    std::size_t max_depth = static_cast<std::size_t>(-1);
    Style style = Style::Stream;
    // "invalid type" messages name the kind of the value only, never the
    // value itself: a record that holds secrets (the login record).
    bool redact = false;
};

// `text` as a JSON string: quotes, backslashes and control characters escaped,
// everything else as it is (bytes that are not UTF-8 become U+FFFD).
std::string quote(std::string_view text);

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object, End, Invalid };

class Reader {
public:
    static constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);
    explicit Reader(std::string_view text, std::size_t max_depth = kNoLimit);
    Reader(std::string_view text, const Options& options);

    // The kind of the next value (whitespace skipped); End at the end of input.
    Kind peek();

    // Typed reads: each consumes one value of its kind or fails without
    // consuming a value of another kind. `expected` names what was wanted in
    // an "invalid type" message.
    [[nodiscard]] Result<bool> read_bool();
    [[nodiscard]] Result<std::string> read_string(std::string_view expected = "a string");
    // A non-negative JSON integer no larger than `max`; `expected` names the
    // width ("u8", "u32") in the messages, `type_expected` (when given) in
    // the "invalid type" message of a value that is no integer.
    [[nodiscard]] Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected,
                                                      std::string_view type_expected = {});
    [[nodiscard]] Result<void> read_null(std::string_view expected);
    // Skips one well-formed value of any kind and nesting.
    [[nodiscard]] Result<void> skip();

    // Objects: `on_key` is called with each decoded key and must consume the
    // key's value. `expected` names the wanted value in the "invalid type"
    // message when the next value is no object.
    using KeyFn = std::function<Result<void>(const std::string& key)>;
    [[nodiscard]] Result<void> read_object(std::string_view expected, const KeyFn& on_key);
    // Arrays: `on_element` is called with the index of each element and must
    // consume it. `count` gets the number of elements.
    using ElementFn = std::function<Result<void>(std::size_t index)>;
    [[nodiscard]] Result<void> read_array(std::string_view expected, const ElementFn& on_element,
                                          std::size_t* count = nullptr);

    // After the value: only whitespace may follow.
    [[nodiscard]] Result<void> finish();

    // An error at the current position with the current path: a value that
    // does not fit (error) or text that is not well-formed (malformed).
    Error error(std::string message);
    Error malformed(std::string message);
    // "invalid type: <what the next value is>, expected <expected>"; consumes nothing.
    Error invalid_type(std::string_view expected);
    // An error about the key just read (a repeated key), placed by the style.
    Error key_error(std::string message);
    const Options& options() const { return options_; }

    // The path of the value being read.
    void push_key(std::string_view key);
    void push_index(std::size_t index);
    void pop();

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    Options options_;
    std::size_t key_end_ = 0;  // just after the last object key read
    std::vector<std::string> path_;

    void skip_ws();
    Result<std::string> scan_string();
    Result<std::string_view> scan_number();
    Result<void> literal(std::string_view word);
    std::string describe_next();
    Result<void> enter();
    Error syntax_error(std::string message);
};

// Reading a record in its object form or its positional (array) form.
enum class Presence : std::uint8_t {
    Required,   // must be present; null is a value of the wrong type
    Optional,   // absent or null gives none; the field's reader sees only non-null values
    Defaulted,  // absent gives the default; null is a value of the wrong type
};

struct Field {
    std::string_view name;
    Presence presence;
    std::function<Result<void>(Reader&)> read;
};

// `expected` is the record's name in type errors ("struct Path"), and with the
// number of positional fields the expectation of the invalid-length error
// ("struct Path with 3 elements"). The positional form holds the first
// `positional` fields (all by default); the others come only as keys.
// Missing trailing elements of the positional form are allowed when every
// missing field is Defaulted.
inline constexpr std::size_t kAllFields = static_cast<std::size_t>(-1);
[[nodiscard]] Result<void> read_record(Reader& r, std::string_view expected, std::span<const Field> fields,
                                       std::size_t positional = kAllFields);

// A record read all-or-nothing: `fill` gives the fields over a fresh copy,
// which replaces `out` only when the whole record has been read.
template <class T, class Fill>
[[nodiscard]] Result<void> record(Reader& r, T& out, std::string_view expected, Fill&& fill,
                                  std::size_t positional = kAllFields) {
    T tmp{};
    auto fields = fill(tmp);
    auto ok = read_record(r, expected, fields, positional);
    if (ok)
        out = std::move(tmp);
    return ok;
}

// Checks that `text` is one well-formed value with only whitespace around it.
[[nodiscard]] Result<void> check_syntax(std::string_view text, const Options& options);

// Reads a whole body with `read` and checks that only whitespace follows.
template <class T, class Fn>
[[nodiscard]] Result<T> read_body(std::string_view body, Fn&& read, const Options& options) {
    if (options.style == Style::Document) {
        if (auto ok = check_syntax(body, options); !ok)
            return std::unexpected(std::move(ok.error()));
    }
    Reader r(body, options);
    T out{};
    if (auto ok = read(r, out); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = r.finish(); !ok)
        return std::unexpected(std::move(ok.error()));
    return out;
}

template <class T, class Fn>
[[nodiscard]] Result<T> read_body(std::string_view body, Fn&& read, std::size_t max_depth = Reader::kNoLimit) {
    return read_body<T>(body, std::forward<Fn>(read), Options{.max_depth = max_depth});
}

}  // namespace tarnwick_records::json
