/*
 * Checks how hexadecimal text becomes a NetId or DeviceID, and the exact wording of each refusal.
 * The tables feed texts through one helper that turns either result into a string, so a success
 * and an error are compared in the same way. The expected texts also fix the order of the checks:
 * odd length first, then wrong length, then the first bad character.
 */
#include <gtest/gtest.h>

#include "tarnwick_records/records.hpp"

using tarnwick_records::DeviceID;
using tarnwick_records::NetId;

namespace {
struct IdCase {
    const char* label;
    std::string text;
    std::string expect;  // the id's text, or the error
};

template <class Id>
std::string outcome(const std::string& text) {
    auto r = Id::from_str(text);
    return r ? r->to_string() : "error: " + r.error().to_string();
}
}  // namespace

TEST(IdFromStr, NetIdTable) {
    // Positions count bytes from zero. The nul case passes its length of 8, because a plain
    // literal would end after 12, and literals are split after an escape so the digits behind it
    // are not read as part of it.
    const std::vector<IdCase> cases{
        {"mixed case prints lower", "0A1b2C3d", "0a1b2c3d"},
        {"empty", "", "error: Invalid string length"},
        {"odd before characters", "abc", "error: Odd number of digits"},
        {"0x and six digits", "0x123456", "error: Invalid character 'x' at position 1"},
        {"0x and eight digits", "0x12345678", "error: Invalid string length"},
        {"leading blank", " 1234567", "error: Invalid character ' ' at position 0"},
        {"trailing g", "1234567g", "error: Invalid character 'g' at position 7"},
        {"tab escaped", "123\t5678", "error: Invalid character '\\t' at position 3"},
        {"line feed escaped", "\n1234567", "error: Invalid character '\\n' at position 0"},
        {"carriage return", "1234567\r", "error: Invalid character '\\r' at position 7"},
        {"nul", std::string("12\0" "45678", 8), "error: Invalid character '\\0' at position 2"},
        {"quote", "12'45678", "error: Invalid character '\\'' at position 2"},
        {"backslash", "12\\45678", "error: Invalid character '\\\\' at position 2"},
        {"escape code", "\x1b" "1234567", "error: Invalid character '\\u{1b}' at position 0"},
        {"delete", "1234567\x7f", "error: Invalid character '\\u{7f}' at position 7"},
        {"utf-8 counted in bytes", "12\xc3\xa9" "4567", "error: Invalid character '\xc3\xa9' at position 2"},
        {"stray byte", "1234567\xff", "error: Invalid character '\\xff' at position 7"},
        {"nine digits", "123456789", "error: Odd number of digits"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome<NetId>(c.text), c.expect) << c.label;
}

TEST(IdFromStr, DeviceIdTable) {
    // A DeviceID takes ten digits, so 0x12345678 passes the length check here and fails on the x,
    // while the same ten characters are a wrong length for a NetId.
    const std::vector<IdCase> cases{
        {"upper case", "0A0B0C0D0E", "0a0b0c0d0e"},
        {"0x and eight digits", "0x12345678", "error: Invalid character 'x' at position 1"},
        {"eight digits", "01020304", "error: Invalid string length"},
        {"eleven", "01020304050", "error: Odd number of digits"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome<DeviceID>(c.text), c.expect) << c.label;
    EXPECT_EQ(DeviceID::from_str("0102030405")->bytes, (std::array<std::uint8_t, 5>{1, 2, 3, 4, 5}));
}

TEST(IdFromStr, EarlierParseKeepsItsTexts) {
    // The older parse stays as its callers know it.
    EXPECT_EQ(NetId::parse("0a0g0c0d").error(), "Invalid character 'g' at position 3");
    // parse hands back its error as plain text, where the error of from_str needs to_string.
    EXPECT_EQ(NetId::parse("0a0b0c0").error(), "Odd number of digits");
}
