// The router and the HTTP layer's own replies, over HTTP/1.1 and HTTP/2.
#include "http_client.hpp"
#include "test_server.hpp"

#include "crash_report/hub.hpp"
#include "logger/logger.hpp"
#include "tarnwick_records/records.hpp"

#include <gtest/gtest.h>

// Table rows leave their trailing fields at the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <mutex>
#include <set>

using namespace tarnwick::api;
namespace rec = tarnwick_records;
using api_test::Fetch;
using api_test::Reply;
using api_test::fetch;

namespace {

// Sends requests through a running server to a small router and compares the replies, over both
// HTTP/1.1 and HTTP/2. Handlers built by make_router pass their reply through note, which records
// in a shared Calls that they ran and under which crash-report hub. The tests read Calls after the
// reply has come, to tell a request that reached a handler from one the router or HTTP layer
// answered itself. A table of rows drives the reply checks, and separate tests cover the origin
// and host check and the hubs.
struct Calls {
    std::atomic<int> handled{0};
    std::mutex mutex;
    // Addresses are kept for comparison only and are never dereferenced.
    std::vector<const crash_report::Hub*> hubs;
    std::vector<std::optional<crash_report::User>> users;
};

// Takes its arguments by value, so the coroutine frame holds its own copy of the pointer and the
// response. The count goes up before the response is returned, so a test that has the reply also
// sees the call.
runtime::Task<Response> note(Calls* calls, Response r) {
    calls->handled++;
    {
        std::lock_guard lock(calls->mutex);
        // Must be read here, inside the handler's run, because the current hub is that of the
        // running request. The lock covers both vectors, so entry i of each belongs to the same
        // call.
        calls->hubs.push_back(&crash_report::current_hub());
        calls->users.push_back(crash_report::current_hub().scope().user);
    }
    co_return r;
}

// Numbered lines make every part of the text different, so a lost, repeated or swapped chunk
// changes the result. The loop stops at the first line that reaches 307200 bytes, and the output
// is the same on each call, which lets the table compare against it.
std::string big_reply() {
    std::string out;
    for (int i = 0; out.size() < 300 * 1024; ++i)
        out += "line " + std::to_string(i) + "\n";
    return out;
}

// A router shaped like the daemon's, with handlers that only note the call.
std::shared_ptr<Router> make_router(Calls& calls) {
    auto r = std::make_shared<Router>();
    // The lambdas copy this pointer, as they run long after this function has returned. The Calls
    // object must therefore outlive the router.
    Calls* c = &calls;
    // Run by the HTTP/2 connection's own task, like the daemon's two.
    r->route("GET", "/metrics", Router::Body::None,
             [c](Request, PathParams) { return note(c, Response::text(200, "m 1\n")); }, Router::Runs::InConnection);
    r->route("GET", "/healthz", Router::Body::None,
             [c](Request, PathParams) { return note(c, Response::json(R"({"login":false})")); },
             Router::Runs::InConnection);
    r->route("GET", "/debug/p2p", Router::Body::None,
             [c](Request, PathParams) { return note(c, Response::json(R"({"code":1})")); });
    // A reply larger than an HTTP/2 stream's first flow-control window and
    // than what the server gathers into one write.
    r->route("GET", "/debug/big", Router::Body::None,
             [c](Request, PathParams) { return note(c, Response::text(200, big_reply())); });
    // The handler gets the id already parsed and echoes it, so the table can see the normalized
    // form: /status/0A0B0C0D0E answers with 0a0b0c0d0e.
    r->path<rec::api::DeviceStatusRequest>("GET", "/status/{id}", [c](rec::api::DeviceStatusRequest q) {
        return note(c, Response::json(R"({"id":")" + q.id.to_string() + "\"}"));
    });
    // Echoing force shows the value it takes when the body leaves it out: {"token":"t"} gives
    // false.
    r->json<rec::api::LoginRequest>("POST", "/login", [c](rec::api::LoginRequest q) {
        return note(c, Response::json(R"({"force":)" + std::string(q.force ? "true" : "false") + "}"));
    });
    r->route("POST", "/logout", Router::Body::None,
             [c](Request, PathParams) { return note(c, Response::json("{}")); });
    r->json<rec::api::ConnectRequest>("POST", "/connect", [c](rec::api::ConnectRequest q) {
        return note(c, Response::json(R"({"network":")" + q.network.to_string() + "\"}"));
    });
    // Replies with just the number of routes, so an empty list gives the body 0.
    r->json<rec::api::SetSuperLayerRoutes>("POST", "/super-layer/routes", [c](rec::api::SetSuperLayerRoutes q) {
        return note(c, Response::json(std::to_string(q.routes.size())));
    });
    // Shares its prefix with GET /debug/p2p but is a path of its own: a GET here is refused with
    // Allow: PATCH, and a DELETE on the shorter path with Allow: GET,HEAD.
    r->path<rec::api::DebugRestartP2P>("PATCH", "/debug/p2p/{id}", [c](rec::api::DebugRestartP2P q) {
        return note(c, Response::json(R"({"restart":")" + q.id.to_string() + "\"}"));
    });
    return r;
}

