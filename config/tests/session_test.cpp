// Session token claims: strict base64url, strict JSON, both forms.

#include <gtest/gtest.h>

#include "tarnwick_config/session.hpp"
#include "tarnwick_testing/base64url.hpp"

namespace {

using tarnwick_config::auth::session::decode_base64url;
using tarnwick_config::auth::session::SessionAuth;
using tarnwick_testing::base64url;

std::string token(std::string_view payload_json) {
    return "eyJhbGciOiJIUzI1NiJ9." + base64url(payload_json) + ".c2lnbmF0dXJl";
}

constexpr const char* kClaims = R"({"session_id":"s-1","sub":"user","tenant_id":7,"tenant_user_id":42})";

TEST(SessionAuth, Table) {
    struct Case {
        const char* name;
        std::string token;
        std::optional<std::string> storage_path;  // nullopt: refused
    };
    const Case cases[] = {
        {"three segments", token(kClaims), "42"},
        {"two segments", "header." + base64url(kClaims), "42"},
        {"no dot", base64url(kClaims), std::nullopt},
        {"padded payload", "h." + base64url(kClaims) + "=", std::nullopt},
        {"standard alphabet character", "h." + base64url(kClaims) + "+", std::nullopt},
        {"extra and past time claims ignored",
         token(R"({"exp":1,"iat":"x","session_id":"s","sub":"u","tenant_id":1,"tenant_user_id":0,"x":[{}]})"), "0"},
        {"largest id", token(R"({"session_id":"s","sub":"u","tenant_id":0,"tenant_user_id":18446744073709551615})"),
         "18446744073709551615"},
        {"id beyond 64 bits",
         token(R"({"session_id":"s","sub":"u","tenant_id":0,"tenant_user_id":18446744073709551616})"), std::nullopt},
        {"negative tenant_id", token(R"({"session_id":"s","sub":"u","tenant_id":-1,"tenant_user_id":1})"),
         std::nullopt},
        {"fraction", token(R"({"session_id":"s","sub":"u","tenant_id":1,"tenant_user_id":1.0})"), std::nullopt},
        {"exponent", token(R"({"session_id":"s","sub":"u","tenant_id":1,"tenant_user_id":1e2})"), std::nullopt},
        {"id as a string", token(R"({"session_id":"s","sub":"u","tenant_id":1,"tenant_user_id":"1"})"), std::nullopt},
        {"sub twice", token(R"({"session_id":"s","sub":"u","sub":"v","tenant_id":1,"tenant_user_id":1})"),
         std::nullopt},
        {"session_id missing", token(R"({"sub":"u","tenant_id":1,"tenant_user_id":1})"), std::nullopt},
        {"escaped key", token(R"({"session_\u0069d":"s","sub":"u","tenant_id":1,"tenant_user_id":3})"), "3"},
        {"array form", token(R"(["s","u",1,5])"), "5"},
        {"array of three", token(R"(["s","u",1])"), std::nullopt},
        {"array of five", token(R"(["s","u",1,5,6])"), std::nullopt},
        {"array wrong order", token(R"([1,"u","s",5])"), std::nullopt},
        {"white space around", token(" \n" + std::string(kClaims) + "\t "), "42"},
        {"trailing data", token(std::string(kClaims) + "{}"), std::nullopt},
        {"top-level string", token(R"("x")"), std::nullopt},
        {"not JSON", token("not json"), std::nullopt},
        {"null claim", token(R"({"session_id":null,"sub":"u","tenant_id":1,"tenant_user_id":1})"), std::nullopt},
        {"object as claim", token(R"({"session_id":{},"sub":"u","tenant_id":1,"tenant_user_id":1})"), std::nullopt},
        {"empty payload", "h..s", std::nullopt},
    };
    for (const auto& c : cases) {
        auto session = SessionAuth::create(c.token);
        if (!c.storage_path) {
            ASSERT_FALSE(session) << c.name;
            EXPECT_EQ(session.error().kind(), tarnwick_config::Error::Kind::InvalidCredential) << c.name;
            EXPECT_EQ(session.error().to_string(), "invalid credential");
            continue;
        }
        ASSERT_TRUE(session) << c.name;
        EXPECT_EQ(session->generate_storage_path(), *c.storage_path) << c.name;
        EXPECT_EQ(session->token(), c.token) << c.name;
    }
}

TEST(SessionAuth, ReadsEveryClaim) {
    auto session = SessionAuth::create(token(kClaims));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->claims().session_id, "s-1");
    EXPECT_EQ(session->claims().sub, "user");
    EXPECT_EQ(session->claims().tenant_id, 7u);
    EXPECT_EQ(session->claims().tenant_user_id, 42u);
}

TEST(Base64Url, Strict) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"", ""},
        {"-_8", std::string("\xfb\xff", 2)},
        {"Zg", "f"},
        {"Zh", std::nullopt},  // unused bits not zero
        {"Zg==", std::nullopt},
        {"Z", std::nullopt},  // a lone last character
        {"Zm9v", "foo"},
        {"Zm 9v", std::nullopt},
        {"Zm9+", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_base64url(c.text), c.bytes) << c.text;
}

}  // namespace
