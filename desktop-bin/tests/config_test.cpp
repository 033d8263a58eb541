// The start configuration's reader: accepted forms and the error texts with their places.
#include "tarnwick/config.hpp"

#include <gtest/gtest.h>

namespace tarnwick::config {
namespace {

using tarnwick_protocol::NetId;

// Feeds TOML text to StartConfig::parse and compares either the parsed server record or the
// error's message, line and key path with expected values. The two table tests give the row's
// label to their checks, so a failure names its case. The id helper builds expected network ids
// and dereferences the parse result unchecked, so it must get only valid literals. The other tests
// pin the full rendering of an error and the values of the default configuration. No state is
// shared, so the order of the tests does not matter.
NetId id(std::string_view text) {
    return *NetId::parse(text);
}

TEST(StartConfig, AcceptedForms) {
    struct Case {
        std::string_view label;
        std::string_view text;
        ServerConfig want;
    };
    // The upper-case id is compared with id("0a0b0c0d"), so letter case must not matter in
    // parsing. In the array form position decides the field: url, user_id, token, networks; a
    // fifth element is dropped.
    const Case cases[] = {
        {"section, no token, empty list", "[server]\nurl = \"https://a\"\nuser_id = 7\nnetworks = []\n",
         {"https://a", 7, std::nullopt, {}}},
        {"network_list alias, token, upper-case id",
         "[server]\nurl = \"https://a\"\nuser_id = 0\ntoken = \"k\"\nnetwork_list = [\"0A0B0C0D\"]\n",
         {"https://a", 0, "k", {id("0a0b0c0d")}}},
        {"inline table", "server = { url = \"https://a\", user_id = 1, networks = [] }\n",
         {"https://a", 1, std::nullopt, {}}},
        {"unknown keys ignored",
         "top = 1\n[server]\nurl = \"https://a\"\nextra = [1, true]\nuser_id = 2\nnetworks = [\"01020304\", "
         "\"05060708\"]\n[other]\nx = 1\n",
         {"https://a", 2, std::nullopt, {id("01020304"), id("05060708")}}},
        {"array form", "server = [\"https://a\", 3, \"k\", [\"01020304\"], \"ignored\"]\n",
         {"https://a", 3, "k", {id("01020304")}}},
    };
    for (const Case& c : cases) {
        auto got = StartConfig::parse(c.text);
        // Stops before the next line dereferences a failed result. The streamed error() is
        // evaluated only when the check fails.
        ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().to_string();
        EXPECT_EQ(got->server, c.want) << c.label;
    }
}

TEST(StartConfig, ErrorsNameTheProblemThePlaceAndTheKey) {
    struct Case {
        std::string_view label;
        std::string_view text;
        std::string_view message;
        std::size_t line;
        // The key as the file spells it, with list elements as "[0]"; empty when the problem is at
        // the root.
        std::string_view key_path;
    };
    const Case cases[] = {
        {"empty file", "", "missing field `server`", 1, ""},
        {"no url", "[server]\nuser_id = 1\nnetworks = []\n", "missing field `url`", 1, "server"},
        {"no user_id", "[server]\nurl = \"u\"\nnetworks = []\n", "missing field `user_id`", 1, "server"},
        {"no networks", "[server]\nurl = \"u\"\nuser_id = 1\n", "missing field `networks`", 1, "server"},
        {"both list keys", "[server]\nurl = \"u\"\nuser_id = 1\nnetworks = []\nnetwork_list = []\n",
         "duplicate field `networks`", 5, "server.network_list"},
        {"negative user", "[server]\nurl = \"u\"\nuser_id = -1\nnetworks = []\n",
         "invalid value: integer `-1`, expected u64", 3, "server.user_id"},
        {"user as string", "[server]\nurl = \"u\"\nuser_id = \"5\"\nnetworks = []\n",
         "invalid type: string \"5\", expected u64", 3, "server.user_id"},
        {"url not a string", "[server]\nurl = 5\nuser_id = 1\nnetworks = []\n",
         "invalid type: integer `5`, expected a string", 2, "server.url"},
        {"7-digit id", "[server]\nurl = \"u\"\nuser_id = 1\nnetworks = [\"0a0b0c0\"]\n", "Odd number of digits", 4,
         "server.networks[0]"},
        {"9-digit id", "[server]\nurl = \"u\"\nuser_id = 1\nnetworks = [\n  \"0a0b0c0d0\",\n]\n",
         "Odd number of digits", 5, "server.networks[0]"},
        {"server a string", "server = \"x\"\n", "invalid type: string \"x\", expected struct ServerConfig", 1,
         "server"},
        {"server a date", "server = 2026-01-01\n", "missing field `url`", 1, "server"},
        {"short array", "server = [\"u\", 1]\n", "invalid length 2, expected struct ServerConfig with 4 elements", 1,
         "server"},
        {"url twice after a bad value comes first in file order",
         "[server]\nuser_id = \"x\"\nurl = \"u\"\nnetworks = []\n", "invalid type: string \"x\", expected u64", 2,
         "server.user_id"},
    };
    for (const Case& c : cases) {
        auto got = StartConfig::parse(c.text);
        ASSERT_FALSE(got.has_value()) << c.label;
        EXPECT_EQ(got.error().message, c.message) << c.label;
        EXPECT_EQ(got.error().line, c.line) << c.label;
        EXPECT_EQ(got.error().key_path, c.key_path) << c.label;
    }
    // A syntax error (a key given twice) has a place as well.
    auto dup = StartConfig::parse("[server]\nurl = \"a\"\nurl = \"b\"\n");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().line, 3u);
}

TEST(StartConfig, ErrorTextShowsTheLineWithAMarkerButNeverTheToken) {
    auto e = StartConfig::parse("[server]\nurl = \"u\"\nuser_id = -1\nnetworks = []\n");
    ASSERT_FALSE(e.has_value());
    // "user_id = " is ten characters long, so the value starts at column 11 and the marker stands
    // under its minus sign.
    EXPECT_EQ(e.error().to_string(),
              "TOML parse error at line 3, column 11\n"
              "  |\n"
              "3 | user_id = -1\n"
              "  |           ^\n"
              "invalid value: integer `-1`, expected u64\n"
              "in `server.user_id`");

    // Three ways a token could leak: quoted as a value of the wrong type, shown as the source line
    // of an unterminated string, and shown because the bad id "zz" shares its line. All three
    // contain the same digits, so one search covers them.
    const std::string_view secret_inputs[] = {
        "[server]\nurl = \"u\"\nuser_id = 1\ntoken = 123456789\nnetworks = []\n",
        "[server]\nurl = \"u\"\nuser_id = 1\ntoken = \"s3cr3t-123456789\n",
        "server = [\"u\", 1, \"s3cr3t-123456789\", [\"zz\"]]\n",
    };
    for (std::string_view text : secret_inputs) {
        auto bad = StartConfig::parse(text);
        ASSERT_FALSE(bad.has_value()) << text;
        EXPECT_EQ(bad.error().to_string().find("123456789"), std::string::npos) << bad.error().to_string();
    }
}

TEST(StartConfig, DefaultHasTheBuiltInUrlAndNothingElse) {
    const StartConfig d = StartConfig::default_config();
    // Compared with the function and not with a literal, so this check holds for whatever URL the
    // build sets.
    EXPECT_EQ(d.server.url, default_server_url());
    EXPECT_EQ(d.server.user_id, 0u);
    EXPECT_FALSE(d.server.token.has_value());
    EXPECT_TRUE(d.server.networks.empty());
}

// The .invalid top-level domain is reserved and does not resolve in public DNS, so a test that
// falls back to the default URL cannot reach a live server by name.
TEST(StartConfig, DefaultUrlNeverResolves) {
    // Test builds keep the build setting's default: a name under ".invalid".
    EXPECT_NE(std::string(default_server_url()).find(".invalid"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::config