// One request and all that is expected of its reply. Fields left out of a row mean an exact body,
// no Content-Type, no Allow and no handler call, which fits a plain 404.
struct Row {
    const char* label;
    Fetch request;
    long status;
    std::string body;            // exact, unless `prefix`
    bool prefix = false;         // body starts with `body`
    std::string content_type;    // "" = no header expected
    std::string allow;           // "" = no header expected
    bool handled = false;        // the handler ran
};

const std::string kJson = "Content-Type: application/json";
const std::string kText = "text/plain; charset=utf-8";

std::vector<Row> table() {
    // One byte over 2 MiB and nothing but blanks. The expected 413 shows that the size is judged
    // before the JSON, since an empty document would give 400.
    const std::string big(2 * 1024 * 1024 + 1, ' ');
    // The JSON object is 22 bytes long, so the padding brings the body to exactly 2097152 bytes,
    // the largest accepted. Trailing spaces are legal JSON whitespace. Changing the object means
    // changing the 22.
    const std::string fits = "{\"network\":\"0a0b0c0d\"}" + std::string(2 * 1024 * 1024 - 22, ' ');
    // Broken JSON gives 400 and valid JSON of the wrong shape 422, but there is an exception:
    // LoginRequest also accepts an array of its 3 fields, where one element is too short and gives
    // 422, while four give 400. An empty array is a valid routes request with no routes. Column
    // numbers count from 1: in {"network":"0a0b0c"} the value's closing quote is column 19.
    return {
        {"get healthz", {"GET", "/healthz"}, 200, R"({"login":false})", false, "application/json", "", true},
        {"head healthz", {"HEAD", "/healthz"}, 200, "", false, "application/json", "", true},
        {"query ignored", {"GET", "/healthz?x=1"}, 200, R"({"login":false})", false, "application/json", "", true},
        {"metrics text", {"GET", "/metrics"}, 200, "m 1\n", false, kText, "", true},
        {"big reply", {"GET", "/debug/big"}, 200, big_reply(), false, kText, "", true},
        {"unknown path", {"GET", "/nothing"}, 404, ""},
        {"trailing slash", {"GET", "/healthz/"}, 404, ""},
        {"other case", {"GET", "/HEALTHZ"}, 404, ""},
        {"get login", {"GET", "/login"}, 405, "", false, "", "POST"},
        {"post healthz", {"POST", "/healthz", std::string("{}"), {kJson}}, 405, "", false, "", "GET,HEAD"},
        {"delete p2p debug", {"DELETE", "/debug/p2p"}, 405, "", false, "", "GET,HEAD"},
        {"get p2p restart", {"GET", "/debug/p2p/0102030405"}, 405, "", false, "", "PATCH"},
        {"connect no type", {"POST", "/connect", std::string(R"({"network":"0a0b0c0d"})"), {"Content-Type:"}}, 415,
         "Expected request with `Content-Type: application/json`", false, kText},
        {"connect form type", {"POST", "/connect", std::string(R"({"network":"0a0b0c0d"})"),
                               {"Content-Type: application/x-www-form-urlencoded"}},
         415, "Expected request with `Content-Type: application/json`", false, kText},
        {"connect not json", {"POST", "/connect", std::string("network=1"), {kJson}}, 400,
         "Failed to parse the request body as JSON: expected ident at line 1 column 2", false, kText},
        {"connect empty body", {"POST", "/connect", std::string(""), {kJson}}, 400,
         "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0", false, kText},
        {"connect no network", {"POST", "/connect", std::string("{}"), {kJson}}, 422,
         "Failed to deserialize the JSON body into the target type: missing field `network` at line 1 column 2", false,
         kText},
        {"connect short id", {"POST", "/connect", std::string(R"({"network":"0a0b0c"})"), {kJson}}, 422,
         "Failed to deserialize the JSON body into the target type: network: Invalid string length at line 1 column 19",
         false, kText},
        {"connect upper case", {"POST", "/connect", std::string(R"({"network":"0A0B0C0D"})"), {kJson}}, 200,
         R"({"network":"0a0b0c0d"})", false, "application/json", "", true},
        {"connect json suffix", {"POST", "/connect", std::string(R"({"network":"0a0b0c0d"})"),
                                 {"Content-Type: application/vnd.x+json; charset=utf-8"}},
         200, R"({"network":"0a0b0c0d"})", false, "application/json", "", true},
        {"connect too big", {"POST", "/connect", big, {kJson}}, 413,
         "Failed to buffer the request body: length limit exceeded", false, kText},
        {"connect at the limit", {"POST", "/connect", fits, {kJson}}, 200, R"({"network":"0a0b0c0d"})", false,
         "application/json", "", true},
        {"login token only", {"POST", "/login", std::string(R"({"token":"t"})"), {kJson}}, 200, R"({"force":false})",
         false, "application/json", "", true},
        {"login force null", {"POST", "/login", std::string(R"({"token":"t","force":null})"), {kJson}}, 422,
         "Failed to deserialize the JSON body into the target type: force: invalid type: null, expected a boolean",
         true, kText},
        {"login positional short", {"POST", "/login", std::string(R"(["u"])"), {kJson}}, 422,
         "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct LoginRequest "
         "with 3 elements",
         true, kText},
        {"login positional long", {"POST", "/login", std::string(R"(["u","t",true,1])"), {kJson}}, 400,
         "Failed to parse the request body as JSON: [3]: invalid length 4", true, kText},
        {"login too deep", {"POST", "/login", std::string(R"({"token":"t","x":)") + std::string(200, '[') +
                                                  std::string(200, ']') + "}",
                            {kJson}},
         400, "Failed to parse the request body as JSON: x", true, kText},
        {"routes second bad", {"POST", "/super-layer/routes", std::string(R"({"routes":["a",5]})"), {kJson}}, 422,
         "Failed to deserialize the JSON body into the target type: routes[1]: invalid type: integer `5`, expected a "
         "string",
         true, kText},
        {"routes empty array", {"POST", "/super-layer/routes", std::string("[]"), {kJson}}, 200, "0", false,
         "application/json", "", true},
        {"logout ignores body", {"POST", "/logout", std::string("anything"), {"Content-Type: text/plain"}}, 200, "{}",
         false, "application/json", "", true},
        {"status id", {"GET", "/status/0A0B0C0D0E"}, 200, R"({"id":"0a0b0c0d0e"})", false, "application/json", "",
         true},
        {"status id escaped", {"GET", "/status/%30a0b0c0d0e"}, 200, R"({"id":"0a0b0c0d0e"})", false,
         "application/json", "", true},
        {"status bad id", {"GET", "/status/xyzw"}, 400,
         "Invalid URL: Cannot parse `id` with value \"xyzw\": Invalid string length", false, kText},
        {"status odd id", {"GET", "/status/0a0b0c0d0"}, 400,
         "Invalid URL: Cannot parse `id` with value \"0a0b0c0d0\": Odd number of digits", false, kText},
        {"status overlong escape", {"GET", "/status/%C0%AF"}, 400,
         "Invalid URL: Cannot parse `id` with value \"%C0%AF\": invalid percent-encoding or UTF-8", false, kText},
        {"status no id", {"GET", "/status/"}, 404, ""},
        {"restart p2p", {"PATCH", "/debug/p2p/0102030405"}, 200, R"({"restart":"0102030405"})", false,
         "application/json", "", true},
        {"restart bad id", {"PATCH", "/debug/p2p/01020304zz"}, 400,
         "Invalid URL: Cannot parse `id` with value \"01020304zz\": Invalid character 'z' at position 8", false, kText},
    };
}

