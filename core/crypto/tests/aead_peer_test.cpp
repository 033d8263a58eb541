// Sealing and opening frames in place, nonce layout, peers and their key swaps,
// and the core's error texts.

#include <algorithm>
#include <array>
#include <memory>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tarnwick_core/aead.hpp"
#include "tarnwick_core/error.hpp"
#include "tarnwick_core/peer.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_protocol/buff.hpp"

namespace {

namespace aead = tarnwick_core::crypto::chacha20;
using tarnwick_core::error::Error;
using tarnwick_protocol::Buff;
using Bytes = std::vector<std::uint8_t>;

// Byte i is seed + i * 13 modulo 256, so a seed gives the same key on every run and two different
// seeds differ in every byte; key_of(1) starts 1, 14, 27.
aead::Key key_of(std::uint8_t seed) {
    aead::Key k;
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(seed + i * 13);
    return k;
}

// Byte i is i * 31 + 7 modulo 256 (7, 38, 69, ...) and depends on the index alone. A shorter frame
// is therefore a prefix of a longer one, so tests that must tell two frames apart give them
// different lengths.
Bytes frame_of(std::size_t n) {
    Bytes f(n);
    for (std::size_t i = 0; i < n; ++i)
        f[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return f;
}

Bytes bytes_of(const Buff& b) {
    return Bytes(b.bytes().begin(), b.bytes().end());
}

// Reads bytes 0..3 as big-endian: 0, 0, 1, 2 gives 0x0102. The upper bytes are widened to 32
// unsigned bits first, because shifting a promoted int by 24 could run into its sign bit.
std::uint32_t counter_of(const aead::Nonce& n) {
    return (std::uint32_t{n[0]} << 24) | (std::uint32_t{n[1]} << 16) | (std::uint32_t{n[2]} << 8) | n[3];
}

// Takes bytes 4..11 as they lie. The result is only compared for equality, so no byte order has to
// be chosen.
std::array<std::uint8_t, 8> random_of(const aead::Nonce& n) {
    std::array<std::uint8_t, 8> r;
    std::memcpy(r.data(), n.data() + 4, 8);
    return r;
}

// Reference seal through OpenSSL's one-shot EVP calls, independent of the code
// under test: tag first, then the ciphertext, with `label` as associated data.
Bytes reference_seal(const aead::Key& key, const aead::Nonce& nonce, std::string_view label, const Bytes& plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes ct(plain.size());
    std::uint8_t tag[16];
    int n = 0;
    // This cipher's default IV length is 12 bytes, which fits 4 counter bytes plus 8 random ones,
    // so no call to set the length is needed.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), 1);
    // A null output pointer makes EVP take the input as associated data; this has to come before
    // any plaintext goes in.
    EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(label.data()),
                                static_cast<int>(label.size())),
              1);
    if (!plain.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(ctx, ct.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
    }
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, ct.data() + n, &n), 1);
    // The tag exists only once the final call has run, so it is fetched after the ciphertext and
    // then put in front of it.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag), 1);
    EVP_CIPHER_CTX_free(ctx);
    Bytes out(tag, tag + 16);
    out.insert(out.end(), ct.begin(), ct.end());
    return out;
}

// Decryption rewrites its buffer, so each attempt works on a fresh copy and `sealed` can be tried
// again under another key. `plain` is written only on success; after a failure it keeps what it
// held.
bool opens(const aead::Key& key, const aead::Nonce& nonce, const Bytes& sealed, Bytes* plain = nullptr) {
    Buff b = Buff::copy_from_slice_with_headroom(sealed);
    auto r = aead::decrypt_in_place(key, nonce, b);
    if (r && plain)
        *plain = bytes_of(b);
    return r.has_value();
}

