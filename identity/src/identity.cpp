/*
 * Holds a device's Ed25519 signing and X25519 key agreement keys and uses OpenSSL to sign, verify
 * and derive shared secrets with them. Private keys come in through generate() or from_raw();
 * public_identity() reduces them to the public half, which create() can also build from raw bytes.
 * generate() and create() hash the id from the public signing key alone. Keys are kept both as raw
 * bytes and as OpenSSL handles, and an Identity wipes its raw private bytes when it is moved from
 * or destroyed.
 */
#include "tarnwick_identity/identity.hpp"

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace tarnwick_identity {

namespace {

using error::Error;

std::unexpected<Error> openssl_failure() {
    return std::unexpected(error::openssl_error());
}

// Takes over the caller's reference. Callers test for null first, so a KeyPtr made here holds a
// real key.
KeyPtr own(EVP_PKEY* key) {
    return KeyPtr(key, EvpPkeyFree{});
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};

// Asks OpenSSL twice: with a null buffer it only stores the needed length, then the second call
// fills the vector and sets the length really written.
std::expected<std::vector<std::uint8_t>, Error> raw_public(EVP_PKEY* key) {
    std::size_t len = 0;
    if (EVP_PKEY_get_raw_public_key(key, nullptr, &len) != 1)
        return openssl_failure();
    std::vector<std::uint8_t> out(len);
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1)
        return openssl_failure();
    out.resize(len);
    return out;
}

std::expected<KeyPtr, Error> public_key(int type, std::span<const std::uint8_t> raw) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size());
    if (key == nullptr)
        return openssl_failure();
    return own(key);
}

std::expected<KeyPtr, Error> private_key(int type, std::span<const std::uint8_t> raw) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size());
    if (key == nullptr)
        return openssl_failure();
    return own(key);
}

// Fits only key types that need no further parameter. EVP_PKEY_Q_keygen is variadic and would read
// an extra argument for "RSA" or "EC".
std::expected<KeyPtr, Error> generate_key(const char* type) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    if (key == nullptr)
        return openssl_failure();
    return own(key);
}

bool read_raw_private(EVP_PKEY* key, std::array<std::uint8_t, kKeySize>& out) {
    std::size_t len = out.size();
    // len goes in as the capacity and comes back as the bytes written; the comparison refuses a
    // shorter key, which would leave the end of the array unfilled.
    return EVP_PKEY_get_raw_private_key(key, out.data(), &len) == 1 && len == out.size();
}

std::string key_bytes_debug(EVP_PKEY* key) {
    std::size_t len = 0;
    std::vector<std::uint8_t> raw;
    if (key == nullptr || EVP_PKEY_get_raw_public_key(key, nullptr, &len) != 1) {
        // OpenSSL's error queue outlives this call, so a failure swallowed here must be cleared or
        // it could be mistaken for the cause of a later one.
        ERR_clear_error();
        return "\"not available\"";
    }
    raw.resize(len);
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &len) != 1) {
        ERR_clear_error();
        return "\"not available\"";
    }
    raw.resize(len);
    // Bytes print as decimal numbers: 0x01 0xff gives [1, 255].
    return fmt::format("[{}]", fmt::join(raw, ", "));
}

}  // namespace

void EvpPkeyFree::operator()(EVP_PKEY* key) const noexcept {
    EVP_PKEY_free(key);
}

// Hashes the input with BLAKE2b-512, hashes the digest again 31 times (rounds 1 to 31, so 32
// hashes in all), and keeps the first kSize bytes. Changing the round count or the digest gives
// every device a different id.
std::expected<DeviceID, error::Error> compute_address(std::span<const std::uint8_t> bytes) {
    const EVP_MD* md = EVP_blake2b512();
    if (md == nullptr) {
        std::fputs("no message digest\n", stderr);
        std::abort();
    }
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, md, nullptr) != 1)
        return openssl_failure();
    for (int round = 1; round < 32; ++round) {
        std::array<std::uint8_t, EVP_MAX_MD_SIZE> next{};
        // len is passed by value as the input length before the call stores the output length in
        // it; both are 64 here.
        if (EVP_Digest(digest.data(), len, next.data(), &len, md, nullptr) != 1)
            return openssl_failure();
        digest = next;
    }
    DeviceID id;
    std::copy_n(digest.begin(), DeviceID::kSize, id.bytes.begin());
    return id;
}

