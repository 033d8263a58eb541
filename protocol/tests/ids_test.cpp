#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <unordered_set>

#include "tarnwick_identity/id.hpp"
#include "tarnwick_protocol/net_id.hpp"
#include "tarnwick_protocol/net_id_toml.hpp"

using tarnwick_identity::id::DeviceID;
using tarnwick_protocol::NetId;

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
    for (const auto& c : std::vector<Case>{{"0a0b0c0", "Odd number of digits"},
                                           {"0a0b0c0d0e", "Invalid string length"},
                                           {"", "Invalid string length"},
                                           {"0a0g0c0d", "Invalid character 'g' at position 3"},
                                           {"0a0b0c0 ", "Invalid character ' ' at position 7"}}) {
        auto r = NetId::parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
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

    EXPECT_EQ(std::hash<DeviceID>{}(*dev), std::hash<DeviceID>{}(*DeviceID::parse("deadbeef01")));
    std::unordered_set<NetId> set{*net, *NetId::parse("0a0b0c0d")};
    EXPECT_EQ(set.size(), 1u);
}

TEST(IdsJson, StringFormRoundTripsThroughEitherJsonFlavour) {
    nlohmann::json j = {{"net", *NetId::parse("0a0b0c0d")}, {"dev", *DeviceID::parse("0011223344")}};
    EXPECT_EQ(j.dump(), R"({"dev":"0011223344","net":"0a0b0c0d"})");
    EXPECT_EQ(j.at("net").get<NetId>(), *NetId::parse("0a0b0c0d"));
    EXPECT_EQ(j.at("dev").get<DeviceID>(), *DeviceID::parse("0011223344"));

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
            ADD_FAILURE() << "accepted " << c.value.dump();
        } catch (const nlohmann::json::exception& e) {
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
    auto ok = tarnwick_protocol::net_ids_from_toml(*doc.get("ok"));
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[1].to_string(), "ffffffff");

    auto mixed = tarnwick_protocol::net_ids_from_toml(*doc.get("mixed"));
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error(), "invalid type: integer `5`, expected a hex encoded string");
    EXPECT_EQ(tarnwick_protocol::net_ids_from_toml(*doc.get("bad")).error(), "Odd number of digits");
    EXPECT_EQ(tarnwick_protocol::net_ids_from_toml(*doc.get("scalar")).error(),
              "invalid type: string \"0a0b0c0d\", expected a sequence");
}
