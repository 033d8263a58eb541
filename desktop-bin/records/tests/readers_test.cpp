/*
 * Pins down what the JSON readers accept, what they refuse and the message of each refusal. In the
 * table tests a body goes through read::body for one record type, the result or error message
 * becomes a short string, and that string is compared with the expected one. The show overloads do
 * the rendering and call each other for nested records, so changing one format can change the
 * expectations of several tables. Later tests look at path, line and column, the nesting limit,
 * quoting, and the flag that separates malformed text from a misfit.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tarnwick_records/readers.hpp"

using namespace tarnwick_records;

namespace {

// Auto leaves the switch through break to the final return, which also gives the function a value
// on every path.
std::string show(const PathMeta& m) {
    switch (m.kind) {
        case PathMeta::Kind::Orb: return fmt::format("Orb({})", m.first);
        case PathMeta::Kind::MultiOrb: return fmt::format("MultiOrb({},{})", m.first, m.second);
        case PathMeta::Kind::Direct: return "Direct";
        case PathMeta::Kind::Auto: break;
    }
    return "Auto";
}
std::string show(const std::optional<SocketAddr>& a) {
    return a ? a->to_string() : "-";
}
std::string show(const Path& p) {
    return fmt::format("{} {} {}", p.target.to_string(), show(p.meta), show(p.endpoint));
}
std::string show(const OrbStatus& s) {
    return fmt::format("{}/{}/{}", s.id, s.latency, s.connected);
}
// Shown as the underlying number, so the tables also fix enumerator values: InProgress appears as
// 3 and Frozen as 4.
std::string show(const PairState& s) {
    return std::to_string(static_cast<int>(s));
}
// Candidates are joined without a separator, and an empty list adds nothing between its two
// spaces, which is why some expected texts contain a double blank.
std::string show(const P2PInfo& p) {
    std::string c;
    for (const auto& cs : p.candidates)
        c += fmt::format("[{} {} {} {}]", cs.address.to_string(), cs.connected, cs.latency, show(cs.state));
    return fmt::format("{} {} {} {}", p.state, p.latency, c, show(p.endpoint));
}
std::string show(const SuperLayerMode& m) {
    return std::to_string(static_cast<int>(m));
}
// Routes appear only as a count, so a wrong route text would not show here. Each network is
// followed by a comma, the last one too.
std::string show(const daemon::Settings& s) {
    std::string nets;
    for (const auto& n : s.networks)
        nets += n.to_string() + ",";
    return fmt::format("exit={} mode={} routes={} auto={} nets={}", s.exit_node, show(s.super_layer),
                       s.adv_routes.size(), s.auto_connect, nets);
}
// Networks are reduced to a count and the version to its version field; their other contents are
// read but not compared. A dash marks each optional part that is absent.
std::string show(const daemon::DaemonStatus& s) {
    return fmt::format("login={} version={} client={} networks={} super={} exit={} settings={}", s.login,
                       s.version.version, s.client ? s.client->id.to_string() : "-", s.networks.size(),
                       s.super_layer ? show(s.super_layer->mode) : "-", s.exit_node ? s.exit_node->to_string() : "-",
                       s.settings ? show(*s.settings) : "-");
}
std::string show(const api::ListAvailableResponse& l) {
    std::string out = "networks:";
    for (const auto& n : l.networks)
        out += " " + n.id.to_string();
    return out;
}
// Declared ahead of the templates because their calls to show find this overload only if it is
// visible where the template is written; argument-dependent lookup at instantiation searches the
// record's own namespace, not this unnamed one. The body comes later since it needs the vector
// template for the status list.
std::string show(const OrbGroupStatus& g);
template <class V>
std::string show(const std::map<DeviceID, V>& m) {
    std::string out;
    for (const auto& [k, v] : m)
        out += k.to_string() + "=" + show(v) + ";";
    return out;
}
template <class V>
std::string show(const std::vector<V>& l) {
    std::string out;
    for (const auto& v : l)
        out += show(v) + ";";
    return out;
}
std::string show(const OrbGroupStatus& g) {
    return fmt::format("{}:{}:{}", g.id, show(g.status), g.latency);
}

struct ReaderCase {
    const char* label;
    std::string input;
    std::string expect;  // the record shown, or "error: " and the message (without position)
};

// T cannot be deduced, so each test names it. EXPECT lets the remaining cases run after a
// mismatch.
template <class T>
void run(const std::vector<ReaderCase>& cases) {
    for (const auto& c : cases) {
        auto r = read::body<T>(c.input);
        const std::string got = r ? show(*r) : "error: " + r.error().message;
        EXPECT_EQ(got, c.expect) << c.label << ": " << c.input;
    }
}

const std::string kVersion = R"({"version":"0.5.0-dev","commit":"abc","build_date":"2026-01-01T00:00:00.000000000Z"})";

}  // namespace

TEST(Readers, PathTable) {
    // An object may omit endpoint or set it to null, but an array must hold exactly three
    // elements, even when the last is null. With both required fields gone, target is the one
    // reported. An unknown key is skipped together with its whole nested value.
    run<Path>({
        {"no endpoint", R"({"target":"0102030405","meta":"Direct"})", "0102030405 Direct -"},
        {"null endpoint", R"({"target":"0102030405","meta":"Direct","endpoint":null})", "0102030405 Direct -"},
        {"ipv6 endpoint", R"({"target":"0102030405","meta":"Direct","endpoint":"[::1]:7000"})",
         "0102030405 Direct [::1]:7000"},
        {"scoped ipv6", R"({"target":"0102030405","meta":"Auto","endpoint":"[fe80::1%3]:1"})",
         "0102030405 Auto [fe80::1%3]:1"},
        {"order free, unknown skipped", R"({"meta":"Auto","target":"0102030405","extra":{"a":[1,2]}})",
         "0102030405 Auto -"},
        {"without meta", R"({"target":"0102030405"})", "error: missing field `meta`"},
        {"without both", R"({})", "error: missing field `target`"},
        {"positional", R"(["0102030405","Auto",null])", "0102030405 Auto -"},
        {"positional short", R"(["0102030405","Auto"])",
         "error: invalid length 2, expected struct Path with 3 elements"},
        {"positional long", R"(["0102030405","Auto",null,1])",
         "error: invalid length 4, expected struct Path with 3 elements"},
        {"not a record", R"(5)", "error: invalid type: integer `5`, expected struct Path"},
        {"target twice", R"({"target":"0102030405","target":"0102030405","meta":"Auto"})",
         "error: duplicate field `target`"},
        {"null target", R"({"target":null,"meta":"Auto"})", "error: invalid type: null, expected a hex encoded string"},
        {"target not id", R"({"target":"01020304","meta":"Auto"})", "error: Invalid string length"},
        {"bad endpoint", R"({"target":"0102030405","meta":"Auto","endpoint":"localhost:1"})",
         "error: invalid socket address syntax"},
        {"endpoint not string", R"({"target":"0102030405","meta":"Auto","endpoint":7})",
         "error: invalid type: integer `7`, expected socket address"},
        {"v4 endpoint", R"({"target":"0102030405","meta":{"Orb":7},"endpoint":"192.0.2.1:7000"})",
         "0102030405 Orb(7) 192.0.2.1:7000"},
    });
}

TEST(Readers, PathMetaTable) {
    // The enum is read as a map value, so the keys are tested as well. Direct may be a bare string
    // or an object holding null, while Orb needs its number and is refused as a bare string. Keys
    // are compared after parsing: 0A0B0C0D0E and 0a0b0c0d0e are one device, and the later entry
    // replaces the earlier, unlike a repeated record field, which is an error.
    run<std::map<DeviceID, PathMeta>>({
        {"orb", R"({"0102030405":{"Orb":7}})", "0102030405=Orb(7);"},
        {"multi", R"({"0102030405":{"MultiOrb":[1,2]}})", "0102030405=MultiOrb(1,2);"},
        {"direct object", R"({"0102030405":{"Direct":null}})", "0102030405=Direct;"},
        {"bare Orb", R"({"0102030405":"Orb"})", "error: invalid type: unit variant, expected newtype variant"},
        {"multi short", R"({"0102030405":{"MultiOrb":[1]}})",
         "error: invalid length 1, expected tuple variant PathMeta::MultiOrb with 2 elements"},
        {"multi long", R"({"0102030405":{"MultiOrb":[1,2,3]}})",
         "error: invalid length 3, expected tuple variant PathMeta::MultiOrb with 2 elements"},
        {"multi not array", R"({"0102030405":{"MultiOrb":1}})",
         "error: invalid type: integer `1`, expected tuple variant PathMeta::MultiOrb"},
        {"lower case", R"({"0102030405":"direct"})",
         "error: unknown variant `direct`, expected one of `Orb`, `MultiOrb`, `Direct`, `Auto`"},
        {"two keys", R"({"0102030405":{"Orb":7,"Auto":null}})",
         "error: invalid length 2, expected a map with a single key"},
        {"negative", R"({"0102030405":{"Orb":-1}})", "error: invalid value: integer `-1`, expected u32"},
        {"number", R"({"0102030405":3})", "error: invalid type: integer `3`, expected enum PathMeta"},
        {"later key wins", R"({"0A0B0C0D0E":"Direct","0a0b0c0d0e":"Auto"})", "0a0b0c0d0e=Auto;"},
        {"short key", R"({"0a0b0c0d":"Auto"})", "error: Invalid string length"},
        {"not a map", R"([])", "error: invalid type: sequence, expected a map"},
    });
}

TEST(Readers, RelayAndDirectLinkTable) {
    // 4294967295 is the largest u32 and is accepted; one more is refused. The expected text of the
    // first case builds up from inside: the status list gives 1/4294967295/false; and the group
    // puts 1: before it and :5 after it, then the outer list adds the final semicolon.
    run<std::vector<OrbGroupStatus>>({
        {"group", R"([{"id":1,"status":[{"id":1,"latency":4294967295,"connected":false}],"latency":5}])",
         "1:1/4294967295/false;:5;"},
        {"latency too big", R"([{"id":1,"status":[{"id":1,"latency":4294967296,"connected":false}],"latency":5}])",
         "error: invalid value: integer `4294967296`, expected u32"},
        {"latency negative", R"([{"id":1,"status":[{"id":1,"latency":-1,"connected":false}],"latency":5}])",
         "error: invalid value: integer `-1`, expected u32"},
        {"latency fraction", R"([{"id":1,"status":[{"id":1,"latency":1.5,"connected":false}],"latency":5}])",
         "error: invalid type: floating point `1.5`, expected u32"},
        {"id twice", R"([{"id":1,"status":[{"id":1,"id":2,"latency":1,"connected":false}],"latency":5}])",
         "error: duplicate field `id`"},
        {"bool as number", R"([{"id":1,"status":[{"id":1,"latency":1,"connected":1}],"latency":5}])",
         "error: invalid type: integer `1`, expected a boolean"},
    });
    const std::string cand = R"({"address":"192.0.2.1:7","connected":true,"latency":3,"state":"InProgress"})";
    // The state of the info is a plain u8, so 3 is taken as it is, 256 overflows and the string
    // form is refused. A candidate's state is a variant name instead, matched with its case, and
    // may also be written as an object holding null. In array form all four elements are needed,
    // although an object may omit endpoint.
    run<std::map<DeviceID, P2PInfo>>({
        {"state 3", R"({"0102030405":{"state":3,"latency":9,"candidates":[)" + cand + R"(],"endpoint":null}})",
         "0102030405=3 9 [192.0.2.1:7 true 3 3] -;"},
        {"empty candidates", R"({"0102030405":{"state":1,"latency":9,"candidates":[]}})", "0102030405=1 9  -;"},
        {"frozen object", R"({"0102030405":{"state":1,"latency":9,"candidates":[{"address":"[::1]:1","connected":false,"latency":1,"state":{"Frozen":null}}]}})",
         "0102030405=1 9 [[::1]:1 false 1 4] -;"},
        {"pair lower case", R"({"0102030405":{"state":1,"latency":9,"candidates":[{"address":"[::1]:1","connected":false,"latency":1,"state":"inprogress"}]}})",
         "error: unknown variant `inprogress`, expected one of `Waiting`, `Succeed`, `Failed`, `InProgress`, `Frozen`"},
        {"pair Running", R"({"0102030405":{"state":1,"latency":9,"candidates":[{"address":"[::1]:1","connected":false,"latency":1,"state":"Running"}]}})",
         "error: unknown variant `Running`, expected one of `Waiting`, `Succeed`, `Failed`, `InProgress`, `Frozen`"},
        {"state string", R"({"0102030405":{"state":"3","latency":9,"candidates":[]}})",
         "error: invalid type: string \"3\", expected u8"},
        {"state 256", R"({"0102030405":{"state":256,"latency":9,"candidates":[]}})",
         "error: invalid value: integer `256`, expected u8"},
        {"positional info", R"({"0102030405":[2,9,[],"192.0.2.9:1"]})", "0102030405=2 9  192.0.2.9:1;"},
        {"positional short", R"({"0102030405":[2,9,[]]})",
         "error: invalid length 3, expected struct P2PInfo with 4 elements"},
    });
}

TEST(Readers, DaemonStatusTable) {
    // The key order matters to the last cases of the table, which cut this text at fixed lengths:
    // 9 characters end after the first colon, 15 after the comma behind false, and 20 inside the
    // key version.
    const std::string off = R"({"login":false,"version":)" + kVersion +
                            R"(,"client":null,"networks":[],"super_layer":null,"exit_node":null,"settings":null})";
    const std::string on =
        R"({"login":true,"version":)" + kVersion +
        R"(,"client":{"id":"0102030405"},"networks":[{"id":"0a0b0c0d","address":["10.0.0.1/24"],"paths":{"0a0a0a0a0a":{"target":"0a0a0a0a0a","meta":{"MultiOrb":[1,2]},"endpoint":"192.0.2.1:1"}},"override_paths":{"0a0a0a0a0a":"Direct"}}],"super_layer":{"mode":2,"routes":["10.1.0.0/16"]},"exit_node":"0a0a0a0a0a","settings":{"exit_node":true,"super_layer":2,"adv_routes":["10.1.0.0/16"],"auto_connect":true,"networks":["0A0B0C0D"]}})";
    // The mode is inserted as raw JSON, so a case can pass a number, a fraction or, with its own
    // quotes, a string. The other optional keys are left out.
    auto with_mode = [&](const std::string& m) {
        return R"({"login":true,"version":)" + kVersion + R"(,"networks":[],"super_layer":{"mode":)" + m +
               R"(,"routes":[]}})";
    };
    // Two checks guard the mode: 256 does not fit a u8 and fails as an integer, while 3 fits but
    // names no mode. A null client followed by an object is still a duplicate, so a key counts as
    // given even when its value is null. Array forms differ: DaemonStatus needs exactly seven
    // elements, while Settings accepts a short array and gives the rest their defaults, so [true]
    // sets only exit_node; six are refused.
    run<daemon::DaemonStatus>({
        {"not logged in", off, "login=false version=0.5.0-dev client=- networks=0 super=- exit=- settings=-"},
        {"optional keys left out", R"({"login":false,"version":)" + kVersion + R"(,"networks":[]})",
         "login=false version=0.5.0-dev client=- networks=0 super=- exit=- settings=-"},
        {"logged in", on,
         "login=true version=0.5.0-dev client=0102030405 networks=1 super=2 exit=0a0a0a0a0a "
         "settings=exit=true mode=2 routes=1 auto=true nets=0a0b0c0d,"},
        {"unknown keys, other order, trailing blanks",
         R"( {"x":{"y":[[[{}]]]},"networks":[],"version":)" + kVersion + ",\"login\":false}\n \t\r",
         "login=false version=0.5.0-dev client=- networks=0 super=- exit=- settings=-"},
        {"no networks", R"({"login":false,"version":)" + kVersion + "}", "error: missing field `networks`"},
        {"null networks", R"({"login":false,"version":)" + kVersion + R"(,"networks":null})",
         "error: invalid type: null, expected a sequence"},
        {"neither login nor networks", R"({"version":)" + kVersion + "}", "error: missing field `login`"},
        {"error answer", R"({"message":"x"})", "error: missing field `login`"},
        {"login twice", R"({"login":false,"login":false,"version":)" + kVersion + R"(,"networks":[]})",
         "error: duplicate field `login`"},
        {"client null then object",
         R"({"client":null,"client":{"id":"0102030405"},"login":false,"version":)" + kVersion + R"(,"networks":[]})",
         "error: duplicate field `client`"},
        {"mode 2", with_mode("2"), "login=true version=0.5.0-dev client=- networks=0 super=2 exit=- settings=-"},
        {"mode 3", with_mode("3"), "error: invalid value: 3, expected one of: 0, 1, 2"},
        {"mode 256", with_mode("256"), "error: invalid value: integer `256`, expected u8"},
        {"mode -1", with_mode("-1"), "error: invalid value: integer `-1`, expected u8"},
        {"mode 1.5", with_mode("1.5"), "error: invalid type: floating point `1.5`, expected u8"},
        {"mode string", with_mode("\"1\""), "error: invalid type: string \"1\", expected u8"},
        {"empty settings", R"({"login":true,"version":)" + kVersion + R"(,"networks":[],"settings":{}})",
         "login=true version=0.5.0-dev client=- networks=0 super=- exit=- settings=exit=false mode=0 routes=0 "
         "auto=false nets="},
        {"settings exit null", R"({"login":true,"version":)" + kVersion + R"(,"networks":[],"settings":{"exit_node":null}})",
         "error: invalid type: null, expected a boolean"},
        {"settings array of one", R"({"login":true,"version":)" + kVersion + R"(,"networks":[],"settings":[true]})",
         "login=true version=0.5.0-dev client=- networks=0 super=- exit=- settings=exit=true mode=0 routes=0 "
         "auto=false nets="},
        {"settings array of six",
         R"({"login":true,"version":)" + kVersion + R"(,"networks":[],"settings":[true,0,[],false,[],1]})",
         "error: invalid length 6, expected struct Settings with 5 elements"},
        {"positional seven", R"([false,)" + kVersion + R"(,null,[],null,null,null])",
         "login=false version=0.5.0-dev client=- networks=0 super=- exit=- settings=-"},
        {"positional six", R"([false,)" + kVersion + R"(,null,[],null,null])",
         "error: invalid length 6, expected struct DaemonStatus with 7 elements"},
        {"positional eight", R"([false,)" + kVersion + R"(,null,[],null,null,null,1])",
         "error: invalid length 8, expected struct DaemonStatus with 7 elements"},
        {"trailing characters", off + " x", "error: trailing characters"},
        {"plain text", "Not Found", "error: expected value"},
        {"empty body", "", "error: EOF while parsing a value"},
        {"cut off in a string", off.substr(0, 20), "error: EOF while parsing a string"},
        {"cut off after a comma", off.substr(0, 15), "error: EOF while parsing an object"},
        {"cut off after a colon", off.substr(0, 9), "error: EOF while parsing a value"},
    });
}

TEST(Readers, ListAvailableTable) {
    // In the array form the brackets nest by role: the outer pair is the response, the next the
    // networks list and the inner one a network with its id alone. A bare empty array is therefore
    // a response with no elements, not an empty list.
    run<api::ListAvailableResponse>({
        {"empty", R"({"networks":[]})", "networks:"},
        {"two", R"({"networks":[{"id":"0a0b0c0d"},{"id":"01020304","name":"x"}]})", "networks: 0a0b0c0d 01020304"},
        {"without networks", R"({"code":1,"message":"not login","data":null})", "error: missing field `networks`"},
        {"bad id", R"({"networks":[{"id":"0a0b0c0d"},{"id":"0a0b0c0z"}]})", "error: Invalid character 'z' at position 7"},
        {"positional", R"([[["0a0b0c0d"]]])", "networks: 0a0b0c0d"},
        {"empty positional", R"([])", "error: invalid length 0, expected struct ListAvailableResponse with 1 element"},
    });
}

TEST(Readers, ErrorsCarryPathLineAndColumn) {
    auto r = read::body<api::SetSuperLayerRoutes>("{\n  \"routes\": [\"a\", 5]\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().with_path(), "routes[1]: invalid type: integer `5`, expected a string at line 2 column 19");
    auto p = read::body<api::SetOverridePaths>(R"({"network":"01020304","paths":{"0102030405":"Bad"}})");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().path, "paths.0102030405");
    // A fault in the outermost record has no path, so the text starts with the message. The
    // missing field is noticed at the closing brace, column 2.
    auto m = read::body<api::LoginRequest>("{}");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().with_path(), "missing field `token` at line 1 column 2");
    // Without a limit (the client) a skipped value nests to any depth; with
    // the daemon's 128 it is refused.
    std::string deep = R"({"token":"t","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_TRUE(read::body<api::LoginRequest>(deep));
    EXPECT_EQ(read::body<api::LoginRequest>(deep, 128).error().message, "recursion limit exceeded");
    // The record itself takes one level, so 126 brackets inside it reach depth 127, still under
    // the limit of 128.
    std::string ok127 = R"({"token":"t","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_TRUE(read::body<api::LoginRequest>(ok127, 128));
    EXPECT_EQ(read::body<api::LoginRequest>("{\"token\":\"a\xff\"}").error().message, "invalid unicode code point");
    // The two escapes are a surrogate pair and must be joined into one code point, U+1F600, which
    // takes four UTF-8 bytes.
    EXPECT_EQ(read::body<api::LoginRequest>(R"({"token":"\ud83d\ude00"})")->token, "\xf0\x9f\x98\x80");
}

TEST(Readers, RequestRecords) {
    auto login = read::body<api::LoginRequest>(R"({"token":"t"})");
    ASSERT_TRUE(login);
    EXPECT_FALSE(login->url);
    EXPECT_FALSE(login->force);
    // force may be left out but not null: an absent boolean falls back to false, while null is a
    // wrong type. An optional field such as super_layer in SetCapabilities takes null as absent.
    EXPECT_EQ(read::body<api::LoginRequest>(R"({"token":"t","force":null})").error().message,
              "invalid type: null, expected a boolean");
    // Key names are matched with their case. Token is skipped as an unknown key, so the error is
    // about the missing token.
    EXPECT_EQ(read::body<api::LoginRequest>(R"({"Token":"t"})").error().message, "missing field `token`");
    // In the array form url comes first, so token is the second element. The trailing force may be
    // left out, but one element is too few because token is required.
    EXPECT_EQ(read::body<api::LoginRequest>(R"(["u","t"])")->token, "t");
    EXPECT_EQ(read::body<api::LoginRequest>(R"(["u"])").error().message,
              "invalid length 1, expected struct LoginRequest with 3 elements");
    // routes has a default, so neither an empty array nor an empty object is an error.
    EXPECT_TRUE(read::body<api::SetSuperLayerRoutes>("[]")->routes.empty());
    EXPECT_TRUE(read::body<api::SetSuperLayerRoutes>("{}")->routes.empty());
    EXPECT_EQ(read::body<api::ConnectRequest>(R"({"network":"0A0B0C0D"})")->network.to_string(), "0a0b0c0d");
    EXPECT_EQ(read::body<api::SetCapabilities>(R"({"super_layer":3})").error().message,
              "invalid value: 3, expected one of: 0, 1, 2");
    EXPECT_FALSE(read::body<api::SetCapabilities>(R"({"super_layer":null})")->super_layer);
    EXPECT_EQ(read::body<api::ConnectRequest>("true").error().message,
              "invalid type: boolean `true`, expected struct ConnectRequest");

    using Params = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(read::id_param(Params{{"x", "1"}, {"id", "0A0B0C0D0E"}})->to_string(), "0a0b0c0d0e");
    // A repeated id is refused even when both values are equal, while other parameters are
    // ignored, as x is in the check before.
    EXPECT_EQ(read::id_param(Params{{"id", "0a0b0c0d0e"}, {"id", "0a0b0c0d0e"}}).error(), "duplicate field `id`");
    EXPECT_EQ(read::id_param(Params{}).error(), "missing field `id`");
    EXPECT_EQ(read::id_param(Params{{"id", "0a0b"}}).error(), "Invalid string length");
}

// Text that is not JSON is named at its offending character, wherever the
// reader meets it: in a record, in a skipped value, or after the value.
TEST(Readers, SyntaxFaultsNameTheOffendingCharacter) {
    struct Row {
        const char* body;
        const char* want;
    };
    // Columns count from 1, and the fault is placed at the character that cannot follow, not at
    // the one before it. In the first row the comma is column 13 and the brace behind it column
    // 14, which is reported. For 01 the zero is already a complete number, so the 1 at column 11
    // is named. Blanks are passed over: where the comma between two keys is missing, the quote at
    // column 14 is named, not the blank at 13.
    const std::vector<Row> rows{
        {R"({"token":"t",})", "trailing comma at line 1 column 14"},
        {"{\n  \"token\": \"t\",\n}", "trailing comma at line 3 column 1"},
        {R"({"token":"t" "force":true})", "expected `,` or `}` at line 1 column 14"},
        {R"({"token" "t"})", "expected `:` at line 1 column 10"},
        {R"({"token":"t",5:1})", "key must be a string at line 1 column 14"},
        {R"({"token":01})", "invalid number at line 1 column 11"},
        {R"({"token":"t","x":[1 2]})", "expected `,` or `]` at line 1 column 21"},
        {R"({"token":"t","x":[1,]})", "trailing comma at line 1 column 21"},
        {R"({"token":"t","x":1.})", "invalid number at line 1 column 20"},
        {R"({"token":"t"} x)", "trailing characters at line 1 column 15"},
    };
    for (const auto& row : rows) {
        auto r = read::body<api::LoginRequest>(row.body);
        ASSERT_FALSE(r) << row.body;
        EXPECT_EQ(r.error().to_string(), row.want) << row.body;
    }
}

// Values quoted into messages: only what JSON must escape is escaped.
TEST(Readers, QuotedTexts) {
    // Quote, backslash and the control characters are escaped, with short forms for line feed and
    // tab and four hex digits for 0x01 and 0x1f. The slash, the delete character 0x7f and text
    // beyond ASCII pass through unchanged.
    EXPECT_EQ(json::quote("a\"b\\c/\n\t\x01\x1f\x7f é网"), "\"a\\\"b\\\\c/\\n\\t\\u0001\\u001f\x7f é网\"");
    // The string is decoded while reading and escaped again for the message, so the quote and line
    // feed come back in escaped form.
    EXPECT_EQ(read::body<api::LoginRequest>(R"({"token":"t","force":"a\"\n"})").error().message,
              "invalid type: string \"a\\\"\\n\", expected a boolean");
}

// The daemon answers malformed text with 400 and a misfit with 422, so the
// reader tells the two apart.
TEST(Readers, MalformedTextAndMisfitAreTold) {
    struct Row {
        const char* body;
        bool syntax;
    };
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // The split does not follow JSON validity strictly: an array with an element too many counts
    // as malformed, although it is valid JSON, while one that is too short is a misfit. A missing
    // field, a repeated one and a wrong type are misfits as well.
    const std::vector<Row> rows{
        {"", true},
        {"{", true},
        {R"({"token":"t")", true},
        {R"({"token":"t",})", true},
        {R"({"token":tru})", true},
        {R"({"token":"t"} x)", true},
        {R"(["u","t",false,1])", true},
        {"{\"token\":\"a\xff\"}", true},
        {R"({"token":5})", false},
        {R"({})", false},
        {R"({"token":"t","token":"t"})", false},
        {R"(["u"])", false},
        {R"("text")", false},
        {R"({"token":"t","force":null})", false},
    };
    for (const auto& row : rows) {
        auto r = read::body<api::LoginRequest>(row.body, 128);
        ASSERT_FALSE(r) << row.body;
        EXPECT_EQ(r.error().syntax, row.syntax) << row.body << ": " << r.error().message;
    }
    // Nesting beyond the limit counts as malformed text, even inside a value that is skipped.
    auto nested = read::body<api::LoginRequest>(R"({"token":"t","x":)" + deep + "}", 128);
    ASSERT_FALSE(nested);
    EXPECT_TRUE(nested.error().syntax);
    // Here and below the JSON is well formed and the value itself is wrong: a mode out of range,
    // an id two digits short and an unknown variant inside a map.
    auto mode = read::body<api::SetCapabilities>(R"({"super_layer":3})", 128);
    ASSERT_FALSE(mode);
    EXPECT_FALSE(mode.error().syntax);
    auto id = read::body<api::ConnectRequest>(R"({"network":"0a0b0c"})", 128);
    ASSERT_FALSE(id);
    EXPECT_FALSE(id.error().syntax);
    auto meta = read::body<api::SetOverridePaths>(R"({"network":"0a0b0c0d","paths":{"0102030405":"Bad"}})", 128);
    ASSERT_FALSE(meta);
    EXPECT_FALSE(meta.error().syntax);
}
