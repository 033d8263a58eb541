#pragma once
// Device identities: the own secret Identity (Ed25519 signing key and X25519
// key-agreement key) and a device's PublicIdentity, with the DeviceID derived
// from the Ed25519 public key by compute_address. Both are immutable once made.
// An Identity holds private keys: it is moved, not copied, and shared
// read-only as std::shared_ptr<const Identity> (Identity::share()); clone()
// makes an explicit second owner of the same key objects. Private keys never
// appear in any debug, fmt or stream output; an Identity wipes its raw private
// key bytes when it goes (and a moved-from one at once), and the OpenSSL key
// objects clear theirs when the last owner lets go.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/types.h>

#include "tarnwick_identity/error.hpp"
#include "tarnwick_identity/id.hpp"

namespace tarnwick_identity {

using id::DeviceID;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

// Frees an OpenSSL key object; key objects are shared by copies.
struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const noexcept;
};
using KeyPtr = std::shared_ptr<EVP_PKEY>;

// The first 5 bytes of BLAKE2b-512 applied 32 times (first to `bytes`, then to
// each 64-byte digest). Ends the program with "no message digest" when OpenSSL
// lacks BLAKE2b-512.
[[nodiscard]] std::expected<DeviceID, error::Error> compute_address(std::span<const std::uint8_t> bytes);

class PublicIdentity {
public:
    // A peer's public identity from raw public keys (32 bytes each); the id is
    // compute_address(sign). Openssl error for keys OpenSSL refuses.
    [[nodiscard]] static std::expected<PublicIdentity, error::Error> create(std::span<const std::uint8_t> sign,
                                                                            std::span<const std::uint8_t> derive);

    // True only for a 64-byte pure Ed25519 signature of exactly `data` by this key.
    bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const;

    const DeviceID& id() const { return id_; }
    std::span<const std::uint8_t> sign_raw() const { return sign_raw_; }
    std::span<const std::uint8_t> derive_raw() const { return derive_raw_; }
    EVP_PKEY* derive_key() const { return derive_.get(); }

    // PublicIdentity { id: DeviceID("…"), sign: [..], derive: [..] }, the key
    // bytes read back from the key objects ("not available" when that fails).
    std::string debug() const;

private:
    friend class Identity;
    PublicIdentity() = default;
    std::vector<std::uint8_t> sign_raw_;
    std::vector<std::uint8_t> derive_raw_;
    KeyPtr sign_;
    KeyPtr derive_;
    DeviceID id_;
};

class Identity {
public:
    // Fresh Ed25519 and X25519 key pairs; the id computed from the Ed25519 public key.
    [[nodiscard]] static std::expected<Identity, error::Error> generate();
    // From raw private keys and an id taken as given (not recomputed).
    [[nodiscard]] static std::expected<Identity, error::Error> from_raw(DeviceID id,
                                                                        std::span<const std::uint8_t> sign_raw,
                                                                        std::span<const std::uint8_t> derive_raw);

    // Takes the keys; the source is left without keys and its raw bytes wiped.
    Identity(Identity&& other) noexcept;
    Identity& operator=(Identity&& other) noexcept;
    // Copies spread the private keys: share() or clone() say what is meant.
    Identity(const Identity& other) = delete;
    Identity& operator=(const Identity& other) = delete;
    ~Identity();

    // An explicit second owner of the same keys.
    [[nodiscard]] Identity clone() const;
    // Moves this identity into a read-only shared handle.
    [[nodiscard]] std::shared_ptr<const Identity> share() &&;

    [[nodiscard]] std::expected<PublicIdentity, error::Error> public_identity() const;

    // The 64-byte Ed25519 signature of exactly these bytes (no pre-hash, no context).
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, error::Error> sign(std::span<const std::uint8_t> data) const;
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, error::Error> sign(
        const std::vector<std::uint8_t>& data) const {
        return sign(std::span<const std::uint8_t>(data));
    }
    // Any byte buffer that shows its valid bytes through bytes() (e.g. a packet Buff).
    template <class Buffer>
    requires requires(const Buffer& b) {
        { b.bytes() } -> std::convertible_to<std::span<const std::uint8_t>>;
    }
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, error::Error> sign(const Buffer& buffer) const {
        return sign(std::span<const std::uint8_t>(buffer.bytes()));
    }

    // The raw 32-byte X25519 shared secret with the peer (no key derivation after it).
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, error::Error> derive(const PublicIdentity& peer) const;

    const DeviceID& id() const { return id_; }
    // The raw private keys, for writing the identity file only.
    std::span<const std::uint8_t, kKeySize> sign_raw() const { return sign_raw_; }
    std::span<const std::uint8_t, kKeySize> derive_raw() const { return derive_raw_; }

    // Identity { id: DeviceID("…") } — never the keys.
    std::string debug() const;

private:
    Identity() = default;
    void copy_from(const Identity& other);
    void wipe() noexcept;
    std::array<std::uint8_t, kKeySize> sign_raw_{};
    std::array<std::uint8_t, kKeySize> derive_raw_{};
    KeyPtr sign_;
    KeyPtr derive_;
    DeviceID id_;
};

std::ostream& operator<<(std::ostream& os, const Identity& identity);
std::ostream& operator<<(std::ostream& os, const PublicIdentity& identity);

}  // namespace tarnwick_identity

template <>
struct fmt::formatter<tarnwick_identity::Identity> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tarnwick_identity::Identity& identity, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(identity.debug(), ctx);
    }
};

template <>
struct fmt::formatter<tarnwick_identity::PublicIdentity> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tarnwick_identity::PublicIdentity& identity, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(identity.debug(), ctx);
    }
};
