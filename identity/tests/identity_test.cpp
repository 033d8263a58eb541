/*
 * Tests how device identities are made, compared, used and moved. Many cases start from a freshly
 * generated identity, take its public half and check the two against each other: the id against
 * the signing key, signatures against the verifier, a shared secret against the peer's. Since
 * those keys are random, the expectations are relations between values; the fixed answers are the
 * address of a known byte sequence and the error texts. The ownership case follows one identity
 * through move, clone and share.
 */
#include <gtest/gtest.h>

#include "openssl_base64.hpp"

#include <sstream>

#include <openssl/evp.h>

#include "tarnwick_identity/hex.hpp"
#include "tarnwick_identity/identity.hpp"

using namespace tarnwick_identity;
using tarnwick_identity::error::Error;

namespace {

// Gives 0, 1, 2 and so on; the cast would wrap at 256, and the callers here ask for at most 40.
std::vector<std::uint8_t> bytes_0_to(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i);
    return v;
}

// Uses EXPECT because a gtest ASSERT returns without a value and so cannot stand in a function
// that returns one.
Identity fresh() {
    auto id = Identity::generate();
    EXPECT_TRUE(id) << id.error().to_string();
    return std::move(*id);
}

}  // namespace

TEST(ComputeAddress, KnownAnswerFor32RoundsOfBlake2b512) {
    // Computed independently: `openssl dgst -blake2b512 -binary` chained 32 times
    // over the bytes 0x00..0x1f, first 5 bytes of the last digest.
    auto id = compute_address(bytes_0_to(32));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->to_string(), "f8b51cac7f");
    // 31 rounds would give a1ca332223, a single round 5c52920a72.
}

TEST(Identity, GeneratedIdComesFromTheSigningKey) {
    Identity a = fresh();
    auto pub = a.public_identity();
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->id(), a.id());
    EXPECT_EQ(pub->sign_raw().size(), 32u);
    EXPECT_EQ(pub->derive_raw().size(), 32u);
    // Hashing the signing key alone gives the id, so the derive key has no part in it.
    EXPECT_EQ(compute_address(pub->sign_raw()).value(), a.id());

    auto rebuilt = PublicIdentity::create(pub->sign_raw(), pub->derive_raw());
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->id(), a.id());

    // The same raw keys make the same identity; the stored id is taken as given.
    DeviceID other{{9, 9, 9, 9, 9}};
    auto same = Identity::from_raw(other, a.sign_raw(), a.derive_raw());
    ASSERT_TRUE(same);
    EXPECT_EQ(same->id(), other);
    // Ed25519 signatures are deterministic, so equal signatures over the same bytes show that the
    // rebuilt identity signs with the same key, though its id differs.
    EXPECT_EQ(same->sign(bytes_0_to(3)).value(), a.sign(bytes_0_to(3)).value());
}

TEST(Identity, SignaturesVerifyOnlyForTheSignedBytesAndTheSigner) {
    Identity a = fresh();
    Identity b = fresh();
    auto pa = a.public_identity().value();
    auto pb = b.public_identity().value();
    const auto message = bytes_0_to(40);

    auto sig = a.sign(message);
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), 64u);
    EXPECT_EQ(a.sign(message).value(), *sig) << "Ed25519 is deterministic";
    EXPECT_TRUE(pa.verify(message, *sig));

    auto changed = message;
    changed[17] ^= 0x01;
    EXPECT_FALSE(pa.verify(changed, *sig));
    // 63 and 65 bytes lie on either side of the required 64; a wrong length must come back as a
    // failed check, not as a prefix match.
    EXPECT_FALSE(pa.verify(message, std::span(*sig).first(63)));
    auto longer = *sig;
    longer.push_back(0);
    EXPECT_FALSE(pa.verify(message, longer));
    EXPECT_FALSE(pb.verify(message, *sig));

    // Span, vector and buffer forms sign the same bytes the same way.
    struct FakeBuffer {
        // Has no data() or size(), so sign must reach the content through bytes().
        std::vector<std::uint8_t> v;
        std::span<const std::uint8_t> bytes() const { return v; }
    };
    EXPECT_EQ(a.sign(std::span<const std::uint8_t>(message)).value(), *sig);
    EXPECT_EQ(a.sign(FakeBuffer{message}).value(), *sig);
    EXPECT_TRUE(pa.verify({}, a.sign(std::span<const std::uint8_t>{}).value()));
}

TEST(Identity, KeyAgreementIsSymmetric) {
    Identity a = fresh();
    Identity b = fresh();
    auto ab = a.derive(b.public_identity().value());
    auto ba = b.derive(a.public_identity().value());
    ASSERT_TRUE(ab);
    ASSERT_TRUE(ba);
    EXPECT_EQ(ab->size(), 32u);
    EXPECT_EQ(*ab, *ba);
    // Agreeing with its own public key must give a different secret, which rules out a derive that
    // ignores the peer.
    EXPECT_NE(*ab, a.derive(a.public_identity().value()).value());
}