TEST(Aead, SealsInPlaceTagFirstAndOpensBack) {
    const aead::Key key = key_of(1);
    const Bytes plain = frame_of(60);
    Buff b = Buff::copy_from_slice_with_headroom(plain);
    // Kept from before sealing, so that the address checks below can tell whether the frame was
    // moved or copied elsewhere.
    const std::uint8_t* frame_start = b.data();

    auto nonce = aead::encrypt_in_place(key, b);
    ASSERT_TRUE(nonce.has_value()) << nonce.error().to_string();
    // 60 bytes of frame plus the 16-byte tag.
    EXPECT_EQ(b.len(), 76u);
    EXPECT_EQ(b.data(), frame_start - 16);  // the tag went into the headroom, nothing moved
    // The nonce is chosen inside encrypt_in_place, so the reference has to be computed with the
    // one it returned.
    EXPECT_EQ(bytes_of(b), reference_seal(key, *nonce, aead::kLabel, plain));

    // Opening undoes the layout as well as the encryption: the start moves forward over the tag,
    // back to frame_start, and the length goes from 76 to 60.
    ASSERT_TRUE(aead::decrypt_in_place(key, *nonce, b).has_value());
    EXPECT_EQ(b.len(), 60u);
    EXPECT_EQ(b.data(), frame_start);
    EXPECT_EQ(bytes_of(b), plain);
}

// Each thread's cipher context keeps the last key it was given; alternating keys
// on one thread must never seal or open under a stale one.
TEST(Aead, AlternatingKeysOnOneThreadUseTheRightKey) {
    const aead::Key a = key_of(10), b = key_of(20);
    const Bytes plain = frame_of(100);
    std::vector<std::pair<aead::Key, std::pair<aead::Nonce, Bytes>>> sealed;
    // The order covers each kind of step between two keys: a to a, a to b, b to a, and b to b. A
    // context that missed a key change would give bytes that differ from the reference.
    for (const aead::Key& k : {a, a, b, a, b, b}) {
        Buff buf = Buff::copy_from_slice_with_headroom(plain);
        auto nonce = aead::encrypt_in_place(k, buf);
        ASSERT_TRUE(nonce.has_value());
        EXPECT_EQ(bytes_of(buf), reference_seal(k, *nonce, aead::kLabel, plain));
        sealed.push_back({k, {*nonce, bytes_of(buf)}});
    }
    // The wrong key is tried first on purpose: the right key then has to work straight after this
    // thread used the other one.
    for (const auto& [k, frame] : sealed) {
        const aead::Key& other = k == a ? b : a;
        EXPECT_FALSE(opens(other, frame.first, frame.second));
        EXPECT_TRUE(opens(k, frame.first, frame.second));
    }
}

// With no ciphertext the sealed form is the tag alone, 0 + 16 bytes, and opening it must give
// length 0 rather than an error.
TEST(Aead, EmptyFrameSealsToItsTag) {
    const aead::Key key = key_of(2);
    Buff b = Buff::with_capacity_and_headroom(0);
    auto nonce = aead::encrypt_in_place(key, b);
    ASSERT_TRUE(nonce.has_value());
    EXPECT_EQ(b.len(), 16u);
    ASSERT_TRUE(aead::decrypt_in_place(key, *nonce, b).has_value());
    EXPECT_EQ(b.len(), 0u);
}

TEST(Aead, NoHeadroomForTheTagIsRefusedWithoutTouchingTheFrame) {
    const Bytes plain = frame_of(40);
    // This buffer has spare room behind the 40 bytes but none in front, and the tag can only go in
    // front.
    Buff b = Buff::with_capacity(64);
    ASSERT_TRUE(b.append(plain));
    auto r = aead::encrypt_in_place(key_of(3), b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Protocol);
    // The room has to be checked before encrypting: the cipher works in place, so a later refusal
    // would leave ciphertext in the caller's buffer.
    EXPECT_EQ(bytes_of(b), plain);
}

TEST(Aead, NoncesCountUpPerThreadWithAPerThreadRandomPart) {
    const aead::Key key = key_of(4);
    auto seal_nonce = [&] {
        Buff b = Buff::copy_from_slice_with_headroom(frame_of(20));
        return *aead::encrypt_in_place(key, b);
    };
    const aead::Nonce a = seal_nonce();
    const aead::Nonce b = seal_nonce();
    // Compared with the previous nonce and not with a fixed number, because other tests may
    // already have sealed on this thread.
    EXPECT_EQ(counter_of(b), counter_of(a) + 1);
    EXPECT_EQ(random_of(a), random_of(b));

    aead::Nonce other{};
    std::thread t([&] { other = seal_nonce(); });
    t.join();
    EXPECT_EQ(counter_of(other), 0u);  // a thread's run starts at 0
    // Every thread's run has a counter 0, so under one shared key only the random part keeps the
    // nonces of two threads apart.
    EXPECT_NE(random_of(other), random_of(a));
}

