// The error's texts, sources and debug forms; the metadata rule and the
// interceptor; the client metadata and the expiry arithmetic.

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <limits>

#include "auth_api.hpp"
#include "tarnwick_config/auth.hpp"
#include "tarnwick_config/consts.hpp"
#include "tarnwick_config/error.hpp"
#include "tarnwick_config/utils.hpp"
#include "tarnwick_identity/error.hpp"

namespace {

using tarnwick_config::Error;
using tarnwick_config::error::RpcStatus;

// The display text never includes the cause, which is reached through source() and debug(). A
// status of 14 with "connection refused" displays as "rpc call failed", and only the other two
// forms name Unavailable and the message.
TEST(Error, DisplaySourceAndDebug) {
    struct Case {
        Error error;
        const char* display;
        // nullopt stands for an error without a cause, which differs from a cause with empty text.
        std::optional<std::string> source;
        const char* debug;
    };
    // The path and device type cases include negative numbers, since the value must be printed as
    // signed: -1 has to stay "-1".
    const Case cases[] = {
        {Error::InvalidCredential(), "invalid credential", std::nullopt, "InvalidCredential"},
        {Error::Rpc(RpcStatus{14, "connection refused", {}}), "rpc call failed",
         R"(Status { code: Unavailable, message: "connection refused" })",
         R"(Rpc(Status { code: Unavailable, message: "connection refused" }))"},
        {Error::Transport("the URL has no host"), "transport error", "the URL has no host",
         R"(Transport("the URL has no host"))"},
        {Error::InvalidID(), "invalid id", std::nullopt, "InvalidID"},
        {Error::InvalidPathType(7), "invalid path type: 7", std::nullopt, "InvalidPathType(7)"},
        {Error::InvalidPathType(-1), "invalid path type: -1", std::nullopt, "InvalidPathType(-1)"},
        {Error::InvalidDeviceType(-5), "invalid device type: -5", std::nullopt, "InvalidDeviceType(-5)"},
        {Error::Other("invalid uri"), "other error", "invalid uri", R"(Other("invalid uri"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.source(), c.source) << c.display;
        EXPECT_EQ(c.error.debug(), c.debug);
        // Formatting through fmt must give the same text as to_string().
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
    }
}

TEST(Error, CarriesItsCause) {
    Error rpc = Error::Rpc(RpcStatus{16, "no", "details"});
    ASSERT_NE(rpc.status(), nullptr);
    EXPECT_EQ(rpc.status()->code, 16);
    EXPECT_EQ(rpc.to_string(), "rpc call failed");

    // An identity failure travels as Other and can be taken back out.
    Error other = Error::Other(tarnwick_identity::error::Error::InvalidIdentity());
    EXPECT_EQ(other.to_string(), "other error");
    EXPECT_EQ(other.source(), "invalid identity");
    ASSERT_NE(other.carried(), nullptr);
    // The pointer form of any_cast gives null when the stored type differs, so this proves that
    // the identity error kept its own type and was not flattened to text.
    EXPECT_NE(std::any_cast<tarnwick_identity::error::Error>(other.carried()), nullptr);
    EXPECT_EQ(Error::InvalidID().carried(), nullptr);
}

// The accepted bytes run from space to 0x7e, and the empty value passes. The cases sit on the
// edges: 0x7e is allowed while 0x7f is not, and the UTF-8 bytes of an accented letter are refused.
// The NUL case needs its explicit length of 4, because a plain C string would stop at "nul" and be
// accepted.
TEST(MetadataRule, PrintableAsciiOnly) {
    struct Case {
        std::string value;
        bool ok;
    };
    const Case cases[] = {
        {"", true},
        {"abc.DEF-123_~ !", true},
        {std::string(1, '\x7e'), true},
        {"tab\there", false},
        {"line\nfeed", false},
        {"del\x7f", false},
        {"caf\xc3\xa9", false},
        {std::string("nul\0", 4), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tarnwick_config::utils::metadata_value_ok(c.value), c.ok) << c.value;
}

// Intercepting replaces a token that is already there: two entries go in, two come out, and the
// stale value is gone. Other entries are not dropped.
TEST(AuthInterceptor, SetsTheTokenOnce) {
    tarnwick_config::utils::AuthInterceptor auth("device-token");
    tarnwick_config::utils::Metadata md{{"x-client-token", "stale"}, {"other", "1"}};
    ASSERT_TRUE(auth.intercept(md));
    int seen = 0;
    // The entries are walked and counted, so a second x-client-token beside the first would be
    // noticed.
    for (const auto& [k, v] : md) {
        if (k == "x-client-token") {
            ++seen;
            EXPECT_EQ(v, "device-token");
        }
    }
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(md.size(), 2u);

    // Construction accepts a token with a line feed; the refusal comes from intercept(), which
    // must leave the metadata empty instead of half filled.
    tarnwick_config::utils::AuthInterceptor bad("tok\nen");
    tarnwick_config::utils::Metadata none;
    auto refused = bad.intercept(none);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 16);  // Unauthenticated
    EXPECT_EQ(refused.error().message, "invalid credential");
    EXPECT_TRUE(none.empty());
}

TEST(ClientMetadata, Collect) {
    auto md = tarnwick_config::ClientMetadata::collect();
    EXPECT_EQ(md.os, "linux");
    // The version is a literal here, so this line has to change whenever the reported version
    // does.
    EXPECT_EQ(md.version, "0.5.0-dev");
    EXPECT_EQ(md.hostname, tarnwick_config::consts::hostname());
    EXPECT_FALSE(md.hostname.empty());
}

TEST(Credential, KeysAndNoSecretInDebug) {
    using tarnwick_config::Credential;
    EXPECT_EQ(Credential::UserToken("s3cret").metadata_key(), "x-user-token");
    EXPECT_EQ(Credential::ConfigKey("s3cret").metadata_key(), "x-config-key");
    // A device token has no metadata key in this mapping, which is expressed as an empty string.
    EXPECT_EQ(Credential::DeviceToken("s3cret").metadata_key(), "");
    // All three kinds carry the same secret text, so one search over each debug form is enough to
    // catch a leak.
    for (const auto& c :
         {Credential::UserToken("s3cret"), Credential::ConfigKey("s3cret"), Credential::DeviceToken("s3cret")})
        EXPECT_EQ(c.debug().find("s3cret"), std::string::npos);
}

TEST(Registration, ExpiryArithmetic) {
    using std::chrono::steady_clock;
    // The start time is passed in rather than read inside, which lets the results be compared
    // exactly: 3600 seconds give precisely one hour later.
    const auto now = steady_clock::now();
    EXPECT_EQ(tarnwick_config::auth::expiry_after(now, 0), now);
    EXPECT_EQ(tarnwick_config::auth::expiry_after(now, 3600), now + std::chrono::hours(1));
    // So many seconds do not fit in the clock's range, and adding them would overflow, so the
    // result is held at the latest time point.
    EXPECT_EQ(tarnwick_config::auth::expiry_after(now, std::numeric_limits<std::uint64_t>::max()),
              steady_clock::time_point::max());
}

}  // namespace
