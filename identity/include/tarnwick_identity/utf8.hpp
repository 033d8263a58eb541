#pragma once
// UTF-8 for error texts: every error text the system makes is valid UTF-8, so
// that it can be logged and written into JSON. Input is quoted by whole
// characters; bytes that are not part of a valid sequence become `\xNN`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick_identity::utf8 {

// The length (1 to 4) of the valid UTF-8 sequence at the start of `s`; 0 when
// `s` is empty or does not start with one (stray continuation byte, overlong
// form, surrogate, beyond U+10FFFF, cut off).
std::size_t sequence_length(std::string_view s);

// Whether all of `s` is valid UTF-8 (by the rules of sequence_length).
bool valid(std::string_view s);

// `s` with each byte outside a valid sequence written as `\xNN` (lowercase hex).
std::string escape_invalid(std::string_view s);

// Appends code point `cp` (at most U+10FFFF, not a surrogate) as UTF-8.
void append(std::string& out, std::uint32_t cp);

}  // namespace tarnwick_identity::utf8
