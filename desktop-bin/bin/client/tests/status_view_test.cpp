// The status views' text, with and without colours, and what each fetches.

#include <gtest/gtest.h>

#include "fake_daemon.hpp"
#include "tarnwick_cli/status_view.hpp"
#include "tarnwick_records/readers.hpp"

using namespace tarnwick_cli;
using tarnwick_cli::testing::Answer;
using tarnwick_cli::testing::FakeDaemon;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Decodes a JSON body with the records reader. A failure is recorded with the body and the
// reader's error, and the test goes on with a default T, because ASSERT can't be used in a
// function that returns a value.
template <class T>
T parse(const std::string& body) {
    auto r = tarnwick_records::read::body<T>(body);
    EXPECT_TRUE(r) << body << ": " << r.error().to_string();
    return r ? *r : T{};
}

// A bare JSON member without braces or commas; whoever splices it in adds them.
const std::string kVersion = R"("version":{"version":"0.5.0-dev","commit":"c","build_date":"d"})";

// Builds a logged-in status. rest must be one or more JSON members, without outer braces or a
// leading comma.
DaemonStatus status(const std::string& rest) {
    return parse<DaemonStatus>(R"({"login":true,)" + kVersion + "," + rest + "}");
}

}  // namespace

TEST(StatusView, LatencyCell) {
    struct Case {
        std::uint32_t latency;
        std::string plain;
        std::string coloured;
    };
    // The values sit on both sides of the colour limits: up to 50 is green, 51 to 100 yellow, 101
    // and more magenta. The cell is padded to five columns by its visible digits, with the padding
    // after the colour reset, so 7 gets four spaces in both forms. Longer numbers are not cut, and
    // the largest 32-bit value prints like any other.
    const std::vector<Case> cases{
        {7, "7    ", "\x1b[32m7\x1b[0m    "},
        {50, "50   ", "\x1b[32m50\x1b[0m   "},
        {51, "51   ", "\x1b[33m51\x1b[0m   "},
        {100, "100  ", "\x1b[33m100\x1b[0m  "},
        {101, "101  ", "\x1b[35m101\x1b[0m  "},
        {123456, "123456", "\x1b[35m123456\x1b[0m"},
        {4294967295u, "4294967295", "\x1b[35m4294967295\x1b[0m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(style_lat(c.latency, false), c.plain) << c.latency;
        EXPECT_EQ(style_lat(c.latency, true), c.coloured) << c.latency;
    }
}

TEST(StatusView, BareStatus) {
    struct Case {
        const char* label;
        std::string body;
        std::string out;
    };
    // Logged out, the output is NotLogin alone. A null or absent client prints as Unknown, the
    // super layer lines appear only when the status has that member, and "Connected to:" only when
    // there are networks. Several addresses are joined with a comma, while an empty list leaves a
    // trailing space after the id. Routes come from the daemon, so the escape character in one is
    // printed as text.
    const std::vector<Case> cases{
        {"not logged in", R"({"login":false,)" + kVersion + R"(,"networks":[]})", "NotLogin\n"},
        {"the example",
         R"({"login":true,)" + kVersion +
             R"(,"client":{"id":"1a2b3c4d05"},"networks":[{"id":"0a1b2c3d","address":["10.20.0.5/16"],"paths":{},"override_paths":{}}],"super_layer":{"mode":1,"routes":["192.168.10.0/24"]}})",
         "Running 1a2b3c4d05\nSuper Layer: nat\n- 192.168.10.0/24\nConnected to: \n  0a1b2c3d 10.20.0.5/16\n"},
        {"no client, mode 2 without routes, a network without address, two addresses",
         R"({"login":true,)" + kVersion +
             R"(,"client":null,"networks":[{"id":"01010101","address":[],"paths":{},"override_paths":{}},{"id":"02020202","address":["10.0.0.1/8","fd00::1/64"],"paths":{},"override_paths":{}}],"super_layer":{"mode":2,"routes":[]}})",
         "Running Unknown\nSuper Layer: l3-router\nConnected to: \n  01010101 \n  02020202 10.0.0.1/8,fd00::1/64\n"},
        {"mode 0, no networks",
         R"({"login":true,)" + kVersion + R"(,"networks":[],"super_layer":{"mode":0,"routes":["\u001b[2J"]}})",
         "Running Unknown\nSuper Layer: off\n- \\u{1b}[2J\n"},
        {"no super layer", R"({"login":true,)" + kVersion + R"(,"client":{"id":"0102030405"},"networks":[]})",
         "Running 0102030405\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dump_bare_status(parse<DaemonStatus>(c.body), false), c.out) << c.label;
    // Reuses the third case by its index, so a row inserted before it would change what is tested
    // here. The network without an address still gets its colour codes, with nothing between them.
    EXPECT_EQ(
        dump_bare_status(parse<DaemonStatus>(cases[2].body), true),
        "\x1b[32mRunning\x1b[0m \x1b[93mUnknown\x1b[0m\nSuper Layer: \x1b[92ml3-router\x1b[0m\nConnected to: \n"
        "  \x1b[96m01010101\x1b[0m \x1b[95m\x1b[0m\n  \x1b[96m02020202\x1b[0m \x1b[95m10.0.0.1/8,fd00::1/64\x1b[0m\n");
}

TEST(StatusView, RelayView) {
    // Groups are given as 5, 1, 3 and must print as 1, 3, 5. The relays inside a group keep the
    // order they came in, so 32 stays ahead of 31. Relay 12 is not connected and prints as failed,
    // without its latency of 0.
    const auto groups = parse<std::vector<OrbGroupStatus>>(
        R"([{"id":5,"status":[],"latency":4294967295},)"
        R"({"id":1,"status":[{"id":11,"latency":33,"connected":true},{"id":12,"latency":0,"connected":false}],"latency":35},)"
        R"({"id":3,"status":[{"id":32,"latency":120,"connected":true},{"id":31,"latency":60,"connected":true}],"latency":61}])");
    EXPECT_EQ(dump_orb_status(groups, false),
              "1:  latency 35   \n"
              "  11:  latency 33   \n"
              "  12: failed\n"
              "3:  latency 61   \n"
              "  32:  latency 120  \n"
              "  31:  latency 60   \n"
              "5:  latency 4294967295\n");
    // groups[1] is the group with id 1, since the index follows the input order and not the
    // printed one.
    EXPECT_EQ(dump_orb_status({groups[1]}, true),
              "\x1b[34m\x1b[1m\x1b[4m1\x1b[0m:  latency \x1b[32m35\x1b[0m   \n"
              "  \x1b[36m\x1b[1m11\x1b[0m:  latency \x1b[32m33\x1b[0m   \n"
              "  \x1b[36m\x1b[1m12\x1b[0m: \x1b[31mfailed\x1b[0m\n");
    EXPECT_EQ(dump_orb_status({}, false), "");
}

TEST(StatusView, PeerView) {
    // Keys out of order and in upper case: printed in the order of the ids.
    const auto peers = parse<std::map<DeviceID, P2PInfo>>(
        R"({"1a2b3c4d06":{"state":3,"latency":9,"candidates":[{"address":"192.0.2.1:1","connected":true,"latency":9,"state":"Succeed"}],"endpoint":null},)"
        R"("1A2B3C4D05":{"state":2,"latency":12,"candidates":[{"address":"203.0.113.7:50000","connected":true,"latency":12,"state":"Succeed"},{"address":"198.51.100.4:50000","connected":false,"latency":0,"state":"Failed"}],"endpoint":"203.0.113.7:50000"},)"
        R"("0000000001":{"state":0,"latency":5,"candidates":[],"endpoint":"[2001:db8::1]:7000"},)"
        R"("0000000002":{"state":4,"latency":5,"candidates":[]},)"
        R"("0000000003":{"state":1,"latency":5,"candidates":[]}})");
    const DaemonStatus st = status(R"("networks":[])");
    // State 1 prints as Failed, 2 as Connected and 3 as Run; 0 and 4 both give Unknown. The word
    // is padded to 12 columns, and a latency follows only for Connected. An endpoint adds "via" in
    // any state shown with one, while a null and an absent endpoint both print nothing. The third
    // argument adds a line per candidate, in input order, with a latency only where connected is
    // true.
    EXPECT_EQ(dump_p2p_status(st, peers, true, false),
              "0000000001: Unknown     via [2001:db8::1]:7000\n"
              "0000000002: Unknown     \n"
              "0000000003: Failed      \n"
              "1a2b3c4d05: Connected   latency 12    via 203.0.113.7:50000\n"
              "    203.0.113.7:50000  true  latency 12   \n"
              "    198.51.100.4:50000  false\n"
              "1a2b3c4d06: Run         \n"
              "    192.0.2.1:1  true  latency 9    \n");
    EXPECT_EQ(dump_p2p_status(st, peers, false, false),
              "0000000001: Unknown     via [2001:db8::1]:7000\n"
              "0000000002: Unknown     \n"
              "0000000003: Failed      \n"
              "1a2b3c4d05: Connected   latency 12    via 203.0.113.7:50000\n"
              "1a2b3c4d06: Run         \n");
    // The first peer's key was given in upper case, so finding it by the lower-case id shows that
    // both parse to the same DeviceID. Both ids must be in peers, because the results of find()
    // are dereferenced directly.
    std::map<DeviceID, P2PInfo> two{*peers.find(*DeviceID::from_str("1a2b3c4d05")),
                                    *peers.find(*DeviceID::from_str("1a2b3c4d06"))};
    // The state word is coloured and its padding follows the reset, so the columns match the plain
    // form: Connected is followed by three spaces and Run by nine.
    EXPECT_EQ(dump_p2p_status(st, two, false, true),
              "\x1b[94m1a2b3c4d05\x1b[0m: \x1b[92mConnected\x1b[0m   latency \x1b[32m12\x1b[0m    via "
              "\x1b[96m203.0.113.7:50000\x1b[0m\n"
              "\x1b[94m1a2b3c4d06\x1b[0m: \x1b[93m\x1b[5mRun\x1b[0m         \n");
}

TEST(StatusView, NetworkView) {
    // Paths are given in descending id order in the first network and must print ascending. Its
    // relay paths carry endpoints that must not appear in the output; only the Direct path prints
    // "via".
    const DaemonStatus st =
        status(R"("networks":[{"id":"0a1b2c3d","address":["10.20.0.5/16"],"override_paths":{},"paths":{)"
               R"("1a2b3c4d08":{"target":"1a2b3c4d08","meta":"Auto","endpoint":null},)"
               R"("1a2b3c4d07":{"target":"1a2b3c4d07","meta":"Direct","endpoint":"203.0.113.7:50000"},)"
               R"("1a2b3c4d06":{"target":"1a2b3c4d06","meta":{"MultiOrb":[3,7]},"endpoint":"192.0.2.9:7000"},)"
               R"("1a2b3c4d05":{"target":"1a2b3c4d05","meta":{"Orb":3},"endpoint":"192.0.2.9:7000"}}},)"
               R"({"id":"0b0b0b0b","address":[],"override_paths":{},"paths":{)"
               R"("0000000009":{"target":"0000000009","meta":"Direct","endpoint":null},)"
               R"("000000000a":{"target":"000000000a","meta":{"Orb":99},"endpoint":null},)"
               R"("000000000b":{"target":"000000000b","meta":"Direct","endpoint":null}}},)"
               R"({"id":"0c0c0c0c","address":["10.0.0.1/8"],"override_paths":{},"paths":{}}])");
    // Only group 3 is known. The path over 3 and 7 therefore shows the 41 of group 3, and the one
    // over 99 shows a dash.
    const auto groups = parse<std::vector<OrbGroupStatus>>(R"([{"id":3,"status":[],"latency":41}])");
    const auto peers = parse<std::map<DeviceID, P2PInfo>>(
        R"({"1a2b3c4d07":{"state":2,"latency":12,"candidates":[]},"0000000009":{"state":2,"latency":150,"candidates":[]}})");
    // A relay path takes its latency from the groups, a Direct one from the peer map: 1a2b3c4d07
    // finds 12 there, while 000000000b is missing and gets a dash. Auto has no latency at all. The
    // path kind fills 16 columns, followed by two spaces before the latency. Direct lines keep one
    // more space after the padded number even without an endpoint, so 150 ends in three spaces,
    // not two.
    EXPECT_EQ(dump_network_status(st, groups, peers, false),
              "0a1b2c3d 10.20.0.5/16\n"
              "    1a2b3c4d05  Relay(3)          latency 41   \n"
              "    1a2b3c4d06  Relay(3,7)        latency 41   \n"
              "    1a2b3c4d07  Direct            latency 12    via 203.0.113.7:50000\n"
              "    1a2b3c4d08  Auto            \n"
              "0b0b0b0b \n"
              "    0000000009  Direct            latency 150   \n"
              "    000000000a  Relay(99)         latency -    \n"
              "    000000000b  Direct            latency -     \n"
              "0c0c0c0c 10.0.0.1/8\n");
    const DaemonStatus one =
        status(R"("networks":[{"id":"0a1b2c3d","address":["10.20.0.5/16","fd00::5/64"],"override_paths":{},"paths":{)"
               R"("1a2b3c4d05":{"target":"1a2b3c4d05","meta":{"Orb":3},"endpoint":null},)"
               R"("1a2b3c4d06":{"target":"1a2b3c4d06","meta":{"MultiOrb":[3,7]},"endpoint":null},)"
               R"("1a2b3c4d07":{"target":"1a2b3c4d07","meta":"Direct","endpoint":"203.0.113.7:50000"},)"
               R"("1a2b3c4d08":{"target":"1a2b3c4d08","meta":"Auto","endpoint":null}}}])");
    // In a relay cell only the word and the brackets are coloured, cyan for one group and blue for
    // several; the numbers between them stay plain. Padding again counts visible characters, so
    // Relay(3) is followed by ten spaces and Relay(3,7) by eight.
    EXPECT_EQ(dump_network_status(one, groups, peers, true),
              "\x1b[96m0a1b2c3d\x1b[0m \x1b[95m10.20.0.5/16,fd00::5/64\x1b[0m\n"
              "    1a2b3c4d05  \x1b[96mRelay(\x1b[0m3\x1b[96m)\x1b[0m          latency \x1b[32m41\x1b[0m   \n"
              "    1a2b3c4d06  \x1b[94mRelay(\x1b[0m3,7\x1b[94m)\x1b[0m        latency \x1b[32m41\x1b[0m   \n"
              "    1a2b3c4d07  \x1b[92mDirect\x1b[0m            latency \x1b[32m12\x1b[0m    via "
              "\x1b[97m203.0.113.7:50000\x1b[0m\n"
              "    1a2b3c4d08  \x1b[31mAuto\x1b[0m            \n");
}

TEST(StatusView, FetchesInOrderAndStopsAtTheFirstFailure) {
    FakeDaemon daemon;
    TarnwickClient client{daemon.base_url(), 5000, 30000};
    // Returns the paths of the requests recorded so far. The log isn't cleared between the steps,
    // so each expected list below repeats the earlier requests and adds the new ones at its end.
    auto targets = [&] {
        std::vector<std::string> out;
        for (const auto& r : daemon.requests())
            out.push_back(r.target);
        return out;
    };
    // Status unreadable: nothing more is fetched.
    daemon.answer("GET /healthz", Answer{.body = "{}"});
    auto r = dump_status(client, status_command::Networks{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "error decoding response body");
    EXPECT_EQ(targets(), (std::vector<std::string>{"/healthz"}));

    // The relay list unreadable: the peer map is not fetched.
    daemon.answer("GET /healthz", Answer{.body = R"({"login":false,)" + kVersion + R"(,"networks":[]})"});
    daemon.answer("GET /debug/orb", Answer{.body = "[]"});
    // The status says login is false, yet the relay list is still requested, so being logged out
    // doesn't end the fetch early.
    r = dump_status(client, status_command::Networks{});
    ASSERT_FALSE(r);
    EXPECT_EQ(targets(), (std::vector<std::string>{"/healthz", "/healthz", "/debug/orb"}));

    // "p2p" fetches only the peer map after the status.
    daemon.answer("GET /debug/p2p", Answer{.body = "5"});
    // /debug/orb still has its unreadable answer from the step before; it does no harm because
    // this command doesn't ask for it.
    r = dump_status(client, status_command::P2P{true});
    ASSERT_FALSE(r);
    EXPECT_EQ(targets(), (std::vector<std::string>{"/healthz", "/healthz", "/debug/orb", "/healthz", "/debug/p2p"}));

    // Nothing listening: bare status prints "Stopped" (a success); the subcommands fail.
    daemon.stop();
    r = dump_status(client, status_command::Orb{});
    ASSERT_FALSE(r);
    // The kind is checked rather than the message, as it separates a daemon that isn't running
    // from one that answers badly.
    EXPECT_EQ(r.error().kind(), Error::Kind::NotListening);
}