// Runs the whole table over one protocol against a single server, so a row also shows that the
// requests before it left the server usable.
void check_table(bool http2) {
    // Declared before the server so that it is destroyed after it; the handlers hold a pointer to
    // it.
    Calls calls;
    api_test::TestServer server(make_router(calls));
    for (const auto& row : table()) {
        Fetch f = row.request;
        f.http2 = http2;
        // The counter runs on across rows, so each row compares the difference.
        const int before = calls.handled.load();
        // Created anew for each row and before the request, so it holds only lines logged during
        // this one.
        logger::Capture capture(logger::Level::Trace);
        Reply reply = fetch(server.port(), f);
        EXPECT_EQ(reply.status, row.status) << row.label;
        // Guards against a silent fallback to the other protocol, which would make the two table
        // tests check the same thing. 20 stands for HTTP/2 and 11 for HTTP/1.1.
        EXPECT_EQ(reply.version, http2 ? 20 : 11) << row.label;
        if (row.prefix) {
            EXPECT_TRUE(reply.body.starts_with(row.body)) << row.label << ": " << reply.body;
        } else {
            EXPECT_EQ(reply.body, row.body) << row.label;
        }
        // A missing header counts as "", so a row without a content type also fails when the reply
        // unexpectedly has one.
        EXPECT_EQ(reply.headers.contains("content-type") ? reply.headers.at("content-type") : "", row.content_type)
            << row.label;
        EXPECT_EQ(reply.headers.contains("allow") ? reply.headers.at("allow") : "", row.allow) << row.label;
        EXPECT_EQ(calls.handled.load() - before, row.handled ? 1 : 0) << row.label;
        // Turning a request away must leave no log line, even at Trace level. Handled rows are not
        // checked for this.
        if (!row.handled) {
            EXPECT_TRUE(capture.lines().empty()) << row.label << ": a rejected request logged";
        }
        if (std::string(row.label) == "head healthz") {
            // HEAD runs the GET handler and announces the length of the body it leaves out:
            // {"login":false} is 15 bytes.
            EXPECT_EQ(reply.headers["content-length"], "15");
        }
    }
}

}  // namespace

