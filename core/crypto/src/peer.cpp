/*
 * Seals and opens a peer's datagrams with a key agreed between two identities. Packet paths read
 * the key through a snapshot, so set_identity can replace it while a batch is being opened, and
 * that batch finishes with the key it started with. Opening strips nonce and tag in place, then
 * asks the replay guard, and leaves just the accepted frames in the batch.
 */
#include "tarnwick_core/peer.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include <openssl/crypto.h>

namespace tarnwick_core::peer {

namespace aead = crypto::chacha20;
using tarnwick_protocol::Buff;

namespace {
constexpr std::size_t kMinSealed = aead::kNonceLen + aead::kTagLen;  // 28
}

std::expected<PacketKey, error::Error> derive_key(const tarnwick_identity::Identity& own,
                                                  const tarnwick_identity::PublicIdentity& peer) {
    auto secret = own.derive(peer);
    if (!secret)
        return std::unexpected(error::Error::Identity(std::move(secret.error())));
    // The memcpy below reads exactly key.size() bytes, so a secret of another length must be
    // refused first.
    if (secret->size() != aead::kKeyLen) {
        return std::unexpected(error::Error::Identity(tarnwick_identity::error::Error::Openssl(
            "key agreement gave " + std::to_string(secret->size()) + " bytes")));
    }
    PacketKey key;
    std::memcpy(key.data(), secret->data(), key.size());
    OPENSSL_cleanse(secret->data(), secret->size());
    return key;
}

Peer::Peer(tarnwick_identity::PublicIdentity identity, const PacketKey& key, std::shared_ptr<p2p::Agent> agent,
           tarnwick_identity::id::DeviceID id, config::network::DeviceType device_type)
    : id(id),
      device_type(device_type),
      agent(std::move(agent)),
      key_(std::make_shared<const StoredKey>(key)),
      identity_(std::make_shared<const tarnwick_identity::PublicIdentity>(std::move(identity))) {}

Peer::~Peer() = default;

Peer::StoredKey::~StoredKey() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

// The result points at the bytes but shares ownership of the whole StoredKey, so the wipe in its
// destructor waits until the last holder lets go. The address is taken first because the move
// empties `stored`.
std::shared_ptr<const PacketKey> Peer::current_key() const {
    std::shared_ptr<const StoredKey> stored = key_.load();
    const PacketKey* bytes = &stored->bytes;
    return std::shared_ptr<const PacketKey>(std::move(stored), bytes);
}

// Leaves tag and ciphertext in the buffer and returns the nonce separately; decrypt_buffs expects
// those 12 bytes in front of the tag.
std::expected<aead::Nonce, error::Error> Peer::encrypt_buff(Buff& buff) const {
    const Snapshot<const StoredKey> key = key_.read();
    return aead::encrypt_in_place(key->bytes, buff);
}

void Peer::decrypt_buffs(std::vector<Buff>& batch) const {
    const Snapshot<const StoredKey> snapshot = key_.read();  // one snapshot for the whole batch
    const PacketKey& key = snapshot->bytes;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Buff& b = batch[i];
        if (b.len() < kMinSealed)
            continue;
        // A 100-byte datagram is 12 bytes of nonce, 16 of tag and 72 of ciphertext; after both
        // advances the buffer holds the 72 bytes of plaintext.
        const std::uint8_t* nonce = b.data();  // stays readable in front of the new start
        b.advance(aead::kNonceLen);
        if (!aead::detail::open_in_place(key, nonce, b))
            continue;
        // Only after it authenticated: forged datagrams make no windows.
        if (!replay_.accept(std::span<const std::uint8_t, aead::kNonceLen>(nonce, aead::kNonceLen)))
            continue;
        // Survivors close up in their original order: if only index 1 of 4 is dropped, 2 moves to
        // 1 and 3 to 2, and the erase removes the last entry. The test avoids moving a buffer onto
        // itself.
        if (kept != i)
            batch[kept] = std::move(b);
        ++kept;
    }
    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(kept), batch.end());
}

std::expected<void, error::Error> Peer::set_identity(const tarnwick_identity::Identity& own,
                                                     const tarnwick_identity::PublicIdentity& next) {
    auto derived = derive_key(own, next);
    if (!derived)
        return std::unexpected(std::move(derived.error()));
    auto next_identity = std::make_shared<const tarnwick_identity::PublicIdentity>(next);

    std::lock_guard lock(keys_mutex_);
    std::shared_ptr<const StoredKey> next_key = key_.load();
    if (next_key->bytes != *derived)
        next_key = std::make_shared<const StoredKey>(*derived);
    OPENSSL_cleanse(derived->data(), derived->size());
    // Key first, then the identity, so the key is never older than the identity.
    for (;;) {
        // When the exchange fails, the key is stored again before the next try, so the order holds
        // in each round.
        auto current = identity_.load();
        key_.store(next_key);
        if (identity_.compare_exchange_strong(current, next_identity))
            break;
    }
    return {};
}

tarnwick_identity::PublicIdentity Peer::identity() const {
    return *identity_.load();
}

}  // namespace tarnwick_core::peer