TEST(PublicIdentity, RefusesKeysOfTheWrongLength) {
    auto pub = fresh().public_identity().value();
    std::vector<std::uint8_t> sign(pub.sign_raw().begin(), pub.sign_raw().end());
    std::vector<std::uint8_t> derive(pub.derive_raw().begin(), pub.derive_raw().end());

    auto short_sign = PublicIdentity::create(std::span(sign).first(31), derive);
    ASSERT_FALSE(short_sign);
    EXPECT_EQ(short_sign.error().kind(), Error::Kind::Openssl);
    EXPECT_TRUE(short_sign.error().to_string().starts_with("openssl: "));

    derive.push_back(0);
    auto long_derive = PublicIdentity::create(sign, derive);
    ASSERT_FALSE(long_derive);
    EXPECT_EQ(long_derive.error().kind(), Error::Kind::Openssl);
}

TEST(PublicIdentity, CopiesShareKeysAndDebugShowsPublicBytes) {
    auto pub = fresh().public_identity().value();
    PublicIdentity copy = pub;
    auto sig_ok = copy.id() == pub.id();
    EXPECT_TRUE(sig_ok);
    const std::string debug = fmt::format("{}", copy);
    // fmt prints std::uint8_t as a decimal number, so bytes 0x0a and 0xff would appear as "10,
    // 255".
    std::string first_bytes = fmt::format("sign: [{}, {}", pub.sign_raw()[0], pub.sign_raw()[1]);
    EXPECT_TRUE(debug.starts_with("PublicIdentity { id: " + pub.id().debug() + ", sign: [")) << debug;
    EXPECT_NE(debug.find(first_bytes), std::string::npos) << debug;
    EXPECT_NE(debug.find(", derive: ["), std::string::npos) << debug;
}

TEST(Identity, DebugFmtAndStreamShowOnlyTheId) {
    Identity a = fresh();
    const std::string expected = "Identity { id: " + a.id().debug() + " }";
    std::ostringstream os;
    os << a;
    for (const std::string& out : {a.debug(), fmt::format("{}", a), os.str()}) {
        EXPECT_EQ(out, expected);
        // Looks for each raw key in three spellings: hex, base64 and a decimal list, of which the
        // first three numbers are enough to give it away.
        for (auto raw : {a.sign_raw(), a.derive_raw()}) {
            EXPECT_EQ(out.find(hex::encode(raw)), std::string::npos);
            EXPECT_EQ(out.find(openssl_base64(raw)), std::string::npos);
            EXPECT_EQ(out.find(fmt::format("{}, {}, {}", raw[0], raw[1], raw[2])), std::string::npos);
        }
    }
}

TEST(IdentityError, DisplayTextsAndSources) {
    EXPECT_EQ(Error::name(Error::Kind::InvalidLength), "InvalidLength");
    EXPECT_EQ(fmt::format("{}", Error::IO("disk")), "I/O: disk");
    EXPECT_EQ(Error::InvalidLength().to_string(), "invalid id length");
    EXPECT_EQ(Error::InvalidIdentity().to_string(), "invalid identity");
    EXPECT_EQ(Error::Json("missing field `id`").to_string(), "invalid identity json: missing field `id`");
    EXPECT_EQ(Error::Openssl("bad key").to_string(), "openssl: bad key");
    EXPECT_EQ(Error::NoIdentity().to_string(), "no identity found");
    EXPECT_EQ(fmt::format("{}", Error::IO("denied")), "I/O: denied");
    // The source is the bare text without the "I/O: " prefix; NoIdentity is made without a text
    // and has none.
    EXPECT_EQ(Error::IO("denied").source(), "denied");
    EXPECT_FALSE(Error::NoIdentity().source());
}

TEST(IdentityOwnership, MovesWipeTheSourceAndShareOrCloneOnlyOnRequest) {
    static_assert(std::is_nothrow_move_constructible_v<tarnwick_identity::Identity>);
    auto made = tarnwick_identity::Identity::generate();
    ASSERT_TRUE(made);
    // Copied before the move, because the move zeroes the source's bytes and there would be
    // nothing left to compare with.
    std::array<std::uint8_t, 32> sign{};
    std::ranges::copy(made->sign_raw(), sign.begin());
    const std::array<std::uint8_t, 32> zero{};
    const auto id = made->id();

    tarnwick_identity::Identity moved = std::move(*made);
    EXPECT_TRUE(std::ranges::equal(moved.sign_raw(), sign));
    // Reading made after the move is intended: a moved-from identity has a defined state, with
    // zeroed keys and a sign that returns an error.
    EXPECT_TRUE(std::ranges::equal(made->sign_raw(), zero)) << "the moved-from identity keeps no key bytes";
    EXPECT_TRUE(std::ranges::equal(made->derive_raw(), zero));
    EXPECT_FALSE(made->sign(std::vector<std::uint8_t>{1}).has_value()) << "and no key object";

    // clone leaves moved usable, as the signatures below show, while share consumes its source and
    // zeroes the keys there.
    const tarnwick_identity::Identity second = moved.clone();
    EXPECT_EQ(second.id(), id);
    const std::vector<std::uint8_t> msg{1, 2, 3};
    EXPECT_EQ(second.sign(msg).value(), moved.sign(msg).value());

    std::shared_ptr<const tarnwick_identity::Identity> shared = std::move(moved).share();
    EXPECT_EQ(shared->id(), id);
    EXPECT_TRUE(std::ranges::equal(moved.sign_raw(), zero));
    EXPECT_EQ(shared->sign(msg).value(), second.sign(msg).value());
}
