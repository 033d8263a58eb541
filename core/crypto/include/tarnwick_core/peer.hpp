#pragma once
// Peer (tarnwick_core::peer): the core's record of one remote device, shared by
// the peer tables (std::shared_ptr<Peer>). It holds the device's current public
// identity and the pair's packet key, both swapped whole by set_identity while
// the packet paths keep using the peer without a lock:
//   - the key is a SnapshotPtr: a reader keeps its snapshot for a whole batch even
//     if set_identity swaps the key meanwhile; a replaced key is wiped and freed
//     once the last snapshot of it goes (an unchanged key is not reallocated);
//   - the identity is an atomically swapped shared pointer; identity() copies it.
// The key is stored before the identity, so a reader may briefly see the new key
// with the old identity, never an older key than the identity.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "tarnwick_core/aead.hpp"
#include "tarnwick_core/config/network.hpp"
#include "tarnwick_core/error.hpp"
#include "tarnwick_core/replay_window.hpp"
#include "tarnwick_core/snapshot_ptr.hpp"
#include "tarnwick_identity/id.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_protocol/buff.hpp"

namespace tarnwick_core::p2p {
class Agent;  // the peer's connectivity agent, shared with the P2P manager
}

namespace tarnwick_core::peer {

using PacketKey = crypto::chacha20::Key;

// The pair's packet key: the raw X25519 shared secret of own identity and peer,
// or Identity(...) when the agreement fails or gives other than 32 bytes.
[[nodiscard]] std::expected<PacketKey, error::Error> derive_key(const tarnwick_identity::Identity& own,
                                                                const tarnwick_identity::PublicIdentity& peer);

class Peer {
public:
    Peer(tarnwick_identity::PublicIdentity identity, const PacketKey& key, std::shared_ptr<p2p::Agent> agent,
         tarnwick_identity::id::DeviceID id, config::network::DeviceType device_type);
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer();

    // Seals one frame in place under the current key; gives the nonce.
    [[nodiscard]] std::expected<crypto::chacha20::Nonce, error::Error> encrypt_buff(
        tarnwick_protocol::Buff& buff) const;

    // Opens a batch of buffers, each starting at a data body's nonce, with one key
    // snapshot. Buffers shorter than nonce + tag (28 bytes), failing to open, or
    // whose nonce the replay guard has seen (or finds too old) are removed (and
    // released); the rest keep their order and start at the plaintext.
    void decrypt_buffs(std::vector<tarnwick_protocol::Buff>& batch) const;

    // Derives the key for the peer's new public identity and swaps key, then
    // identity. On failure (Identity error) nothing changes.
    [[nodiscard]] std::expected<void, error::Error> set_identity(const tarnwick_identity::Identity& own,
                                                                 const tarnwick_identity::PublicIdentity& next);

    // A copy of the current public identity.
    tarnwick_identity::PublicIdentity identity() const;

    // A copy of the current key (for inspection).
    PacketKey key() const { return *current_key(); }
    // The current key as shared; the stored key is freed (and wiped) once it was
    // replaced and the last such pointer goes.
    std::shared_ptr<const PacketKey> current_key() const;

    const tarnwick_identity::id::DeviceID id;
    const config::network::DeviceType device_type;
    const std::shared_ptr<p2p::Agent> agent;

private:
    // A key that wipes itself when it goes.
    struct StoredKey {
        PacketKey bytes;
        explicit StoredKey(const PacketKey& k) : bytes(k) {}
        StoredKey(const StoredKey&) = delete;
        StoredKey& operator=(const StoredKey&) = delete;
        ~StoredKey();
    };

    SnapshotPtr<const StoredKey> key_;
    std::atomic<std::shared_ptr<const tarnwick_identity::PublicIdentity>> identity_;
    std::mutex keys_mutex_;  // writers only
    mutable ReplayGuard replay_;
};

}  // namespace tarnwick_core::peer
