/*
 * Pins down how NetId and DeviceID are read and printed: from raw bytes, hex text, JSON and TOML.
 * The error texts are compared word for word or as fragments, so changing the wording of the
 * parser breaks these tests. The two id types differ in length, 4 and 5 bytes, and many cases run
 * the same text through both to show that they share their rules.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <unordered_set>

#include "tarnwick_identity/id.hpp"
#include "tarnwick_protocol/net_id.hpp"
#include "tarnwick_protocol/net_id_toml.hpp"

using tarnwick_identity::id::DeviceID;
using tarnwick_protocol::NetId;

// Too short and too long are both refused; the input is never cut or padded. Six bytes are one
// more than a DeviceID holds, five one more than a NetId.
TEST(Ids, TryFromAcceptsOnlyTheExactLength) {
    const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5, 6};
    std::span<const std::uint8_t> s(bytes);
    EXPECT_FALSE(NetId::try_from(s.first(3)));
    EXPECT_FALSE(NetId::try_from(s.first(5)));
    ASSERT_TRUE(NetId::try_from(s.first(4)));
    EXPECT_EQ(NetId::try_from(s.first(4))->to_string(), "01020304");

    EXPECT_EQ(DeviceID::try_from(s.first(4)).error().to_string(), "invalid id length");
    EXPECT_FALSE(DeviceID::try_from(s.first(6)));
    ASSERT_TRUE(DeviceID::try_from(s.first(5)));
    EXPECT_EQ(DeviceID::try_from(s.first(5))->to_string(), "0102030405");
}

TEST(Ids, ParseErrorsCarryTheirTexts) {
    struct Case {
        std::string text;
        std::string error;
    };
    // For ASCII digits an odd count is reported ahead of a wrong length: seven digits give the odd
    // error although eight are needed, while ten are even and give the length error. The empty
    // text counts as even.
    for (const auto& c : std::vector<Case>{{"0a0b0c0", "Odd number of digits"},
                                           {"0a0b0c0d0e", "Invalid string length"},
                                           {"", "Invalid string length"},
                                           {"0a0g0c0d", "Invalid character 'g' at position 3"},
                                           {"0a0b0c0 ", "Invalid character ' ' at position 7"},
                                           // Control characters stand as they are; outside ASCII the
                                           // first character that is no digit is the fault, whatever
                                           // the length.
                                           {"0a0\t0c0d", "Invalid character '\t' at position 3"},
                                           {"0a\xc3\xa9" "0c0d", "Invalid character '\xc3\xa9' at position 2"},
                                           {"0a\xff", "Invalid character '\\xff' at position 2"},
                                           {"\xc3\xa9", "Invalid character '\xc3\xa9' at position 0"}}) {
        auto r = NetId::parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // A DeviceID takes ten digits, so the eight that suit a NetId are too few here, and nine are
    // odd before they are too short.
    EXPECT_EQ(DeviceID::parse("0a0b0c0d").error(), "Invalid string length");
    EXPECT_EQ(DeviceID::parse("0a0b0c0d0").error(), "Odd number of digits");
    EXPECT_EQ(DeviceID::parse("0a0b0c0d0z").error(), "Invalid character 'z' at position 9");
}

TEST(Ids, UppercaseParsesAndPrintsLowercaseInEveryForm) {
    auto net = NetId::parse("0A0B0C0D");
    ASSERT_TRUE(net);
    EXPECT_EQ(net->bytes, (std::array<std::uint8_t, 4>{0x0a, 0x0b, 0x0c, 0x0d}));
    EXPECT_EQ(net->to_string(), "0a0b0c0d");
    EXPECT_EQ(fmt::format("{}", *net), "0a0b0c0d");
    EXPECT_EQ(net->debug(), "NetId(\"0a0b0c0d\")");

    auto dev = DeviceID::parse("DEADBEEF01");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->to_string(), "deadbeef01");
    EXPECT_EQ(fmt::format("{}", *dev), "deadbeef01");
    EXPECT_EQ(dev->debug(), "DeviceID(\"deadbeef01\")");

    // The case of the text is lost in parsing, so both spellings must give the same hash and be
    // one entry in a set.
    EXPECT_EQ(std::hash<DeviceID>{}(*dev), std::hash<DeviceID>{}(*DeviceID::parse("deadbeef01")));
    std::unordered_set<NetId> set{*net, *NetId::parse("0a0b0c0d")};
    EXPECT_EQ(set.size(), 1u);
}

TEST(IdsJson, StringFormRoundTripsThroughEitherJsonFlavour) {
    // The dump below has dev before net because nlohmann::json sorts its object keys.
    nlohmann::json j = {{"net", *NetId::parse("0a0b0c0d")}, {"dev", *DeviceID::parse("0011223344")}};
    EXPECT_EQ(j.dump(), R"({"dev":"0011223344","net":"0a0b0c0d"})");
    EXPECT_EQ(j.at("net").get<NetId>(), *NetId::parse("0a0b0c0d"));
    EXPECT_EQ(j.at("dev").get<DeviceID>(), *DeviceID::parse("0011223344"));

    // ordered_json is a type of its own, so the id conversions have to work for more than
    // nlohmann::json. The second id also shows that output is lowercase whatever was read.
    nlohmann::ordered_json list = std::vector<NetId>{*NetId::parse("00000001"), *NetId::parse("FFFFFFFF")};
    EXPECT_EQ(list.dump(), R"(["00000001","ffffffff"])");
    EXPECT_EQ(list.get<std::vector<NetId>>().size(), 2u);
}

TEST(IdsJson, NonStringsAndBadTextAreRejectedWithTheirTexts) {
    struct Case {
        nlohmann::json value;
        std::string fragment;
    };
    for (const auto& c : std::vector<Case>{
             {5, "invalid type: integer `5`, expected a hex encoded string"},
             {nullptr, "invalid type: null, expected a hex encoded string"},
             {nlohmann::json::array(), "invalid type: sequence, expected a hex encoded string"},
             {"0a0b0c0", "Odd number of digits"},
             {"0a0g0c0d", "Invalid character 'g' at position 3"},
         }) {
        try {
            (void)c.value.get<NetId>();
            // Reached only if get() accepts the value; without it a missing exception would let
            // the case pass.
            ADD_FAILURE() << "accepted " << c.value.dump();
        } catch (const nlohmann::json::exception& e) {
            // The library puts its own prefix in front of the message, so the text is searched for
            // and not compared whole.
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW((void)nlohmann::json(true).get<DeviceID>(), nlohmann::json::type_error);
}

TEST(IdsToml, ListOfNetworksReadsStringsAndRejectsOtherKinds) {
    auto doc = toml::parse(R"(
ok = ["0a0b0c0d", "FFFFFFFF"]
mixed = ["0a0b0c0d", 5]
bad = ["0a0b0c0"]
scalar = "0a0b0c0d"
)");
    // get() returns null for a missing key, so a key dereferenced here must stand in the document
    // above.
    auto ok = tarnwick_protocol::net_ids_from_toml(*doc.get("ok"));
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[1].to_string(), "ffffffff");

    // The valid first element does not help: one bad entry fails the whole list, and the error is
    // the one for that entry alone.
    auto mixed = tarnwick_protocol::net_ids_from_toml(*doc.get("mixed"));
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error(), "invalid type: integer `5`, expected a hex encoded string");
    EXPECT_EQ(tarnwick_protocol::net_ids_from_toml(*doc.get("bad")).error(), "Odd number of digits");
    // A single string is not taken as a list of one, even though its text is a valid id.
    EXPECT_EQ(tarnwick_protocol::net_ids_from_toml(*doc.get("scalar")).error(),
              "invalid type: string \"0a0b0c0d\", expected a sequence");
}

TEST(Ids, ParseErrorsOfNonAsciiTextQuoteWholeCharactersAndStayUtf8) {
    struct Case {
        std::string text;
        std::string error;
    };
    // A whole UTF-8 character is quoted as it stands, while a byte that begins no valid one is
    // spelled out as a backslash, an x and two hex digits. Only ASCII stands in front of each
    // fault, so the expected positions are the same counted in bytes or in characters.
    for (const auto& c : std::vector<Case>{
             {"00112233\xc3\xa9", "Invalid character '\xc3\xa9' at position 8"},  // é: one character, two bytes
             {"\xe2\x82\xac"
              "0112233",
              "Invalid character '\xe2\x82\xac' at position 0"},                             // €
             {"001\xf0\x9f\x98\x80", "Invalid character '\xf0\x9f\x98\x80' at position 3"},  // an emoji
             {"0011\xc3", "Invalid character '\\xc3' at position 4"},                        // cut-off sequence
             {"\xff\xfe", "Invalid character '\\xff' at position 0"},                        // no UTF-8 at all
             {"ab\xed\xa0\x80", "Invalid character '\\xed' at position 2"},                  // a surrogate
         }) {
        SCOPED_TRACE(c.error);
        auto r = DeviceID::parse(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // dump() throws on a string that is not valid UTF-8, so this proves the error text can be
        // sent on as JSON even when the input could not.
        EXPECT_NO_THROW((void)nlohmann::json(r.error()).dump());
        // NetId needs another length, yet the error is the same, because the bad character is
        // reported before the length matters.
        EXPECT_EQ(NetId::parse(c.text).error(), c.error);

        // The same through the JSON reader.
        try {
            (void)nlohmann::json(c.text).get<DeviceID>();
            ADD_FAILURE() << "no error";
        } catch (const nlohmann::json::exception& e) {
            // A json value can hold invalid UTF-8 and complains only when dumped, so the bad text
            // does reach the id reader. The library's whole message, not just the id error inside
            // it, has to be valid UTF-8.
            EXPECT_NO_THROW((void)nlohmann::json(std::string(e.what())).dump()) << e.what();
        }
    }
}

TEST(IdsJson, OptionalIdIsTheStringOrNull) {
    const DeviceID id{{1, 2, 3, 4, 5}};
    EXPECT_EQ(nlohmann::json(std::optional<DeviceID>(id)).dump(), R"("0102030405")");
    EXPECT_EQ(nlohmann::json(std::optional<DeviceID>()).dump(), "null");
    EXPECT_EQ(nlohmann::json::parse(R"("0102030405")").get<std::optional<DeviceID>>(), id);
    EXPECT_EQ(nlohmann::json::parse("null").get<std::optional<DeviceID>>(), std::nullopt);
    // A wrong JSON kind gives type_error, and a string that is no id gives other_error as on the
    // next line. Neither class derives from the other, so code that wants both must catch
    // nlohmann::json::exception.
    EXPECT_THROW((void)nlohmann::json::parse("5").get<std::optional<DeviceID>>(), nlohmann::json::type_error);
    EXPECT_THROW((void)nlohmann::json::parse(R"("01")").get<std::optional<DeviceID>>(), nlohmann::json::other_error);
}

TEST(IdsJson, MapsKeyedByIdsAreObjectsWithIdKeys) {
    const std::map<DeviceID, int> devices{{DeviceID{{1, 2, 3, 4, 5}}, 1}, {DeviceID{{0xaa, 0, 0, 0, 0}}, 2}};
    const nlohmann::json j = devices;
    // By default nlohmann writes a map whose keys are not strings as a list of pairs. The ids have
    // their own conversion so that they become object keys.
    EXPECT_EQ(j.dump(), R"({"0102030405":1,"aa00000000":2})");
    EXPECT_EQ(j.get<decltype(devices)>(), devices);
    // Keys go through the same parsing as values, so uppercase digits find the same id.
    EXPECT_EQ((nlohmann::json::parse(R"({"AA00000000":2})").get<std::unordered_map<DeviceID, int>>()),
              (std::unordered_map<DeviceID, int>{{DeviceID{{0xaa, 0, 0, 0, 0}}, 2}}));

    // A single entry, since an unordered_map has no fixed order and a longer dump could not be
    // compared as text.
    const std::unordered_map<NetId, std::string> nets{{NetId{{1, 2, 3, 4}}, "x"}};
    EXPECT_EQ(nlohmann::ordered_json(nets).dump(), R"({"01020304":"x"})");
    EXPECT_EQ((nlohmann::json::parse(R"({"01020304":"x"})").get<std::unordered_map<NetId, std::string>>()), nets);

    struct Bad {
        const char* json;
        const char* error;
    };
    // The first two rows break a key: four digits are even but too few, and the g stands at index
    // 5. The last is the library's usual list of pairs, which is refused and not read as a map.
    for (const Bad& b : {Bad{R"({"0102":1})", "Invalid string length"},
                         Bad{R"({"01020g04":1})", "Invalid character 'g' at position 5"},
                         Bad{R"([["01020304",1]])", "invalid type: sequence, expected a map"}}) {
        SCOPED_TRACE(b.json);
        try {
            (void)nlohmann::json::parse(b.json).get<std::map<NetId, int>>();
            ADD_FAILURE() << "no error";
        } catch (const nlohmann::json::exception& e) {
            EXPECT_NE(std::string(e.what()).find(b.error), std::string::npos) << e.what();
        }
    }
}