TEST(Router, TableOverHttp1) {
    check_table(false);
}

TEST(Router, SameRepliesOverHttp2PriorKnowledge) {
    check_table(true);
}

// Sends each header case to a real route and to an unknown path, over both protocols. A refused
// header must give 403 on the unknown path too, which shows that the check comes before the route
// lookup.
TEST(Router, ForeignOriginAndHostAreRefusedBeforeAnyHandler) {
    Calls calls;
    api_test::TestServer server(make_router(calls));
    const std::string port = std::to_string(server.port());
    struct Case {
        std::vector<std::string> headers;
        long status;
    };
    const std::vector<Case> cases{
        {{"Origin: http://example.invalid"}, 403},
        {{"Origin: null"}, 403},
        {{"Host: example.invalid:" + port}, 403},
        {{"Host: 127.0.0.1"}, 403},
        {{"Host: localhost:" + port}, 200},
        {{"Host: LOCALHOST:" + port}, 200},
        {{}, 200},
    };
    for (const bool http2 : {false, true}) {
        for (const auto& c : cases) {
            for (const char* path : {"/logout", "/nothing"}) {
                const int before = calls.handled.load();
                Fetch f{"POST", path, std::string(), c.headers, http2};
                const Reply r = fetch(server.port(), f);
                // Accepted headers let the request reach the lookup, where /nothing gives 404; a
                // refusal stays 403 for both paths.
                const long want = c.status == 200 && std::string(path) == "/nothing" ? 404 : c.status;
                EXPECT_EQ(r.status, want) << (c.headers.empty() ? "" : c.headers[0]) << " " << path << " h2=" << http2;
                EXPECT_EQ(calls.handled.load() - before, want == 200 ? 1 : 0);
            }
        }
    }
}

TEST(Router, EveryRequestHasACrashReportHubOfItsOwn) {
    // The main hub is shared by the whole process. The user must be set before the requests, as
    // their hubs take it from this scope.
    crash_report::main_hub().configure_scope([](crash_report::Scope& s) { s.user = crash_report::User{"0102030405"}; });
    Calls calls;
    api_test::TestServer server(make_router(calls));
    // /healthz is registered as InConnection, so the HTTP/2 round covers handlers that run in the
    // connection's own task and still need a separate hub.
    for (const bool http2 : {false, true}) {
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(fetch(server.port(), {"GET", "/healthz", {}, {}, http2}).status, 200);
    }
    std::lock_guard lock(calls.mutex);
    // Two protocols times three requests. ASSERT ends the test here on a mismatch, so the loop
    // over the users below cannot pass on an empty list.
    ASSERT_EQ(calls.hubs.size(), 6u);
    std::set<const crash_report::Hub*> distinct(calls.hubs.begin(), calls.hubs.end());
    // No handler may have run under the main hub itself, where a change to the scope would reach
    // later requests.
    EXPECT_FALSE(distinct.contains(&crash_report::main_hub()));
    // Each from the main hub's scope (the user that login put there).
    for (const auto& u : calls.users)
        EXPECT_EQ(u, crash_report::User{"0102030405"});
    // Clears the user again so that tests run later in this process start without it.
    crash_report::main_hub().configure_scope([](crash_report::Scope& s) { s.user.reset(); });
}
