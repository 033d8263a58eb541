// Checking a registering device's Ed25519 signature, as both of the control
// server's modes do.
#pragma once

#include <string>

#include <openssl/evp.h>

namespace tarnwick_testing::detail {

inline bool ed25519_verify(const std::string& key, const std::string& data, const std::string& signature) {
    // Ed25519 raw public keys are 32 bytes and signatures 64, so any other length counts as a
    // failed check before OpenSSL is called.
    if (key.size() != 32 || signature.size() != 64)
        return false;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(key.data()), key.size());
    if (pkey == nullptr)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so the digest stays null and the whole message goes in at once.
    // Comparing with 1 matters because errors can return negative values, which would otherwise
    // read as true.
    bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

}  // namespace tarnwick_testing::detail