TEST(Aead, CounterWrapDrawsANewRandomPart) {
    const aead::Key key = key_of(5);
    // The counter belongs to the thread, so the test runs on one of its own; forcing it to the end
    // here leaves the main thread's numbering alone.
    std::thread t([&] {
        auto seal_nonce = [&] {
            Buff b = Buff::copy_from_slice_with_headroom(frame_of(20));
            return *aead::encrypt_in_place(key, b);
        };
        // Sets the counter that the next seal on this thread will use, so it must be called on the
        // thread that seals.
        aead::detail::set_thread_counter(0xFFFFFFFFu);
        const aead::Nonce last = seal_nonce();
        const aead::Nonce first = seal_nonce();
        EXPECT_EQ(counter_of(last), 0xFFFFFFFFu);
        EXPECT_EQ(counter_of(first), 0u);
        // Going back to 0 under the same random part would repeat nonces already used with this
        // key, hence the fresh draw.
        EXPECT_NE(random_of(last), random_of(first));
    });
    t.join();
}

TEST(Aead, AnyChangeToWhatIsAuthenticatedFailsToOpen) {
    const aead::Key key = key_of(6);
    const Bytes plain = frame_of(60);
    // A fixed nonce with a nonzero byte in each part, counter 9 and one random byte, makes the
    // sealed bytes the same on every run.
    aead::Nonce nonce{};
    nonce[3] = 9;
    nonce[7] = 0x55;
    const Bytes sealed = reference_seal(key, nonce, aead::kLabel, plain);
    Bytes opened;
    // This is also the control for the cases below: the unchanged input opens, so each failure
    // comes from the one thing that case alters.
    ASSERT_TRUE(opens(key, nonce, sealed, &opened));  // the reference seal is the wire format
    EXPECT_EQ(opened, plain);

    struct Case {
        const char* what;
        aead::Key key;
        aead::Nonce nonce;
        Bytes sealed;
    };
    // Takes its argument by value, so the original stays intact and every case differs from it in
    // a single bit.
    auto flip = [](auto v, std::size_t i) {
        v[i] ^= 0x01;
        return v;
    };
    // The indexes sit at the edges: nonce byte 3 is the counter's lowest byte, 11 the last random
    // one, 16 + 59 = 75 the last byte of the 76-byte frame, and 15 bytes is one short of a tag.
    const Case cases[] = {
        {"key", flip(key, 0), nonce, sealed},
        {"nonce counter", key, flip(nonce, 3), sealed},
        {"nonce random part", key, flip(nonce, 11), sealed},
        {"tag", key, nonce, flip(sealed, 0)},
        {"ciphertext", key, nonce, flip(sealed, 16 + 59)},
        {"label", key, nonce, reference_seal(key, nonce, "tarnwick-other", plain)},
        {"shorter than the tag", key, nonce, Bytes(sealed.begin(), sealed.begin() + 15)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(opens(c.key, c.nonce, c.sealed)) << c.what;
    }
}

// --- peers --------------------------------------------------------------------

using tarnwick_core::peer::Peer;
using tarnwick_identity::Identity;
using tarnwick_identity::PublicIdentity;

Identity new_identity() {
    auto id = Identity::generate();
    EXPECT_TRUE(id.has_value());
    return std::move(*id);
}

PublicIdentity public_of(const Identity& id) {
    return *id.public_identity();
}

// `own`'s record of the device `remote`.
std::shared_ptr<Peer> peer_for(const Identity& own, const PublicIdentity& remote) {
    // Uses the private half of `own` and the public half of `remote`, so the two devices reach the
    // same key from opposite sides without exchanging it.
    auto key = tarnwick_core::peer::derive_key(own, remote);
    EXPECT_TRUE(key.has_value());
    return std::make_shared<Peer>(remote, *key, nullptr, remote.id(),
                                  tarnwick_core::config::network::DeviceType::Normal);
}

// What the receive path hands to decrypt_buffs: a 2048-byte receive buffer whose
// start is at the data body's nonce.
Buff received(const Bytes& body) {
    // Only the body's bytes count towards the length, however large the buffer is. The largest
    // body in these tests is 12 + 16 + 1400 = 1428 bytes, well within it.
    Buff b = Buff::with_capacity(tarnwick_protocol::kRecvBuffSize);
    EXPECT_TRUE(b.append(body));
    return b;
}

// Seals `plain` through `sender` and gives nonce + sealed frame, as on the wire.
Bytes wire_body(const Peer& sender, const Bytes& plain) {
    Buff b = Buff::copy_from_slice_with_headroom(plain);
    // The nonce comes back separately and is not in the buffer, so it is joined on here. A 60-byte
    // frame gives 12 + 16 + 60 = 88 bytes.
    auto nonce = sender.encrypt_buff(b);
    EXPECT_TRUE(nonce.has_value());
    Bytes out(nonce->begin(), nonce->end());
    out.insert(out.end(), b.bytes().begin(), b.bytes().end());
    return out;
}

// decrypt_buffs edits the vector it is given: entries that do not open are removed and the rest
// hold plaintext, so the result's size counts the survivors. The peer remembers accepted nonces
// between calls, so a body that opened once will not open again.
std::vector<Bytes> open_batch(const Peer& receiver, const std::vector<Bytes>& bodies) {
    std::vector<Buff> batch;
    for (const auto& body : bodies)
        batch.push_back(received(body));
    receiver.decrypt_buffs(batch);
    std::vector<Bytes> out;
    for (const auto& b : batch)
        out.push_back(bytes_of(b));
    return out;
}

TEST(Peer, FramesOpenAcrossTwoIndependentIdentities) {
    const Identity a = new_identity();
    const Identity b = new_identity();
    const auto b_at_a = peer_for(a, public_of(b));
    const auto a_at_b = peer_for(b, public_of(a));
    // Key agreement is symmetric, and one key serves both directions, as the two exchanges below
    // show.
    EXPECT_EQ(b_at_a->key(), a_at_b->key());
    EXPECT_EQ(b_at_a->id, b.id());

    const Bytes ping = frame_of(60), pong = frame_of(1400);
    EXPECT_EQ(open_batch(*a_at_b, {wire_body(*b_at_a, ping)}), std::vector<Bytes>{ping});
    EXPECT_EQ(open_batch(*b_at_a, {wire_body(*a_at_b, pong)}), std::vector<Bytes>{pong});
}

TEST(Peer, BatchKeepsOnlyWhatOpensInArrivalOrder) {
    const Identity a = new_identity();
    const Identity b = new_identity();
    const auto b_at_a = peer_for(a, public_of(b));
    const auto a_at_b = peer_for(b, public_of(a));

    const Bytes first = frame_of(60), last = frame_of(61);
    const Bytes empty_seal = wire_body(*b_at_a, {});
    // 12 bytes of nonce and 16 of tag: the shortest body that can open.
    ASSERT_EQ(empty_seal.size(), 28u);
    Bytes bad_28 = empty_seal;
    // Byte 20 lies in the tag, which fills bytes 12..27, so the length stays valid and only
    // authentication can fail.
    bad_28[20] ^= 1;
    Bytes tampered = wire_body(*b_at_a, frame_of(70));
    tampered.back() ^= 1;

    // The junk lengths sit just around the limits: 0, 11 (one short of a nonce), 12 (a nonce
    // alone) and 27 (one short of nonce plus tag). Good bodies stand between them, so removal must
    // close gaps without reordering.
    const std::vector<Bytes> bodies = {
        Bytes{}, Bytes(11, 1), wire_body(*b_at_a, first), Bytes(12, 2), Bytes(27, 3), empty_seal,
        bad_28,  tampered,     wire_body(*b_at_a, last),
    };
    // The empty frame stays as a zero-length entry: a frame that opened to nothing is not the same
    // as one that was dropped.
    EXPECT_EQ(open_batch(*a_at_b, bodies), (std::vector<Bytes>{first, Bytes{}, last}));
    EXPECT_TRUE(open_batch(*a_at_b, {}).empty());
}

TEST(Peer, SetIdentitySwapsToTheNewKey) {
    const Identity a = new_identity();
    const Identity b_old = new_identity();
    const Identity b_new = new_identity();
    const auto b_at_a = peer_for(a, public_of(b_old));
    const auto a_at_b_old = peer_for(b_old, public_of(a));
    const auto a_at_b_new = peer_for(b_new, public_of(a));

    const Bytes frame = frame_of(100);
    const Bytes sealed_old = wire_body(*a_at_b_old, frame);
    // Shows that the old key works before the swap, so the later checks measure the swap itself.
    ASSERT_EQ(open_batch(*b_at_a, {sealed_old}).size(), 1u);

    ASSERT_TRUE(b_at_a->set_identity(a, public_of(b_new)).has_value());
    EXPECT_EQ(b_at_a->identity().id(), b_new.id());
    EXPECT_EQ(open_batch(*b_at_a, {wire_body(*a_at_b_new, frame)}), std::vector<Bytes>{frame});
    EXPECT_TRUE(open_batch(*b_at_a, {sealed_old}).empty());
    // The swap has to reach sealing as well as opening, so a frame is also sent the other way.
    EXPECT_EQ(open_batch(*a_at_b_new, {wire_body(*b_at_a, frame)}), std::vector<Bytes>{frame});
}

TEST(Peer, UnusableNewKeyKeepsTheOldKeyAndIdentity) {
    const Identity a = new_identity();
    const Identity b = new_identity();
    const auto b_at_a = peer_for(a, public_of(b));
    const auto a_at_b = peer_for(b, public_of(a));
    // A copy of the key, so a change made inside the peer would show in the comparison further
    // down.
    const auto key_before = b_at_a->key();

    // An all-zero X25519 public key is accepted as a key but gives no usable secret.
    const auto b_pub = public_of(b);
    // Only the key agreement half is replaced; the signing key is still b's. Creation succeeds, so
    // the failure comes later, when set_identity derives the shared key.
    auto unusable = PublicIdentity::create(b_pub.sign_raw(), Bytes(32, 0));
    ASSERT_TRUE(unusable.has_value());

    // The new key must be derived before anything is replaced, or a failure here would leave the
    // peer with an identity that does not match its key.
    auto r = b_at_a->set_identity(a, *unusable);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Identity);
    // The core error wraps the identity error whole, so the inner kind can still be read through
    // the accessor.
    ASSERT_NE(r.error().identity_error(), nullptr);
    EXPECT_EQ(r.error().identity_error()->kind(), tarnwick_identity::error::Error::Kind::Openssl);
    EXPECT_EQ(b_at_a->key(), key_before);
    EXPECT_EQ(b_at_a->identity().derive_raw().size(), 32u);
    // The refused identity differs from the old one in this key alone, so this is the comparison
    // that tells which of the two the peer holds.
    EXPECT_TRUE(std::ranges::equal(b_at_a->identity().derive_raw(), b_pub.derive_raw()));
    const Bytes frame = frame_of(42);
    EXPECT_EQ(open_batch(*b_at_a, {wire_body(*a_at_b, frame)}), std::vector<Bytes>{frame});
}

