// The strict PathMeta reader, its error texts and paths, and the JSON forms of
// Path and P2PInfo.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnwick_core/path/meta_reader.hpp"
#include "tarnwick_core/path/p2p_info.hpp"

namespace {

using namespace tarnwick_core::path;
using Kind = PathMetaError::Kind;
using tarnwick_core::SocketAddr;

// The accepted forms, up to 4294967295, the largest group number that fits 32 bits.
TEST(PathMetaReader, AcceptsTheFourVariants) {
    struct Row {
        const char* json;
        PathMeta expected;
    };
    const Row rows[] = {
        {R"("Direct")", PathMeta::direct()},
        {R"("Auto")", PathMeta::automatic()},
        {R"({"Orb":3})", PathMeta::orb(3)},
        {R"({"Orb":4294967295})", PathMeta::orb(4294967295u)},
        {R"({"MultiOrb":[1,7]})", PathMeta::multi_orb(1, 7)},
    };
    for (const auto& r : rows) {
        const auto meta = read_path_meta(nlohmann::json::parse(r.json));
        // The result is dereferenced below, so a refusal has to end the test here. Its error text
        // is read only in that case.
        ASSERT_TRUE(meta.has_value()) << r.json << ": " << meta.error().to_string();
        EXPECT_EQ(*meta, r.expected) << r.json;
        // What is written reads back the same.
        EXPECT_EQ(read_path_meta(nlohmann::json(r.expected)), r.expected) << r.json;
    }
}

// Pins the error kind, the wording and the place for each refusal. A number that is whole but out
// of range, such as -1 or 4294967296, is an InvalidValue, while 1.5 or "3" is an InvalidType. The
// place goes as deep as the fault: a bad name is reported at meta, a bad payload at meta.Orb, and
// a bad element at meta.MultiOrb[1], counted from zero.
TEST(PathMetaReader, RefusalsWithTheirTextsAndPaths) {
    struct Row {
        const char* json;
        Kind kind;
        const char* text;  // with the path "meta"
    };
    // Too few and too many elements are both InvalidLength but read differently: one or none asks
    // for 2 elements, three asks for fewer.
    const Row rows[] = {
        {R"({"MultiOrb":[1]})", Kind::InvalidLength,
         "meta.MultiOrb: invalid length 1, expected tuple variant PathMeta::MultiOrb with 2 elements"},
        {R"({"MultiOrb":[]})", Kind::InvalidLength,
         "meta.MultiOrb: invalid length 0, expected tuple variant PathMeta::MultiOrb with 2 elements"},
        {R"({"MultiOrb":[1,2,3]})", Kind::InvalidLength,
         "meta.MultiOrb: invalid length 3, expected fewer elements in array"},
        {R"("Orb")", Kind::InvalidType, "meta: invalid type: unit variant, expected newtype variant"},
        {R"("MultiOrb")", Kind::InvalidType,
         "meta: invalid type: unit variant, expected tuple variant PathMeta::MultiOrb"},
        {R"({"MultiOrb":5})", Kind::InvalidType,
         "meta.MultiOrb: invalid type: integer `5`, expected tuple variant PathMeta::MultiOrb"},
        {R"("Relay")", Kind::UnknownVariant,
         "meta: unknown variant `Relay`, expected one of `Orb`, `MultiOrb`, `Direct`, `Auto`"},
        {R"({"orb":3})", Kind::UnknownVariant,
         "meta: unknown variant `orb`, expected one of `Orb`, `MultiOrb`, `Direct`, `Auto`"},
        {R"(7)", Kind::InvalidType, "meta: invalid type: integer `7`, expected variant identifier"},
        {R"(null)", Kind::InvalidType, "meta: invalid type: null, expected variant identifier"},
        {R"({})", Kind::InvalidType, "meta: invalid type: map, expected variant identifier"},
        {R"({"Orb":1,"Auto":2})", Kind::InvalidType, "meta: invalid type: map, expected variant identifier"},
        {R"({"Direct":null})", Kind::InvalidType, "meta: invalid type: map, expected unit variant"},
        {R"({"Orb":"3"})", Kind::InvalidType, "meta.Orb: invalid type: string \"3\", expected u32"},
        {R"({"Orb":-1})", Kind::InvalidValue, "meta.Orb: invalid value: integer `-1`, expected u32"},
        {R"({"Orb":4294967296})", Kind::InvalidValue, "meta.Orb: invalid value: integer `4294967296`, expected u32"},
        {R"({"Orb":1.5})", Kind::InvalidType, "meta.Orb: invalid type: floating point `1.5`, expected u32"},
        {R"({"MultiOrb":[1,true]})", Kind::InvalidType, "meta.MultiOrb[1]: invalid type: boolean `true`, expected u32"},
    };
    for (const auto& r : rows) {
        const auto meta = read_path_meta(nlohmann::json::parse(r.json), "meta");
        // An error can be read only from a result that holds no value, so the test stops here if
        // the input was accepted.
        ASSERT_FALSE(meta.has_value()) << r.json;
        EXPECT_EQ(meta.error().kind(), r.kind) << r.json;
        EXPECT_EQ(meta.error().to_string(), r.text) << r.json;
    }
}

// Without a path argument the error reports its place as a single dot, and the text drops that
// prefix. A nested place then starts at the key, as in MultiOrb[1], with no dot before it.
TEST(PathMetaReader, TopLevelPathIsLeftOutOfTheText) {
    const auto top = read_path_meta(nlohmann::json::parse(R"("Orb")"));
    ASSERT_FALSE(top.has_value());
    EXPECT_EQ(top.error().path(), ".");
    EXPECT_EQ(top.error().to_string(), "invalid type: unit variant, expected newtype variant");
    const auto inner = read_path_meta(nlohmann::json::parse(R"({"MultiOrb":[1,-2]})"));
    ASSERT_FALSE(inner.has_value());
    EXPECT_EQ(inner.error().to_string(), "MultiOrb[1]: invalid value: integer `-2`, expected u32");
}

// A candidate type with one number, enough to show how P2PInfoOf writes its list whatever the
// element type is.
struct FakeCandidateStatus {
    int n = 0;
    friend bool operator==(const FakeCandidateStatus&, const FakeCandidateStatus&) = default;
};
// Has to stay in the same namespace as the struct, because the JSON library finds it by
// argument-dependent lookup. It covers ordered_json, the one type the test below writes.
void to_json(nlohmann::ordered_json& j, const FakeCandidateStatus& c) {
    j = nlohmann::ordered_json{{"n", c.n}};
}

// The expected texts fix the key order, so ordered_json is needed: plain nlohmann::json sorts its
// keys. An IPv6 endpoint is written in brackets to keep its colons apart from the port.
TEST(PathJson, PathAndP2PInfoForms) {
    const tarnwick_identity::id::DeviceID peer{{0x00, 0x11, 0x22, 0x33, 0x44}};
    const auto v6 = SocketAddr(boost::asio::ip::make_address("fd00::1"), 5);
    EXPECT_EQ(nlohmann::ordered_json(Path{peer, PathMeta::multi_orb(1, 7), v6}).dump(),
              R"({"target":"0011223344","meta":{"MultiOrb":[1,7]},"endpoint":"[fd00::1]:5"})");
    EXPECT_EQ(nlohmann::ordered_json(Path{peer, PathMeta::automatic(), std::nullopt}).dump(),
              R"({"target":"0011223344","meta":"Auto","endpoint":null})");

    using P2PInfo = P2PInfoOf<FakeCandidateStatus>;
    const auto v4 = SocketAddr(boost::asio::ip::make_address("10.0.0.5"), 41641);
    // The state is written as a number, and the candidates keep their order.
    EXPECT_EQ(nlohmann::ordered_json(P2PInfo{2, 12, {{1}, {2}}, v4}).dump(),
              R"({"state":2,"latency":12,"candidates":[{"n":1},{"n":2}],"endpoint":"10.0.0.5:41641"})");
    // An empty list stays [], a missing endpoint becomes null rather than being left out, and the
    // largest latency is written as a plain number.
    EXPECT_EQ(nlohmann::ordered_json(P2PInfo{3, 4294967295u, {}, std::nullopt}).dump(),
              R"({"state":3,"latency":4294967295,"candidates":[],"endpoint":null})");
}

}  // namespace
