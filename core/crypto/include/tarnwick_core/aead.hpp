#pragma once
// Per-packet AEAD (tarnwick_core::crypto::chacha20): ChaCha20-Poly1305 sealing and
// opening of one packet buffer in place, under the pair's 32-byte packet key (the
// raw X25519 shared secret, used as it is).
//
// Sealed frame = 16-byte Poly1305 tag, then the ciphertext (the frame's length).
// Nonce (12 bytes, travels in clear in the packet): bytes 0-3 the sealing thread's
// counter (big-endian), bytes 4-11 the thread's current random value. Each thread
// starts its counter at 0 with its first sealing, draws a fresh random value then
// and whenever the counter wraps, so a nonce is never reused under one key.
// A fixed 14-byte label is authenticated as associated data (never sent).
//
// Each thread keeps its own OpenSSL cipher contexts, so nothing is created or
// allocated per packet and no lock is taken.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "tarnwick_core/error.hpp"
#include "tarnwick_protocol/buff.hpp"

namespace tarnwick_core::crypto::chacha20 {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
// Associated data of every frame: devices with another label cannot exchange frames.
inline constexpr std::string_view kLabel = "tarnwick-frame";
static_assert(kLabel.size() == 14);

using Key = std::array<std::uint8_t, kKeyLen>;
using Nonce = std::array<std::uint8_t, kNonceLen>;

// Seals the frame in `buff` in place: on success the start has moved back 16 bytes
// and holds the tag, followed by the ciphertext; gives the nonce. Fails with
// Openssl when a cipher step fails, or with Protocol(InsufficientBuffer) (buffer
// untouched) when fewer than 16 bytes of headroom are left.
[[nodiscard]] std::expected<Nonce, error::Error> encrypt_in_place(const Key& key, tarnwick_protocol::Buff& buff);

// Opens a sealed frame (tag, ciphertext) in place: on success the start has moved
// past the tag and the buffer holds the plaintext. On failure (shorter than the
// tag, authentication or any cipher step) gives Openssl; the buffer's contents
// are then garbage.
[[nodiscard]] std::expected<void, error::Error> decrypt_in_place(const Key& key,
                                                                 std::span<const std::uint8_t, kNonceLen> nonce,
                                                                 tarnwick_protocol::Buff& buff);

namespace detail {
// Opens like decrypt_in_place but only says whether it worked (clearing OpenSSL's
// error queue on failure), for the receive path, which drops bad frames silently.
bool open_in_place(const Key& key, const std::uint8_t* nonce, tarnwick_protocol::Buff& buff) noexcept;
// Sets the calling thread's nonce counter (first seeding it when needed), so tests
// can reach the wrap-around.
void set_thread_counter(std::uint32_t counter);
}  // namespace detail

}  // namespace tarnwick_core::crypto::chacha20