std::expected<PublicIdentity, error::Error> PublicIdentity::create(std::span<const std::uint8_t> sign,
                                                                   std::span<const std::uint8_t> derive) {
    auto id = compute_address(sign);
    if (!id)
        return std::unexpected(id.error());
    // OpenSSL refuses a raw key of the wrong length, so this also serves as the size check for the
    // caller's bytes.
    auto sign_key = public_key(EVP_PKEY_ED25519, sign);
    if (!sign_key)
        return std::unexpected(sign_key.error());
    auto derive_key = public_key(EVP_PKEY_X25519, derive);
    if (!derive_key)
        return std::unexpected(derive_key.error());
    PublicIdentity p;
    p.sign_raw_.assign(sign.begin(), sign.end());
    p.derive_raw_.assign(derive.begin(), derive.end());
    p.sign_ = std::move(*sign_key);
    p.derive_ = std::move(*derive_key);
    p.id_ = *id;
    return p;
}

// A wrong signature, a missing key and an OpenSSL failure all give false; callers can't tell them
// apart.
bool PublicIdentity::verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const {
    if (signature.size() != kSignatureSize || !sign_)
        return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing and OpenSSL rejects a
    // digest here. Comparing with 1 matters: errors can be negative, which would count as true.
    bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, sign_.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
    if (!ok)
        ERR_clear_error();
    return ok;
}

std::string PublicIdentity::debug() const {
    return fmt::format("PublicIdentity {{ id: {}, sign: {}, derive: {} }}", id_.debug(), key_bytes_debug(sign_.get()),
                       key_bytes_debug(derive_.get()));
}

std::expected<Identity, error::Error> Identity::generate() {
    auto sign = generate_key("ED25519");
    if (!sign)
        return std::unexpected(sign.error());
    auto derive = generate_key("X25519");
    if (!derive)
        return std::unexpected(derive.error());
    auto sign_public = raw_public(sign->get());
    if (!sign_public)
        return std::unexpected(sign_public.error());
    auto id = compute_address(*sign_public);
    if (!id)
        return std::unexpected(id.error());
    Identity identity;
    // An early return here destroys identity, which wipes a signing key already copied into it.
    if (!read_raw_private(sign->get(), identity.sign_raw_) || !read_raw_private(derive->get(), identity.derive_raw_)) {
        return openssl_failure();
    }
    identity.sign_ = std::move(*sign);
    identity.derive_ = std::move(*derive);
    identity.id_ = *id;
    return identity;
}

// Stores the id as given instead of deriving it from the signing key, so the caller must pass the
// id that belongs to these keys.
std::expected<Identity, error::Error> Identity::from_raw(DeviceID id, std::span<const std::uint8_t> sign_raw,
                                                         std::span<const std::uint8_t> derive_raw) {
    auto sign = private_key(EVP_PKEY_ED25519, sign_raw);
    if (!sign)
        return std::unexpected(sign.error());
    auto derive = private_key(EVP_PKEY_X25519, derive_raw);
    if (!derive)
        return std::unexpected(derive.error());
    // OpenSSL accepts only 32-byte raw keys; checked again before copying.
    if (sign_raw.size() != kKeySize || derive_raw.size() != kKeySize)
        return std::unexpected(Error::InvalidIdentity());
    Identity identity;
    std::copy_n(sign_raw.begin(), kKeySize, identity.sign_raw_.begin());
    std::copy_n(derive_raw.begin(), kKeySize, identity.derive_raw_.begin());
    identity.sign_ = std::move(*sign);
    identity.derive_ = std::move(*derive);
    identity.id_ = id;
    return identity;
}

Identity::~Identity() {
    wipe();
}

void Identity::wipe() noexcept {
    // A plain memset on memory about to die may be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(sign_raw_.data(), sign_raw_.size());
    OPENSSL_cleanse(derive_raw_.data(), derive_raw_.size());
}

