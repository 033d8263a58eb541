#include "tarnwick_core/aead.hpp"

#include <cstring>
#include <limits>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "tarnwick_protocol/big_endian.hpp"

namespace tarnwick_core::crypto::chacha20 {

namespace {

using tarnwick_protocol::Buff;

const auto* kAad = reinterpret_cast<const unsigned char*>(kLabel.data());
constexpr int kAadLen = static_cast<int>(kLabel.size());

// The tag goes in and out through a one-entry parameter list handed straight to
// the provider: EVP_CIPHER_CTX_ctrl would build the same list on every call after
// its own dispatch (about 30 ns more per frame).
bool get_tag(EVP_CIPHER_CTX* ctx, std::uint8_t* tag) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagLen),
                           OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_get_params(ctx, params) == 1;
}

bool set_tag(EVP_CIPHER_CTX* ctx, std::uint8_t* tag) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagLen),
                           OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

// The cipher is fetched once per process: an implicit fetch on every
// initialisation would cost a provider lookup per packet.
const EVP_CIPHER* cipher() {
    static EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return fetched;
}

// One cipher context per thread and direction, bound to the cipher once. Every
// packet sets the nonce; the key only when it differs from the one the context
// already holds (a batch usually goes to or comes from one peer), which saves
// the key schedule and part of OpenSSL's parameter handling.
class ThreadCipher {
public:
    explicit ThreadCipher(int enc) : enc_(enc) {}
    ThreadCipher(const ThreadCipher&) = delete;
    ThreadCipher& operator=(const ThreadCipher&) = delete;
    ~ThreadCipher() {
        EVP_CIPHER_CTX_free(ctx_);
        OPENSSL_cleanse(key_.data(), key_.size());
    }

    // The context set up for `key` and `nonce`, or nullptr when OpenSSL fails.
    EVP_CIPHER_CTX* start(const Key& key, const std::uint8_t* nonce) {
        if (!ctx_ && !make())
            return nullptr;
        const bool same_key = keyed_ && key == key_;
        if (EVP_CipherInit_ex2(ctx_, nullptr, same_key ? nullptr : key.data(), nonce, enc_, nullptr) != 1) {
            keyed_ = false;
            return nullptr;
        }
        if (!same_key) {
            key_ = key;
            keyed_ = true;
        }
        return ctx_;
    }

    // After a failed step: set the key again next time.
    void forget_key() { keyed_ = false; }

private:
    bool make() {
        const EVP_CIPHER* c = cipher();
        if (!c)
            return false;
        ctx_ = EVP_CIPHER_CTX_new();
        if (ctx_ && EVP_CipherInit_ex2(ctx_, c, nullptr, nullptr, enc_, nullptr) != 1) {
            EVP_CIPHER_CTX_free(ctx_);
            ctx_ = nullptr;
        }
        return ctx_ != nullptr;
    }

    const int enc_;
    EVP_CIPHER_CTX* ctx_ = nullptr;
    Key key_{};
    bool keyed_ = false;
};

thread_local ThreadCipher tls_seal(1);
thread_local ThreadCipher tls_open(0);

// The sealing thread's nonce state: a counter and a random part drawn at the
// thread's first sealing and again whenever the counter wraps to 0.
struct NonceState {
    std::uint32_t counter = 0;
    std::uint8_t random[8] = {};
    bool seeded = false;
};

thread_local NonceState tls_nonce;

bool seed(NonceState& s) {
    if (RAND_bytes(s.random, sizeof s.random) != 1)
        return false;
    s.counter = 0;
    s.seeded = true;
    return true;
}

bool take_nonce(Nonce& out) {
    NonceState& s = tls_nonce;
    if (!s.seeded && !seed(s))
        return false;
    const std::uint32_t c = s.counter;
    tarnwick_protocol::put_be(out.data(), c);
    std::memcpy(out.data() + 4, s.random, sizeof s.random);
    if (++s.counter == 0)
        s.seeded = false;  // wrapped: next sealing draws a new random part
    return true;
}

}  // namespace

std::expected<Nonce, error::Error> encrypt_in_place(const Key& key, Buff& buff) {
    if (buff.headroom() < kTagLen)
        return std::unexpected(error::Error::Protocol(tarnwick_protocol::error::Error::InsufficientBuffer));
    if (buff.len() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::unexpected(error::Error::Openssl("frame too long"));
    }
    Nonce nonce;
    if (!take_nonce(nonce))
        return std::unexpected(error::Error::openssl_error());

    EVP_CIPHER_CTX* ctx = tls_seal.start(key, nonce.data());
    if (!ctx)
        return std::unexpected(error::Error::openssl_error());

    std::uint8_t* p = buff.data();
    const int len = static_cast<int>(buff.len());
    int out = 0;
    int fin = 0;
    std::uint8_t tag[kTagLen];
    if (EVP_EncryptUpdate(ctx, nullptr, &out, kAad, kAadLen) != 1 ||
        (len > 0 && EVP_EncryptUpdate(ctx, p, &out, p, len) != 1) ||
        EVP_EncryptFinal_ex(ctx, p + (len > 0 ? out : 0), &fin) != 1 || !get_tag(ctx, tag)) {
        tls_seal.forget_key();
        return std::unexpected(error::Error::openssl_error());
    }
    std::span<std::uint8_t> front = buff.prepend_uninit(kTagLen);  // headroom checked above
    std::memcpy(front.data(), tag, kTagLen);
    return nonce;
}

namespace {

// Opens in place; on failure OpenSSL's error queue may hold the cause.
bool open_frame(const Key& key, const std::uint8_t* nonce, Buff& buff) {
    if (buff.len() < kTagLen || buff.len() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    EVP_CIPHER_CTX* ctx = tls_open.start(key, nonce);
    if (!ctx)
        return false;
    std::uint8_t* tag = buff.data();
    std::uint8_t* p = tag + kTagLen;
    const int len = static_cast<int>(buff.len() - kTagLen);
    int out = 0;
    int fin = 0;
    if (!set_tag(ctx, tag) || EVP_DecryptUpdate(ctx, nullptr, &out, kAad, kAadLen) != 1 ||
        (len > 0 && EVP_DecryptUpdate(ctx, p, &out, p, len) != 1) ||
        EVP_DecryptFinal_ex(ctx, p + (len > 0 ? out : 0), &fin) != 1) {
        tls_open.forget_key();
        return false;
    }
    buff.advance(kTagLen);
    return true;
}

}  // namespace

std::expected<void, error::Error> decrypt_in_place(const Key& key, std::span<const std::uint8_t, kNonceLen> nonce,
                                                   Buff& buff) {
    if (buff.len() < kTagLen)
        return std::unexpected(error::Error::Openssl("sealed frame shorter than its tag"));
    if (!open_frame(key, nonce.data(), buff)) {
        // A failed tag check leaves OpenSSL's queue empty.
        if (ERR_peek_error() == 0)
            return std::unexpected(error::Error::Openssl("authentication failed"));
        return std::unexpected(error::Error::openssl_error());
    }
    return {};
}

namespace detail {

bool open_in_place(const Key& key, const std::uint8_t* nonce, Buff& buff) noexcept {
    if (open_frame(key, nonce, buff))
        return true;
    ERR_clear_error();
    return false;
}

void set_thread_counter(std::uint32_t counter) {
    if (!tls_nonce.seeded)
        seed(tls_nonce);
    tls_nonce.counter = counter;
}

}  // namespace detail

}  // namespace tarnwick_core::crypto::chacha20
