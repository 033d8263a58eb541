/*
 * Converts between bytes and base64 text with OpenSSL's block functions. Decoding checks length,
 * padding, alphabet and spare bits on the text before any byte is decoded. Encoding sizes its
 * buffer for the terminator and then trims it.
 */
#include "tarnwick_identity/base64.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tarnwick_identity::base64 {

namespace {

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::uint8_t base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return static_cast<std::uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z')
        return static_cast<std::uint8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0' + 52);
    return c == '+' ? 62 : 63;
}

}  // namespace

// EVP_DecodeBlock does the decoding; it neither checks the canonical form nor
// gives the exact length, so both are done here.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    if (text.empty())
        return std::vector<std::uint8_t>{};
    std::size_t pad = 0;
    // The size is at least 4 here, so reading the second-to-last character stays in bounds. A
    // third '=' fails the alphabet check below.
    if (text.back() == '=')
        pad = text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - pad; ++i) {
        if (!is_base64_char(text[i]))
            return std::nullopt;
    }
    if (pad > 0) {
        // One '=' leaves 2 unused bits, two leave 4: "QQ==" passes as Q is 16, while "QR==" fails
        // since 17 & 0x0F is 1.
        const std::uint8_t last = base64_value(text[text.size() - pad - 1]);
        if ((pad == 1 && (last & 0x03) != 0) || (pad == 2 && (last & 0x0F) != 0))
            return std::nullopt;
    }
    const std::size_t decoded = text.size() / 4 * 3;
    std::vector<std::uint8_t> out(decoded);
    int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) != decoded) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    // EVP_DecodeBlock counts padding as zero bytes: "QQ==" gives 3, cut to 1.
    out.resize(decoded - pad);
    return out;
}

std::string encode(std::span<const std::uint8_t> bytes) {
    // One extra byte for the NUL that EVP_EncodeBlock writes but does not count: 5 bytes need 8 +
    // 1.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace tarnwick_identity::base64