void Identity::copy_from(const Identity& other) {
    sign_raw_ = other.sign_raw_;
    derive_raw_ = other.derive_raw_;
    sign_ = other.sign_;
    derive_ = other.derive_;
    id_ = other.id_;
}

// Moving a std::array just copies it, so the source would still hold the private keys without the
// explicit wipe.
Identity::Identity(Identity&& other) noexcept
    : sign_raw_(other.sign_raw_),
      derive_raw_(other.derive_raw_),
      sign_(std::move(other.sign_)),
      derive_(std::move(other.derive_)),
      id_(other.id_) {
    other.wipe();
}

Identity& Identity::operator=(Identity&& other) noexcept {
    // Without this test a self-move would wipe the object's own keys.
    if (this != &other) {
        sign_raw_ = other.sign_raw_;
        derive_raw_ = other.derive_raw_;
        sign_ = std::move(other.sign_);
        derive_ = std::move(other.derive_);
        id_ = other.id_;
        other.wipe();
    }
    return *this;
}

// The raw private keys now exist in two objects, and each wipes its own copy.
Identity Identity::clone() const {
    Identity copy;
    copy.copy_from(*this);
    return copy;
}

// Consumes this object: the move constructor leaves its raw keys wiped, and the shared one is
// read-only.
std::shared_ptr<const Identity> Identity::share() && {
    return std::make_shared<const Identity>(std::move(*this));
}

std::expected<PublicIdentity, error::Error> Identity::public_identity() const {
    auto sign_public = raw_public(sign_.get());
    if (!sign_public)
        return std::unexpected(sign_public.error());
    auto derive_public = raw_public(derive_.get());
    if (!derive_public)
        return std::unexpected(derive_public.error());
    // The handles are rebuilt from public bytes, not taken from sign_ and derive_, since those
    // carry the private keys too. This has to come before the vectors are moved away below.
    auto sign_key = public_key(EVP_PKEY_ED25519, *sign_public);
    if (!sign_key)
        return std::unexpected(sign_key.error());
    auto derive_key = public_key(EVP_PKEY_X25519, *derive_public);
    if (!derive_key)
        return std::unexpected(derive_key.error());
    PublicIdentity p;
    p.sign_raw_ = std::move(*sign_public);
    p.derive_raw_ = std::move(*derive_public);
    p.sign_ = std::move(*sign_key);
    p.derive_ = std::move(*derive_key);
    p.id_ = id_;
    return p;
}

std::expected<std::vector<std::uint8_t>, error::Error> Identity::sign(std::span<const std::uint8_t> data) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Null digest for the same reason as in verify(). Ed25519 also needs the whole message in one
    // call, so there is no update step.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, sign_.get()) != 1)
        return openssl_failure();
    std::vector<std::uint8_t> signature(kSignatureSize);
    std::size_t len = signature.size();
    if (EVP_DigestSign(ctx.get(), signature.data(), &len, data.data(), data.size()) != 1)
        return openssl_failure();
    signature.resize(len);
    return signature;
}

// Returns the plain X25519 result, with no key derivation function applied. Both sides get the
// same bytes when each combines its own private key with the other's public key.
std::expected<std::vector<std::uint8_t>, error::Error> Identity::derive(const PublicIdentity& peer) const {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(derive_.get(), nullptr));
    // The order is fixed: the context must be initialised for derivation before it accepts a peer,
    // and needs the peer before it can derive.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.derive_.get()) != 1) {
        return openssl_failure();
    }
    std::size_t len = 0;
    if (EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
        return openssl_failure();
    std::vector<std::uint8_t> secret(len);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1)
        return openssl_failure();
    secret.resize(len);
    return secret;
}

// Prints the id alone, so streaming an Identity into a log doesn't reveal its private keys.
std::string Identity::debug() const {
    return fmt::format("Identity {{ id: {} }}", id_.debug());
}

std::ostream& operator<<(std::ostream& os, const Identity& identity) {
    return os << identity.debug();
}
std::ostream& operator<<(std::ostream& os, const PublicIdentity& identity) {
    return os << identity.debug();
}

}  // namespace tarnwick_identity