// A captured datagram delivered again, in the same batch or a later one, is
// dropped after it authenticated; only its first copy gets through.
TEST(Peer, ReplayedDatagramsAreDropped) {
    const Identity a = new_identity();
    const Identity b = new_identity();
    const auto b_at_a = peer_for(a, public_of(b));
    const auto a_at_b = peer_for(b, public_of(a));

    const Bytes frame = frame_of(80), other = frame_of(81);
    const Bytes sealed = wire_body(*b_at_a, frame);
    EXPECT_EQ(open_batch(*a_at_b, {sealed, sealed}), std::vector<Bytes>{frame});
    // The record of seen nonces outlives a batch, and dropping the replay does not take the new
    // frame behind it along.
    EXPECT_EQ(open_batch(*a_at_b, {sealed, wire_body(*b_at_a, other)}), std::vector<Bytes>{other});
}

// A key replaced by set_identity is freed once no reader holds it, instead of
// staying with the peer until the peer goes.
TEST(Peer, ReplacedKeyIsReleased) {
    const Identity a = new_identity();
    const Identity b_old = new_identity();
    const Identity b_new = new_identity();
    const auto b_at_a = peer_for(a, public_of(b_old));

    // A weak pointer watches the key without keeping it alive; the temporary from current_key() is
    // gone after this statement.
    std::weak_ptr<const aead::Key> old_key = b_at_a->current_key();
    auto held = b_at_a->current_key();  // a reader still holding the old key
    ASSERT_TRUE(b_at_a->set_identity(a, public_of(b_new)).has_value());
    (void)b_at_a->key();  // this thread's next read lets go of its cached copy
    // At this point `held` alone keeps the old key alive.
    EXPECT_FALSE(old_key.expired());
    held.reset();
    EXPECT_TRUE(old_key.expired());
}

