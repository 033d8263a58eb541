/*
 * Checks the client library against an in-process fake daemon at three levels: single client
 * calls, whole commands run through dispatch, and the check of who owns the server's end of a
 * connection. In the first two, a test scripts the daemon's answer for a route, makes the call,
 * and compares either the requests the daemon recorded or the text of the resulting error. Errors
 * are compared as the full chain of message and causes, or as the printed report, so wording and
 * order both count. The ownership tests use no network at all: the kernel's answers and the pauses
 * are both supplied by the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "error_chain.hpp"
#include "fake_daemon.hpp"
#include "tarnwick_cli/client.hpp"
#include "tarnwick_cli/dispatch.hpp"

using namespace tarnwick_cli;
using tarnwick_cli::testing::chain;
using tarnwick_cli::testing::Answer;
using tarnwick_cli::testing::FakeDaemon;

// Answers are written naming only what differs from the default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Takes the parse result without looking at it, so it is only for well-formed literals: eight hex
// digits for a network here, ten for a device in the helper below.
NetId net(const char* s) {
    return *NetId::from_str(s);
}
DeviceID dev(const char* s) {
    return *DeviceID::from_str(s);
}

// A status record the client accepts as complete. The tests read back only its login flag.
const std::string kStatus =
    R"({"login":true,"version":{"version":"0.5.0-dev","commit":"c","build_date":"d"},"client":{"id":"0102030405"},)"
    R"("networks":[],"super_layer":null,"exit_node":null,"settings":null})";

// The daemon is declared before the client because the client is built from its address. Every
// test gets a fresh pair, so scripts and recorded requests do not carry over. The last number is
// the total limit for a call in milliseconds.
struct ClientTest : ::testing::Test {
    FakeDaemon daemon;
    TarnwickClient client{daemon.base_url(), 5000, 30000};
};

}  // namespace

// No answers are scripted, so each call succeeds on the daemon's default answer, and the test is
// about what was sent.
TEST_F(ClientTest, ChangingRequestsSendTheirRecords) {
    ASSERT_TRUE(client.login({"https://ctl", "tok", true}));
    ASSERT_TRUE(client.logout());
    ASSERT_TRUE(client.connect_to(net("0a1b2c3d")));
    ASSERT_TRUE(client.disconnect(net("0a1b2c3d")));
    ASSERT_TRUE(client.disconnect_all());
    // Values left out must still appear in the record as explicit nulls, not as missing fields;
    // the expected bodies below pin this for the exit node, the capabilities and the route
    // permission.
    ASSERT_TRUE(client.set_exit_node(std::nullopt, std::nullopt));
    ASSERT_TRUE(client.set_override_path(net("01020304"), {{dev("0a0b0c0d0e"), PathMeta::orb(3)}}));
    ASSERT_TRUE(client.set_capabilities(true, std::nullopt));
    ASSERT_TRUE(client.set_super_layer_routes({}));
    ASSERT_TRUE(client.set_route_permission(std::nullopt, net("01020304")));
    // An empty content_type means the header must be absent, not blank. That is the case for the
    // two requests without a body, /logout and /disconnect-all.
    struct Want {
        std::string target;
        std::optional<std::string> content_type;
        std::string body;
    };
    // One row for each call above, in the same order, since the comparison goes by position. A
    // call added above needs its row at the same place.
    const std::vector<Want> want{
        {"/login", "application/json", R"({"url":"https://ctl","token":"tok","force":true})"},
        {"/logout", std::nullopt, ""},
        {"/connect", "application/json", R"({"network":"0a1b2c3d"})"},
        {"/disconnect", "application/json", R"({"network":"0a1b2c3d"})"},
        {"/disconnect-all", std::nullopt, ""},
        {"/set-exit-node", "application/json", R"({"network":null,"exit_node":null})"},
        {"/set-override-paths", "application/json", R"({"network":"01020304","paths":{"0a0b0c0d0e":{"Orb":3}}})"},
        {"/setting/capabilities", "application/json", R"({"exit_node":true,"super_layer":null})"},
        {"/super-layer/routes", "application/json", R"({"routes":[]})"},
        {"/set-route-permission", "application/json", R"({"permission":null,"network_id":"01020304"})"},
    };
    const auto got = daemon.requests();
    // Ends the test on a mismatch, because the loop below uses the index of want to read got.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].method, "POST") << want[i].target;
        EXPECT_EQ(got[i].target, want[i].target);
        EXPECT_EQ(got[i].content_type, want[i].content_type) << want[i].target;
        EXPECT_EQ(got[i].body, want[i].body) << want[i].target;
    }
}

// Puts one call, connect_to, through the ways a daemon can answer it and checks which become
// errors and how the causes are ordered.
TEST_F(ClientTest, ChangingRequestOutcomes) {
    struct Case {
        const char* label;
        Answer answer;
        std::string want;  // "ok" or the error chain
    };
    // The port differs from run to run, so the URL expected inside the status errors is built from
    // the running daemon.
    const std::string url = daemon.base_url() + "/connect";
    // With a success status, the code in the envelope decides: 0 is success whatever the message
    // says, anything else is a refusal that shows the message, or the code when the message is
    // null. With an error status, a text/plain body is put before the status error. The type is
    // matched without regard to case or a charset suffix, trailing newlines are dropped ("bad\n\n"
    // gives "bad"), and an empty text adds no cause. The 302 is read like any other reply, so its
    // empty body fails to parse at column 0.
    const std::vector<Case> cases{
        {"success", Answer{}, "ok"},
        {"already connected is code 0", Answer{.body = R"({"code":0,"message":"already connected","data":null})"},
         "ok"},
        {"try later is code 0", Answer{.body = R"({"code":0,"message":"try later","data":null})"}, "ok"},
        {"refused in the envelope",
         Answer{.body = R"({"code":4294967295,"message":"the network id: 0a1b2c3d is not exist","data":null})"},
         "connect to 0a1b2c3d failed | the network id: 0a1b2c3d is not exist"},
        {"not logged in", Answer{.body = R"({"code":1,"message":"not login","data":null})"},
         "connect to 0a1b2c3d failed | not login"},
        {"refused without message", Answer{.body = R"({"code":2,"message":null,"data":null})"},
         "connect to 0a1b2c3d failed | the daemon refused with code 2"},
        {"server error", Answer{.status = 500, .body = "boom"},
         "connect to 0a1b2c3d failed | HTTP status server error (500 Internal Server Error) for url (" + url + ")"},
        {"not served", Answer{.status = 404, .content_type = "text/plain", .body = ""},
         "connect to 0a1b2c3d failed | HTTP status client error (404 Not Found) for url (" + url + ")"},
        {"refused with the daemon's text",
         Answer{.status = 403,
                .content_type = "text/plain; charset=utf-8",
                .body = "Forbidden: only root or the local account that made the current login may change the daemon"},
         "connect to 0a1b2c3d failed | Forbidden: only root or the local account that made the current login may "
         "change the daemon | HTTP status client error (403 Forbidden) for url (" +
             url + ")"},
        {"a refusal's text ends at its last line",
         Answer{.status = 422, .content_type = "Text/Plain", .body = "bad\n\n"},
         "connect to 0a1b2c3d failed | bad | HTTP status client error (422 Unprocessable Entity) for url (" + url +
             ")"},
        {"unreadable reply", Answer{.content_type = "text/plain", .body = "ok"},
         "connect to 0a1b2c3d failed | error decoding response body | expected value at line 1 column 1"},
        {"redirect is not followed", Answer{.status = 302, .body = "", .location = "/elsewhere"},
         "connect to 0a1b2c3d failed | error decoding response body | EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        // Replaces the script left by the case before, so all the cases can share one client and
        // one daemon.
        daemon.answer("POST /connect", c.answer);
        auto r = client.connect_to(net("0a1b2c3d"));
        // chain() joins the error and its causes with " | ", outermost first, so one string covers
        // the context, the causes and their order.
        EXPECT_EQ(r ? "ok" : chain(r.error()), c.want) << c.label;
    }
    // Looks at the requests of all the cases together; a followed redirect would show up here as
    // /elsewhere.
    for (const auto& r : daemon.requests())
        EXPECT_EQ(r.target, "/connect") << "only the one route is asked, redirects are not followed";
}

// Reads differ in how much they tolerate: the status and debug calls parse the body even under a
// 500, while the list of networks treats an error status as a failure and adds its own context.
TEST_F(ClientTest, StatusAndDebugReads) {
    // The route does two jobs: it says where the answer is scripted and which client call is made.
    // A successful read is reduced to a short count such as "orb=1", so it can be compared with
    // the same string field as an error.
    struct Case {
        const char* label;
        std::string route;
        Answer answer;
        std::string want;
    };
    // The columns count characters from 1. In {"message":"x"} the missing login is noticed at the
    // closing brace, column 15; in the record with data twice, the second name ends at column 17
    // and the error is placed on the colon after it, 18. For the debug reads, absent or null data
    // counts as empty, and a record may also come as an array, but only with exactly one element:
    // [null] is accepted, while [] and [null,null] are not.
    const std::vector<Case> cases{
        {"status", "GET /healthz", Answer{.body = kStatus}, "login=1"},
        {"status despite a 500", "GET /healthz", Answer{.status = 500, .body = kStatus}, "login=1"},
        {"status as plain text", "GET /healthz", Answer{.status = 404, .content_type = "text/plain", .body = "Not Found"},
         "error decoding response body | expected value at line 1 column 1"},
        {"status, error answer", "GET /healthz", Answer{.body = R"({"message":"x"})"},
         "error decoding response body | missing field `login` at line 1 column 15"},
        {"orb not login", "GET /debug/orb", Answer{.body = R"({"code":1,"message":"not login","data":null})"},
         "orb=0"},
        {"orb empty data", "GET /debug/orb", Answer{.body = R"({"data":[]})"}, "orb=0"},
        {"orb no data", "GET /debug/orb", Answer{.body = "{}"}, "orb=0"},
        {"orb one group", "GET /debug/orb",
         Answer{.body = R"({"code":0,"message":null,"data":[{"id":1,"status":[],"latency":3}]})"}, "orb=1"},
        {"orb data twice", "GET /debug/orb", Answer{.body = R"({"data":[],"data":[]})"},
         "error decoding response body | duplicate field `data` at line 1 column 18"},
        {"orb empty array", "GET /debug/orb", Answer{.body = "[]"},
         "error decoding response body | invalid length 0, expected struct ApiResponse with 1 element at line 1 "
         "column 2"},
        {"orb [null]", "GET /debug/orb", Answer{.body = "[null]"}, "orb=0"},
        {"orb two elements", "GET /debug/orb", Answer{.body = "[null,null]"},
         "error decoding response body | invalid length 2, expected struct ApiResponse with 1 element at line 1 "
         "column 6"},
        {"p2p message only", "GET /debug/p2p", Answer{.status = 500, .body = R"({"message":"x"})"}, "p2p=0"},
        {"p2p one peer", "GET /debug/p2p",
         Answer{.body = R"({"data":{"0102030405":{"state":2,"latency":1,"candidates":[],"endpoint":null}}})"},
         "p2p=1"},
        {"networks empty", "GET /available-network", Answer{.body = R"({"networks":[]})"}, "networks=0"},
        {"networks", "GET /available-network", Answer{.body = R"({"networks":[{"id":"0a0b0c0d"}]})"},
         "networks=1"},
        {"networks 500", "GET /available-network", Answer{.status = 500, .body = ""},
         "get available networks failed | HTTP status server error (500 Internal Server Error) for url (" +
             daemon.base_url() + "/available-network)"},
        {"networks refused with the daemon's text", "GET /available-network",
         Answer{.status = 403, .content_type = "text/plain; charset=utf-8", .body = "Forbidden"},
         "get available networks failed | Forbidden | HTTP status client error (403 Forbidden) for url (" +
             daemon.base_url() + "/available-network)"},
        {"networks not login", "GET /available-network",
         Answer{.body = R"({"code":1,"message":"not login","data":null})"},
         "error decoding response body | missing field `networks` at line 1 column 44"},
    };
    for (const auto& c : cases) {
        daemon.answer(c.route, c.answer);
        std::string got;
        // Picks the call by the route's text. The last branch takes whatever is left, which is
        // only GET /available-network in this table, so a case with a new route needs a branch of
        // its own.
        if (c.route == "GET /healthz") {
            auto r = client.get_status();
            // The flag is a bool, which to_string prints as 1 or 0, hence "login=1".
            got = r ? "login=" + std::to_string(r->login) : chain(r.error());
        } else if (c.route == "GET /debug/orb") {
            auto r = client.get_orb_status();
            got = r ? "orb=" + std::to_string(r->size()) : chain(r.error());
        } else if (c.route == "GET /debug/p2p") {
            auto r = client.get_p2p_status();
            got = r ? "p2p=" + std::to_string(r->size()) : chain(r.error());
        } else {
            auto r = client.available_networks();
            got = r ? "networks=" + std::to_string(r->size()) : chain(r.error());
        }
        EXPECT_EQ(got, c.want) << c.label;
    }
}

// A refused connection must have a kind of its own, so that callers can tell a daemon that is not
// running from one that answers badly.
TEST(Client, NothingListeningIsToldApart) {
    std::string url;
    {
        // Lives only to the end of this block. Its address is copied out first, which leaves a URL
        // on which nothing listens any more.
        FakeDaemon gone;
        url = gone.base_url();
    }
    TarnwickClient client(url, 5000, 30000);
    auto st = client.get_status();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), Error::Kind::NotListening);
    EXPECT_EQ(st.error().message(), "error sending request for url (" + url + "/healthz)");
    // A change that never reached the daemon keeps the plain sending error as its message; "logout
    // failed" is put in front only when the daemon answered with a refusal.
    auto out = client.logout();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "error sending request for url (" + url + "/logout)") << "no context";
}

TEST(Client, LimitsAndNoProxy) {
    FakeDaemon daemon;
    // Proxy variables are ignored for the daemon's loopback address.
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
    // Made while the proxy variables are set, so a client that honoured them would send its
    // request to port 1 instead of the daemon. The 300 ms total limit keeps the hanging call
    // further down short.
    TarnwickClient client(daemon.base_url(), 5000, 300);
    EXPECT_TRUE(client.logout());
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("ALL_PROXY");
    // A daemon that never answers is given up after the total limit.
    daemon.answer("POST /logout", Answer{.hang = true});
    // Running out of time is reported as kind Other, not NotListening: the daemon took the
    // connection and merely stayed silent. The words "timed out" may stand anywhere in the chain.
    auto r = client.logout();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Other);
    EXPECT_NE(chain(r.error()).find("timed out"), std::string::npos) << chain(r.error());
}

// Dispatch against the fake daemon with a scripted picker.
namespace {
// Runs whole commands with the terminal's selection replaced by a script. Set picks before
// dispatching; afterwards, shown tells how often the picker was opened and with which items, and
// the daemon's record tells what was sent.
struct DispatchTest : ::testing::Test {
    FakeDaemon daemon;
    TarnwickClient client{daemon.base_url(), 5000, 30000};
    std::vector<Result<std::vector<std::size_t>>> picks;  // answers of the picker, in order
    std::vector<std::vector<std::string>> shown;          // items the picker was shown

    // The returned picker holds a pointer to this fixture and must not outlive the test. It uses
    // up picks one at a time and, unlike the daemon's answers, does not repeat the last one.
    Picker picker() {
        return [this](std::string_view prompt, const std::vector<std::string>& items)
                   -> Result<std::vector<std::size_t>> {
            // An ASSERT cannot be used here, as it returns without a value and this lambda must
            // return one.
            EXPECT_EQ(prompt, kConnectPrompt);
            shown.push_back(items);
            // The current call is already in shown, so the first call has size 1 and reads
            // picks[0]. A call beyond the script gets an error, which ends a command that would
            // otherwise keep asking.
            if (shown.size() > picks.size())
                return std::unexpected(Error("no more scripted picks"));
            return picks[shown.size() - 1];
        };
    }
    // Flattens each request to "METHOD /path body", or "METHOD /path" without a trailing blank
    // when there is no body, so that one comparison covers number, order and content.
    std::vector<std::string> targets_and_bodies() {
        std::vector<std::string> out;
        for (const auto& r : daemon.requests())
            out.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
        return out;
    }
};
CliArgs args_of(Command c) {
    return CliArgs{std::move(c)};
}
}  // namespace

TEST_F(DispatchTest, ConnectPickerRepeatsOnEmptyChoiceAndKeepsListOrder) {
    daemon.answer("GET /available-network",
                  Answer{.body = R"({"networks":[{"id":"0a0a0a0a"},{"id":"0b0b0b0b"},{"id":"0c0c0c0c"}]})"});
    // The picker first returns no choice, then positions 1 and 2. An empty choice is not an error;
    // the picker simply opens again.
    picks = {std::vector<std::size_t>{}, std::vector<std::size_t>{1, 2}};
    ASSERT_TRUE(dispatch(args_of(command::Connect{}), client, picker()));
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], (std::vector<std::string>{"0a0a0a0a", "0b0b0b0b", "0c0c0c0c"}));
    // Only one GET although the picker opened twice: the list is fetched once and reused.
    // Positions 1 and 2 become 0b0b0b0b and 0c0c0c0c, each sent in a request of its own.
    EXPECT_EQ(targets_and_bodies(),
              (std::vector<std::string>{"GET /available-network", R"(POST /connect {"network":"0b0b0b0b"})",
                                        R"(POST /connect {"network":"0c0c0c0c"})"}));
}

// Ids given on the command line are sent as they stand, one request each, without removing
// duplicates.
TEST_F(DispatchTest, ConnectSendsARepeatedIdAgain) {
    const NetId n = *NetId::from_str("01010101");
    ASSERT_TRUE(dispatch(args_of(command::Connect{{n, n}}), client, picker()));
    EXPECT_EQ(targets_and_bodies(), (std::vector<std::string>{R"(POST /connect {"network":"01010101"})",
                                                              R"(POST /connect {"network":"01010101"})"}));
    EXPECT_TRUE(shown.empty()) << "ids given: no picker";
}

TEST_F(DispatchTest, ConnectStopsAtTheFirstFailureAndPickerErrorsEnd) {
    // A daemon that fails the first connect must end the command there, with the first id in the
    // error.
    daemon.answer("POST /connect", Answer{.status = 500, .body = ""});
    auto r = dispatch(args_of(command::Connect{{*NetId::from_str("01010101"), *NetId::from_str("02020202")}}), client,
                      picker());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "connect to 01010101 failed");
    EXPECT_EQ(daemon.requests().size(), 1u) << "the second id is never sent";

    // A picker that is left ends the command; nothing is connected.
    daemon.answer("GET /available-network", Answer{.body = R"({"networks":[{"id":"0a0a0a0a"}]})"});
    // The first dispatch had its ids and never opened the picker, so this is still the entry for
    // the picker's first call.
    picks = {std::unexpected(Error("the selection was left without a choice"))};
    auto left = dispatch(args_of(command::Connect{}), client, picker());
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().message(), "the selection was left without a choice");
    // The last request is the fetch of the list, which shows that no connect followed it.
    EXPECT_EQ(daemon.requests().back().target, "/available-network");
}

// Covers how command-line values are turned into records, including values that a mode does not
// use.
TEST_F(DispatchTest, EverySetCommandSendsItsRecord) {
    const NetId n = *NetId::from_str("01020304");
    const DeviceID d = *DeviceID::from_str("0a0b0c0d0e");
    // The path commands carry two numbers, but the mode decides what is sent: Multi sends both as
    // [3,4], Orb only the first, so the 9 is dropped, and Direct neither. The super layer mode
    // shares the route /setting/capabilities with the capabilities, with Off sent as 0 and Nat as
    // 1. A Disconnect without ids goes to /disconnect-all instead of sending an empty list.
    const std::vector<Command> commands{
        command::Set{set_command::UseExitNode{}},
        command::Set{set_command::UseExitNode{n, d}},
        command::Set{set_command::Path{n, d, PathEnum::Multi, 3, 4}},
        command::Set{set_command::Path{n, d, PathEnum::Orb, 3, 9}},
        command::Set{set_command::Path{n, d, PathEnum::Direct, 3, 4}},
        command::Set{set_command::Capabilities{true, std::nullopt}},
        command::Set{set_command::Capabilities{std::nullopt, ArgSuperLayerMode::Off}},
        command::Set{set_command::SuperLayer{super_layer_command::Mode{ArgSuperLayerMode::Nat}}},
        command::Set{set_command::SuperLayer{super_layer_command::Routes{{"10.0.0.0/8", "fd00::/8"}, false}}},
        command::Set{set_command::SuperLayer{super_layer_command::Routes{{}, true}}},
        command::Set{set_command::AcceptRoutes{}},
        command::Set{set_command::AcceptRoutes{true, n}},
        command::Logout{},
        command::Disconnect{},
        command::Disconnect{{n}},
    };
    // Stops at the first command that fails; the comparison below goes by position and needs all
    // of them in the order of the list.
    for (const auto& c : commands)
        ASSERT_TRUE(dispatch(args_of(c), client, picker()));
    EXPECT_EQ(targets_and_bodies(),
              (std::vector<std::string>{
                  R"(POST /set-exit-node {"network":null,"exit_node":null})",
                  R"(POST /set-exit-node {"network":"01020304","exit_node":"0a0b0c0d0e"})",
                  R"(POST /set-override-paths {"network":"01020304","paths":{"0a0b0c0d0e":{"MultiOrb":[3,4]}}})",
                  R"(POST /set-override-paths {"network":"01020304","paths":{"0a0b0c0d0e":{"Orb":3}}})",
                  R"(POST /set-override-paths {"network":"01020304","paths":{"0a0b0c0d0e":"Direct"}})",
                  R"(POST /setting/capabilities {"exit_node":true,"super_layer":null})",
                  R"(POST /setting/capabilities {"exit_node":null,"super_layer":0})",
                  R"(POST /setting/capabilities {"exit_node":null,"super_layer":1})",
                  R"(POST /super-layer/routes {"routes":["10.0.0.0/8","fd00::/8"]})",
                  R"(POST /super-layer/routes {"routes":[]})",
                  R"(POST /set-route-permission {"permission":null,"network_id":null})",
                  R"(POST /set-route-permission {"permission":true,"network_id":"01020304"})",
                  "POST /logout",
                  "POST /disconnect-all",
                  R"(POST /disconnect {"network":"01020304"})",
              }));
}

TEST_F(DispatchTest, LoginWithTokenSendsTheRequest) {
    // With a token given, the login is a single request. The address was left out and is sent as
    // null.
    ASSERT_TRUE(dispatch(args_of(command::Login{"tok", false, std::nullopt, true}), client, picker()));
    EXPECT_EQ(targets_and_bodies(),
              (std::vector<std::string>{R"(POST /login {"url":null,"token":"tok","force":false})"}));
}

// What the program prints after a failed change: the report alone, the
// operation's context and the daemon's message (or the refusal and the
// status error) as its causes, whether the change failed inside the daemon
// or was refused.
TEST_F(DispatchTest, AFailedChangeIsReportedAsItsContextAndCauses) {
    const NetId n = *NetId::from_str("01010101");
    const std::string url = daemon.base_url();
    // Both arguments are pasted in as raw JSON, so a message must bring its own quotes. The logout
    // case below needs the raw string delimiter j because its text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    auto envelope = [](const std::string& code, const std::string& message) {
        return Answer{.body = R"({"code":)" + code + R"(,"message":)" + message + R"(,"data":null})"};
    };
    // The route must be the one the command really calls; otherwise the scripted answer is never
    // used and the daemon gives its default.
    struct Case {
        const char* label;
        Command command;
        std::string route;
        Answer answer;
        std::string want;  // "ok" or what standard error shows
    };
    // A single cause is printed indented without a number, while two or more are numbered from 0,
    // as in the last case. Code 0 gives "ok" even with a message, as with "already connected".
    const std::vector<Case> cases{
        {"login failed inside", command::Login{"tok", false, std::nullopt, true}, "POST /login",
         envelope("4294967295", R"("error: platform config error")"),
         "Error: login failed\n\nCaused by:\n    error: platform config error\n"},
        {"connect failed inside", command::Connect{{n}}, "POST /connect",
         envelope("4294967295", R"("error: tarnwick core: rpc call failed")"),
         "Error: connect to 01010101 failed\n\nCaused by:\n    error: tarnwick core: rpc call failed\n"},
        {"logout failed inside", command::Logout{}, "POST /logout",
         envelope("4294967295", R"j("error: failed to save settings: Read-only file system (os error 30)")j"),
         "Error: logout failed\n\nCaused by:\n    error: failed to save settings: Read-only file system (os error "
         "30)\n"},
        {"setting failed inside", command::Set{set_command::Capabilities{true, std::nullopt}},
         "POST /setting/capabilities", envelope("4294967295", R"("error: something went wrong")"),
         "Error: set capabilities failed\n\nCaused by:\n    error: something went wrong\n"},
        {"success", command::Logout{}, "POST /logout", Answer{}, "ok"},
        {"already connected", command::Connect{{n}}, "POST /connect", envelope("0", R"("already connected")"), "ok"},
        {"not logged in", command::Connect{{n}}, "POST /connect", envelope("1", R"("not login")"),
         "Error: connect to 01010101 failed\n\nCaused by:\n    not login\n"},
        {"unknown exit node", command::Set{set_command::UseExitNode{n, *DeviceID::from_str("0a0b0c0d0e")}},
         "POST /set-exit-node", envelope("2", R"("exit node 0a0b0c0d0e not found")"),
         "Error: set exit node failed\n\nCaused by:\n    exit node 0a0b0c0d0e not found\n"},
        {"unknown network", command::Connect{{n}}, "POST /connect",
         envelope("4294967295", R"("the network id: 01010101 is not exist")"),
         "Error: connect to 01010101 failed\n\nCaused by:\n    the network id: 01010101 is not exist\n"},
        {"refused with its own text", command::Logout{}, "POST /logout",
         Answer{.status = 403,
                .content_type = "text/plain; charset=utf-8",
                .body = "Forbidden: only root or the local account that made the current login may change the daemon"},
         "Error: logout failed\n\nCaused by:\n    0: Forbidden: only root or the local account that made the current "
         "login may change the daemon\n    1: HTTP status client error (403 Forbidden) for url (" +
             url + "/logout)\n"},
    };
    for (const auto& c : cases) {
        daemon.answer(c.route, c.answer);
        auto r = dispatch(args_of(c.command), client, picker());
        // A success never reaches failure_report(), since there is no error to hand it.
        EXPECT_EQ(r ? "ok" : failure_report(r.error()), c.want) << c.label;
    }
}

// A change the client gives up waiting for goes on in the daemon: the report
// says it may still complete and where to check. A read given up on does not.
TEST(Client, AChangeGivenUpOnMayStillComplete) {
    // Whole seconds are written as "240 s", while the 300 ms used below stays in milliseconds.
    // Here the hint is built directly from the default login limit, so the test need not wait for
    // it.
    EXPECT_EQ(no_answer_hint("the login", CallLimits{}.login),
              "hint: the daemon did not answer within 240 s; the login may still complete: check with tarnwick-cli "
              "status");
    FakeDaemon daemon;
    // The 300 ms total applies to the login as well, in place of its longer default; the hint
    // expected below names it.
    TarnwickClient client(daemon.base_url(), 5000, 300);
    const Picker never;  // no ids are chosen here
    // Scripts all three routes to hang before any command runs, so each dispatch below ends by its
    // time limit.
    for (const char* route : {"POST /login", "POST /connect", "GET /available-network"})
        daemon.answer(route, Answer{.hang = true});
    auto login = dispatch(args_of(command::Login{"tok", false, std::nullopt, true}), client, never);
    ASSERT_FALSE(login);
    const std::string report = failure_report(login.error());
    // Only the two ends of the report are checked: the sending error with its URL comes first, and
    // the hint comes last, set off by a blank line. The causes in between are left open.
    EXPECT_TRUE(report.starts_with("Error: error sending request for url (" + daemon.base_url() + "/login)\n"))
        << report;
    EXPECT_TRUE(
        report.ends_with("\n\nhint: the daemon did not answer within 300 ms; the login may still complete: "
                         "check with tarnwick-cli status\n"))
        << report;

    auto connect = dispatch(args_of(command::Connect{{*NetId::from_str("01010101")}}), client, never);
    ASSERT_FALSE(connect);
    // The hint names the network, so the user knows which connect to check on.
    EXPECT_EQ(connect.error().hint(),
              "hint: the daemon did not answer within 300 ms; the connect to 01010101 may "
              "still complete: check with tarnwick-cli status");

    // Without ids, the command starts by fetching the list. That read hangs, so neither the picker
    // nor a connect is reached, and no hint is given.
    auto list = dispatch(args_of(command::Connect{}), client, never);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().hint(), "") << "a read changes nothing";
    EXPECT_EQ(failure_report(list.error()).find("hint:"), std::string::npos);
}

namespace {

// The kernel's answers about the server's end, one per question, as a test
// sets them; the last one repeats.
class ServerEnds final : public os::sock_diag::Lookup {
public:
    // Needs at least one entry before the first question, because the index below is worked out
    // from its size.
    std::vector<std::expected<os::sock_diag::Uid, std::error_code>> answers;
    std::vector<std::pair<boost::asio::ip::tcp::endpoint, boost::asio::ip::tcp::endpoint>> asked;
    std::expected<os::sock_diag::Uid, std::error_code> tcp_owner(
        const boost::asio::ip::tcp::endpoint& source, const boost::asio::ip::tcp::endpoint& destination) override {
        asked.emplace_back(source, destination);
        // The question is recorded first, so the count starts at 1: with three answers, questions
        // one to four read indexes 0, 1, 2, 2.
        return answers[std::min(asked.size(), answers.size()) - 1];
    }
    // This lookup and the two below must not be used by the check. Each marks the test as failed
    // and returns an empty list only so that the run can go on.
    std::expected<std::vector<os::sock_diag::Listener>, std::error_code> tcp_listeners(std::uint16_t) override {
        ADD_FAILURE() << "only the socket that took the connection counts, not the port's listeners";
        return std::vector<os::sock_diag::Listener>{};
    }
    std::expected<std::vector<os::sock_diag::Listener>, std::error_code> tcp_bound_inactive(std::uint16_t) override {
        ADD_FAILURE() << "only the socket that took the connection counts, not the port's other sockets";
        return std::vector<os::sock_diag::Listener>{};
    }
    std::expected<std::vector<os::sock_diag::UdpSocket>, std::error_code> udp_sockets(std::uint16_t) override {
        ADD_FAILURE() << "the client asks about no UDP socket";
        return std::vector<os::sock_diag::UdpSocket>{};
    }
};

}  // namespace

// Walks through who may own the server's end, here root (0) and the caller's own id, and through
// what happens while the connection has not been accepted yet.
TEST(CheckServer, OnlyRootOrTheCallerMayServeTheConnection) {
    constexpr os::sock_diag::Uid kSelf = 1000;
    using Answer = std::expected<os::sock_diag::Uid, std::error_code>;
    // Stands for a connection that is still waiting to be accepted. The check asks again on this
    // error, whereas a permission error is reported as the cause itself.
    const Answer queued = std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    struct Case {
        const char* label;
        std::vector<Answer> answers;
        const char* error;  // nullptr: allowed
        const char* cause;  // the error's first cause
    };
    // The cases keep a pointer into this string, so it must outlive them and stay unchanged.
    const std::string stranger = "refusing to talk to 127.0.0.1:7141: it is served by local account 65534, not by "
                                 "root or this account";
    // With three queued answers before root's, the check asks four times. The case with a single
    // queued answer repeats it without end, so only the waiting limit can finish it. A stranger is
    // refused even when it accepts late.
    const Case cases[] = {
        {"root's daemon", {0u}, nullptr, nullptr},
        {"the caller's own server", {kSelf}, nullptr, nullptr},
        {"a stranger took it",
         {65534u},
         stranger.c_str(),
         "another program may be posing as the daemon; nothing was sent to it"},
        {"root's daemon accepts a little later", {queued, queued, queued, 0u}, nullptr, nullptr},
        {"a stranger accepts a little later",
         {queued, 65534u},
         stranger.c_str(),
         "another program may be posing as the daemon; nothing was sent to it"},
        {"nobody accepts",
         {queued},
         "cannot tell who listens on 127.0.0.1:7141",
         "the connection was not accepted within 2000 ms"},
        {"no answer from the kernel",
         {std::unexpected(std::make_error_code(std::errc::permission_denied))},
         "cannot tell who listens on 127.0.0.1:7141",
         "Permission denied"},
    };
    // Nothing is opened on these endpoints; they are only values handed to the check, and the
    // server's address and port must match the expected messages.
    const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), 7141);
    const boost::asio::ip::tcp::endpoint client(boost::asio::ip::make_address("127.0.0.1"), 40000);
    for (const Case& c : cases) {
        ServerEnds lookup;
        lookup.answers = c.answers;
        std::chrono::milliseconds paused{0};
        // The pause only adds up the time asked for instead of sleeping, so the case that waits
        // out the whole limit ends at once.
        auto r = check_server(lookup, server, client, kSelf, [&](std::chrono::milliseconds d) { paused += d; });
        // The server's own end of the connection: its address first.
        ASSERT_FALSE(lookup.asked.empty()) << c.label;
        EXPECT_EQ(lookup.asked.front().first, server) << c.label;
        EXPECT_EQ(lookup.asked.front().second, client) << c.label;
        // The total may go past the limit by no more than 50 ms.
        EXPECT_LE(paused, kAcceptWait + std::chrono::milliseconds(50)) << c.label;
        if (c.error == nullptr) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(r.has_value()) << c.label << ": " << r.error().message();
            // Allowed cases must use each scripted answer exactly once: the check goes on past
            // every queued answer and stops at the first owner it learns.
            EXPECT_EQ(lookup.asked.size(), c.answers.size()) << c.label;
        } else {
            ASSERT_FALSE(r.has_value()) << c.label;
            EXPECT_EQ(r.error().message(), c.error) << c.label;
            // Guards the front() below, which is undefined on an empty list.
            ASSERT_FALSE(r.error().causes().empty()) << c.label;
            EXPECT_EQ(r.error().causes().front(), c.cause) << c.label;
        }
    }
}
