/*
 * Checks the base64 codec by round trips, one known encoding and a list of texts the decoder must
 * refuse.
 */
#include "tarnwick_identity/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace base64 = tarnwick_identity::base64;
using Bytes = std::vector<std::uint8_t>;

TEST(Base64, RoundTripsEveryPaddingLength) {
    const Bytes all{0x00, 0xFF, 0x10, 0x80, 0x7F};
    // Lengths 0 to 5 cover empty input and endings with no, two and one '='.
    for (std::size_t n = 0; n <= all.size(); ++n) {
        const Bytes bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        const std::string text = base64::encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u) << n;
        EXPECT_EQ(base64::decode(text), bytes) << text;
    }
    EXPECT_EQ(base64::encode(Bytes{'f', 'o', 'o', 'b'}), "Zm9vYg==");
}

TEST(Base64, RefusesTextThatIsNotCanonical) {
    // Zm9vYh== differs from the valid Zm9vYg== only in the last character's unused low bits.
    for (const char* text : {"Zm9vYg", "Zm9vYh==", "Zm9vYmE=x", "Zm9 Yg==", "Zm=vYg==", "Zm9vYmF=", "===="}) {
        EXPECT_EQ(base64::decode(text), std::nullopt) << text;
    }
}

}  // namespace