TEST(CoreError, DisplayTexts) {
    using tarnwick_identity::id::DeviceID;
    using tarnwick_protocol::NetId;
    namespace id_error = tarnwick_identity::error;
    // One row per variant. Nothing forces the list to be complete, so a new variant needs a row
    // here. `source` is empty where the variant has no inner text, even if it carries an id.
    struct Case {
        Error error;
        std::string display;
        std::optional<std::string> source;
        std::string debug;
    };
    // The message text depends on the platform, so the expected strings are built from it and not
    // spelled out.
    const auto io = std::make_error_code(std::errc::address_in_use);
    const Case cases[] = {
        {Error::Openssl("stack"), "openssl: stack", "stack", "Openssl(\"stack\")"},
        {Error::IOError(io), "io: " + io.message(), io.message(), "IOError(\"" + io.message() + "\")"},
        {Error::PeerExists(), "peer exist", std::nullopt, "PeerExists"},
        {Error::PeerConflict(), "peer conflict", std::nullopt, "PeerConflict"},
        {Error::PeerNotFound(), "peer not found", std::nullopt, "PeerNotFound"},
        {Error::NetworkExists(), "network exist", std::nullopt, "NetworkExists"},
        {Error::NoSuchNetwork(NetId{{0x0a, 0x0b, 0x0c, 0x0d}}), "no such network 0a0b0c0d", std::nullopt,
         "NoSuchNetwork(NetId(\"0a0b0c0d\"))"},
        {Error::NoUsableOrb(), "no usable orb", std::nullopt, "NoUsableOrb"},
        {Error::Locked(), "resource locked", std::nullopt, "Locked"},
        {Error::Protocol(tarnwick_protocol::error::Error::UnknownKind), "protocol: Unknown frame kind",
         "Unknown frame kind", "Protocol(UnknownKind)"},
        // The identity error's own text, once: no second "openssl: " in front.
        {Error::Identity(id_error::Error::Openssl("bad key")), "openssl: bad key", "openssl: bad key",
         "Identity(Openssl(\"bad key\"))"},
        {Error::Orb({std::any(5), "relay timed out"}), "orb", "relay timed out", "Orb(\"relay timed out\")"},
        {Error::P2P({std::any(6), "agent gone"}), "p2p", "agent gone", "P2P(\"agent gone\")"},
        {Error::InvalidEthernetFrame(), "invalid ethernet frame", std::nullopt, "InvalidEthernetFrame"},
        {Error::InvalidCandidateType(), "invalid candidate type", std::nullopt, "InvalidCandidateType"},
        {Error::InvalidSocketAddress("invalid socket address syntax"), "invalid address: invalid socket address syntax",
         "invalid socket address syntax", "InvalidSocketAddress(\"invalid socket address syntax\")"},
        {Error::PeerUnreachable(DeviceID{{1, 2, 3, 4, 5}}), "peer 0102030405 unreachable", std::nullopt,
         "PeerUnreachable(DeviceID(\"0102030405\"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.display);
        // The formatter goes through to_string(), so both ways of printing must agree.
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(c.error.source(), c.source) << c.display;
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

}  // namespace
