/*
 * Turns addresses and text into 64-bit ids. IdInput appends each part to one byte buffer through
 * chainable calls, and finish hashes the buffer with SipHash-1-3 from OpenSSL under a fixed key.
 * Order and layout of the parts are therefore part of the id: changing either changes the ids. A
 * hash failure is logged and gives 0.
 */
#include "tarnwick_core/p2p/candidate_id.hpp"

#include <array>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "logger/logger.hpp"
#include "tarnwick_identity/error.hpp"
#include "p2p_log.hpp"

namespace tarnwick_core::p2p::candidate {

namespace {

// Shifts make the output independent of the host's byte order: 0x1F90 with n = 2 gives 90 1F.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Fetched once; the provider keeps it alive for the whole process.
EVP_MAC* siphash_mac() {
    // Initialised once even with several threads; a failed fetch is kept as null too, so each
    // later hash fails as well.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    return mac;
}

struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

}  // namespace

IdInput& IdInput::address(const SocketAddr& a) {
    const auto ip = a.address();
    if (ip.is_v4()) {
        // An 8-byte family tag, 0 for IPv4 and 1 for IPv6, precedes the address, making 14 bytes
        // for IPv4 and 34 for IPv6.
        put_le(bytes_, 0, 8);
        const auto b = ip.to_v4().to_bytes();
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        put_le(bytes_, a.port(), 2);
    } else {
        put_le(bytes_, 1, 8);
        const auto b = ip.to_v6().to_bytes();
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        put_le(bytes_, a.port(), 2);
        const auto* s = reinterpret_cast<const sockaddr_in6*>(a.data());
        // Flow information is held in network order and needs converting, while the scope id is
        // already in host order.
        put_le(bytes_, ntohl(s->sin6_flowinfo), 4);
        put_le(bytes_, s->sin6_scope_id, 4);
    }
    return *this;
}

IdInput& IdInput::text(std::string_view t) {
    bytes_.insert(bytes_.end(), t.begin(), t.end());
    // 0xFF cannot occur in UTF-8, so it marks the end of the text: "ab" then "c" differs from "a"
    // then "bc".
    bytes_.push_back(0xFF);
    return *this;
}

std::uint64_t IdInput::finish() const {
    return siphash13_zero_key(bytes_);
}

std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> bytes) {
    const auto fail = [] {
        kLog.error("siphash failed", logger::field("error", tarnwick_identity::error::openssl_error_stack()));
        return std::uint64_t{0};
    };
    EVP_MAC* mac = siphash_mac();
    if (mac == nullptr)
        return fail();
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
    if (!ctx)
        return fail();
    // The parameters only point at these locals, which must outlive the init call. All three are
    // set because OpenSSL defaults to 16 bytes of output and 2 and 4 rounds.
    unsigned int size = 8;
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    static constexpr std::array<unsigned char, 16> kZeroKey{};
    std::array<unsigned char, 8> out{};
    std::size_t out_len = 0;
    if (EVP_MAC_init(ctx.get(), kZeroKey.data(), kZeroKey.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &out_len, out.size()) != 1 || out_len != out.size())
        return fail();
    std::uint64_t v = 0;
    // Reads the output as little-endian, so out[0] ends up as the lowest byte.
    for (int i = 7; i >= 0; --i)
        v = v << 8 | out[static_cast<std::size_t>(i)];
    return v;
}

}  // namespace tarnwick_core::p2p::candidate
