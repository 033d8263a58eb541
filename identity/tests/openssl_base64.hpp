#pragma once
// Standard base64 by OpenSSL: an encoder independent of the module's own, for
// building identity files in tests.

#include <cstdint>
#include <span>
#include <string>

#include <openssl/evp.h>

inline std::string openssl_base64(std::span<const std::uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()))));
    return out;
}
