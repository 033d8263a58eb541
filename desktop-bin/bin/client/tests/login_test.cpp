// The login command against the HTTPS account-service fixture and the fake
// daemon, in virtual time.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "account_fixture.hpp"
#include "error_chain.hpp"
#include "fake_daemon.hpp"
#include "logger/logger.hpp"
#include "tarnwick_cli/login.hpp"
#include "tarnwick_cli/terminal.hpp"

using namespace tarnwick_cli;
using tarnwick_cli::testing::chain;
using namespace std::chrono_literals;
using tarnwick_cli::testing::AccountAnswer;
using tarnwick_cli::testing::AccountFixture;
using tarnwick_cli::testing::Answer;
using tarnwick_cli::testing::FakeDaemon;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Request targets as the fixture sees them. Its base URL already ends in `/api`, as the error
// texts below show, so the paths the client adds to it give a doubled `/api/api` for the tenant
// and network routes.
const std::string kDeviceCode = "/api/auth0/device/code";
const std::string kToken = "/api/auth0/device/token";
const std::string kTenant = "/api/api/auth/choose_tenant";
const std::string kNetwork = "/api/api/network";

// Time moves only when the code under test sleeps, so polling for minutes takes no real time and
// the moments of the polls can be compared exactly.
struct FakeClock final : login::Clock {
    const login::TimePoint start = login::TimePoint{} + 24h;
    login::TimePoint t = start;
    login::TimePoint mark = start;             // where `sleeps` count from
    std::vector<std::chrono::seconds> sleeps;  // the times slept until, from the mark
    login::TimePoint now() const override { return t; }
    void sleep_until(login::TimePoint until) override {
        // Records the moment slept until, not the length of the sleep: polls at 0, 1 and 2 s give
        // {0s, 1s, 2s}. Fractions of a second are cut off.
        sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(until - mark));
        // A moment already past does not turn the clock back.
        t = std::max(t, until);
    }
};

// `interval` is pasted in as JSON text, and an empty one leaves the field out, so the reply
// without an interval can be tested. The device code holds a space and an ampersand on purpose:
// both must be encoded in the form body of the token request.
std::string device_code(std::uint32_t expires_in, const std::string& interval) {
    return R"({"data":{"device_code":"dev code&1","user_code":"WDJB-MJHT","verification_uri":"https://login.example/device","expires_in":)" +
           std::to_string(expires_in) + (interval.empty() ? "" : R"(,"interval":)" + interval) + "}}";
}
// The reply of a poll that brings no token. The status is a parameter because the outcome has to
// follow the error code: `authorization_pending` keeps the polling going with 400 and with 403
// alike.
AccountAnswer token_error(const std::string& code, int status = 400) {
    return {status, R"({"data":{"error":")" + code + R"(","error_description":"d"}})"};
}
// The two tokens differ so that tests can tell which one is used: the tenant requests must carry
// `idtok`, not `acc`.
const AccountAnswer kTokenOk{200, R"({"data":{"access_token":"acc","id_token":"idtok"}})"};
const AccountAnswer kOneTenant{200, R"({"code":0,"data":{"tenants":[{"id":7,"name":"home"}]},"message":""})"};
// The session token comes in the header; the body is an empty object.
const AccountAnswer kSession{200, "{}", {{"x-session-id", "sess-1"}}};

// Builds the network list reply. The id is repeated in the name as it was given, so a test can see
// that the id column is rewritten in lower case while the name is left alone.
std::string networks(const std::vector<std::string>& ids) {
    std::string list;
    for (const auto& id : ids)
        list += std::string(list.empty() ? "" : ",") + R"({"id":")" + id + R"(","name":"net )" + id +
                R"(","ip":{"ipv4":{"subnet":"10.1.0.0/16"}}})";
    return R"({"data":{"networks":[)" + list + "]}}";
}

// Joins both fakes, the client, the clock and the scripted prompts. Members are built in the order
// they are declared, which matters here: `account` needs `dir`, and `client` needs the port
// `daemon` got when it started. `io` refers to the clock and to the fixture itself.
struct LoginTest : ::testing::Test {
    // The process id keeps test programs running at the same time out of each other's directory.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tarnwick-login-test-" + std::to_string(::getpid()));
    AccountFixture account{dir};
    FakeDaemon daemon;
    TarnwickClient client{daemon.base_url(), 5000, 30000};
    FakeClock clock;
    std::string out;
    std::vector<std::vector<std::string>> tenant_prompts;
    std::vector<std::optional<std::size_t>> tenant_picks;
    std::vector<std::vector<std::string>> network_prompts;
    std::vector<std::vector<std::size_t>> network_checked;
    std::vector<Result<std::vector<std::size_t>>> network_picks;
    login::Io io{clock,
                 [this](std::string_view s) {
                     out += s;
                     return true;
                 },
                 [this](std::string_view prompt, const std::vector<std::string>& items) -> std::optional<std::size_t> {
                     EXPECT_EQ(prompt, "Choose tenant");
                     tenant_prompts.push_back(items);
                     // The prompt is recorded first, so the size is the number of this prompt,
                     // counted from 1, and pick n answers prompt n. Without a pick left, the
                     // prompt reports failure. A test that reuses the fixture has to clear
                     // `tenant_prompts`, or its new picks start at the wrong place.
                     if (tenant_prompts.size() > tenant_picks.size())
                         return std::nullopt;
                     return tenant_picks[tenant_prompts.size() - 1];
                 },
                 [this](std::string_view prompt, const std::vector<std::string>& items,
                        const std::vector<std::size_t>& checked) -> Result<std::vector<std::size_t>> {
                     EXPECT_EQ(prompt, "Select networks to connect(press [space] to select, [enter] to connect)");
                     network_prompts.push_back(items);
                     network_checked.push_back(checked);
                     // Counts as the tenant prompt does. The error is needed to end the command:
                     // an empty choice would make it fetch the list and ask again, without end.
                     if (network_prompts.size() > network_picks.size())
                         return std::unexpected(Error("no more scripted picks"));
                     return network_picks[network_prompts.size() - 1];
                 },
                 false};

    login::Settings settings() const {
        return login::Settings{account.base_url(), "abcdefghijABCDEFGHIJ0123456789ab", account.ca_file().string()};
    }

    // Scripts a login that succeeds with one tenant and one network. Tests call it again to get
    // these routes back between cases. It does not clear the prompts, picks, output, clock or the
    // daemon's recorded requests, so such tests clear those or compare with a count taken before.
    // An answer for a route not named here, such as `POST /connect`, also stays.
    void SetUp() override {
        // Nothing of the environment's proxies applies to the fixture.
        ::setenv("NO_PROXY", "127.0.0.1", 1);
        account.answer("POST " + kDeviceCode, {{200, device_code(600, "1")}});
        account.answer("POST " + kToken, {kTokenOk});
        account.answer("GET " + kTenant, {kOneTenant});
        account.answer("POST " + kTenant, {kSession});
        account.answer("GET " + kNetwork, {{200, networks({"0a0a0a0a"})}});
        daemon.answer(
            "GET /healthz",
            Answer{.body = R"({"login":false,"version":{"version":"v","commit":"c","build_date":"d"},"networks":[]})"});
    }
    void TearDown() override {
        // The fixture was given this directory, so it is stopped before the directory is removed.
        account.stop();
        std::filesystem::remove_all(dir);
    }

    std::vector<std::string> web_requests() const {
        std::vector<std::string> r;
        for (const auto& q : account.requests())
            r.push_back(q.method + " " + q.target);
        return r;
    }
    std::size_t token_requests() const {
        std::size_t n = 0;
        for (const auto& q : account.requests())
            n += q.target == kToken;
        return n;
    }
    // The body is added only when there is one, so one string per request checks method, path and
    // content together.
    std::vector<std::string> daemon_requests() const {
        std::vector<std::string> r;
        for (const auto& q : daemon.requests())
            r.push_back(q.method + " " + q.target + (q.body.empty() ? "" : " " + q.body));
        return r;
    }
};

}  // namespace

// The next tick is the first one after the last used that is not before the answer. With a period
// of 2 s, an answer at 7 s skips the ticks at 2, 4 and 6 s and gives 8 s; one at 8 s, to the
// request sent at 8 s, gives 10 s. After a slow_down the period counts from the last tick used:
// the tick at 12 s plus 11 s (1 + 5 + 5) makes 23 s.
TEST(PollSchedule, TicksSlowDownAndSkippedTicks) {
    const login::TimePoint t0 = login::TimePoint{} + 24h;
    struct Step {
        const char* label;
        std::optional<std::uint32_t> interval;
        std::vector<std::pair<std::chrono::milliseconds, bool>> answers;  // (answered at, slow_down before)
        std::vector<std::chrono::milliseconds> ticks;                     // next_tick after each answer
    };
    const std::vector<Step> steps{
        {"interval 0 means 5 s", 0, {{100ms, false}}, {5s}},
        {"no interval means 5 s", std::nullopt, {{100ms, false}}, {5s}},
        {"answers on time keep the period", 2, {{100ms, false}, {2100ms, false}}, {2s, 4s}},
        {"missed ticks are skipped, staying on the grid", 2, {{7s, false}, {8s, false}}, {8s, 10s}},
        {"an answer exactly on a tick sends at once", 2, {{4s, false}}, {4s}},
        {"slow_down adds 5 s for this and later waits",
         1,
         {{100ms, true}, {6100ms, false}, {12100ms, true}},
         {6s, 12s, 23s}},
    };
    for (const auto& s : steps) {
        login::PollSchedule schedule(t0, s.interval, 600);
        EXPECT_EQ(schedule.next_tick(), t0) << s.label << ": the first request goes at once";
        EXPECT_EQ(schedule.deadline(), t0 + 600s) << s.label;
        for (std::size_t i = 0; i < s.answers.size(); ++i) {
            // Must come before `answered`, which computes the next tick with the period then in
            // force.
            if (s.answers[i].second)
                schedule.slow_down();
            schedule.answered(t0 + s.answers[i].first);
            // The cast gives both sides the clock's own duration type.
            EXPECT_EQ(schedule.next_tick() - t0, std::chrono::duration_cast<login::TimePoint::duration>(s.ticks[i]))
                << s.label << " step " << i;
        }
    }
}

TEST(LoginText, InstructionsAndNetworkItems) {
    // The code and the URL come from the service, so control characters in them are shown as
    // escapes and cannot act on the terminal. Minutes are rounded down: 599 s is 9 minutes, and 59
    // s is 0.
    login::DeviceCodeResponse code{"d", "AB\x1b[2J", "https://x/\ndevice", 599, 5};
    EXPECT_EQ(login::instructions(code),
              "\nPlease follow these steps to log in:\n\n1. Open a web browser and go to the following URL:\n"
              "   https://x/\\ndevice\n\n2. Enter the following code when prompted:\n   AB\\u{1b}[2J\n\n"
              "Note: This code will expire in 9 minutes, so please use it promptly.\n\nWaiting...\n");
    code.expires_in = 59;
    EXPECT_NE(login::instructions(code).find("expire in 0 minutes"), std::string::npos);

    struct Case {
        std::string name;
        std::string item;
    };
    // Given in upper case; the items show the id in lower case.
    const NetId id = *NetId::from_str("0A0B0C0D");
    const std::vector<Case> cases{
        {"fifteen columns", "0a0b0c0d  fifteen columns 10.0.0.0/8"},
        {"sixteen columns!", "0a0b0c0d  sixteen columns!10.0.0.0/8"},
        {"seventeen columns", "0a0b0c0d  seventeen colum.10.0.0.0/8"},
        {"网络网络网络网络", "0a0b0c0d  网络网络网络网络10.0.0.0/8"},    // 16 columns of wide characters
        {"网络网络网络网络网", "0a0b0c0d  网络网络网络网 .10.0.0.0/8"},  // a wide character does not straddle the cut
        {"e\xcc\x81t\xc3\xa9",
         "0a0b0c0d  e\xcc\x81t\xc3\xa9             10.0.0.0/8"},  // a combining mark takes no column
        {"a\x1b[31mb", "0a0b0c0d  a\\u{1b}[31mb    10.0.0.0/8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api::network_item({id, c.name, {{"10.0.0.0/8"}}}, false), c.item) << c.name;
    // With colour, the padding is still 16 less the 3 columns of the name, as the colour codes
    // take no width.
    EXPECT_EQ(api::network_item({id, "lab", {{"10.0.0.0/8"}}}, true),
              "\x1b[96m0a0b0c0d\x1b[0m  \x1b[90mlab\x1b[0m             \x1b[95m10.0.0.0/8\x1b[0m");
}

TEST_F(LoginTest, PendingThenTokenThenOneTenant) {
    // The second pending reply has status 403 instead of 400 and must not end the polling.
    account.answer("POST " + kToken,
                   {token_error("authorization_pending"), token_error("authorization_pending", 403), kTokenOk});
    auto token = login::start(settings(), io);
    ASSERT_TRUE(token) << chain(token.error());
    EXPECT_EQ(*token, "sess-1");
    // The instructions do not show the device code, so an empty one gives the same text.
    EXPECT_EQ(out, login::instructions({"", "WDJB-MJHT", "https://login.example/device", 600, 1}));
    EXPECT_TRUE(tenant_prompts.empty()) << "one tenant is taken without asking";
    // The first poll also goes through the clock, with a moment already reached, hence the 0s.
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::seconds>{0s, 1s, 2s}));
    const auto reqs = account.requests();
    // One device-code request, three polls, then the tenant list and the tenant choice. The checks
    // below rely on these positions.
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[0].target, kDeviceCode);
    EXPECT_EQ(reqs[0].body, "client_id=abcdefghijABCDEFGHIJ0123456789ab&scope=email+openid+profile");
    EXPECT_EQ(reqs[0].content_type, "application/x-www-form-urlencoded");
    // Form encoding turns the colons of the grant type into %3A, the space of the device code into
    // + and its ampersand into %26.
    EXPECT_EQ(reqs[1].body,
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=dev+code%261&"
              "client_id=abcdefghijABCDEFGHIJ0123456789ab");
    EXPECT_EQ(reqs[4].method + " " + reqs[4].target, "GET " + kTenant);
    EXPECT_EQ(reqs[4].authorization, "Bearer idtok");
    EXPECT_EQ(reqs[5].method + " " + reqs[5].target, "POST " + kTenant);
    EXPECT_EQ(reqs[5].authorization, "Bearer idtok");
    // The tenant id is sent as a number, as it came in the list.
    EXPECT_EQ(reqs[5].body, R"({"tenant_id":7})");
    EXPECT_EQ(reqs[5].content_type, "application/json");
}

// The login's four diagnostic events, in the order the steps meet them; the
// program installs no sink, so only this capture sees them.
TEST_F(LoginTest, DiagnosticEvents) {
    {
        // The inner scope ends this capture before the second login, whose events are checked on
        // their own.
        logger::Capture log(logger::Level::Info);
        account.answer("POST " + kToken, {kTokenOk});
        ASSERT_TRUE(login::start(settings(), io));
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO tarnwick_cli::login: login successful",
                                                         "INFO tarnwick_cli::login: fetching tenant",
                                                         "INFO tarnwick_cli::login: setting up home tenant"}));
    }
    SetUp();
    logger::Capture log(logger::Level::Info);
    account.answer("POST " + kToken, {kTokenOk});
    // The reply has status 200, so the failure comes from the `code` in its body; the events up to
    // the fetch must still be there.
    account.answer("GET " + kTenant, {{200, R"({"code":3,"data":{"tenants":[]},"message":"denied"})"}});
    ASSERT_FALSE(login::start(settings(), io));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO tarnwick_cli::login: login successful",
                                                     "INFO tarnwick_cli::login: fetching tenant",
                                                     "ERROR tarnwick_cli::login: fetch tenant failed error=\"denied\""}));
}

// Runs the login once for each way the polling can go and checks the error chain, the moments of
// the polls and whether the retry line was printed.
TEST_F(LoginTest, PollingOutcomes) {
    struct Case {
        const char* label;
        std::string interval;
        std::uint32_t expires_in;
        // Used in order, one for each request. Status 0 makes the fixture close the connection
        // without an answer.
        std::vector<AccountAnswer> tokens;
        std::string error;  // empty: success
        std::vector<std::chrono::seconds> sleeps;
        // Set where the service refuses the login or answers with an unexpected status. A timeout
        // and an unreadable reply end without that line.
        bool retry_line = false;
    };
    // With slow_down, the poll at 1 s raises the period from 1 to 6 s, so the next ones come at 7
    // and 13 s. In the timeout case the polls are at 0, 5 and 10 s; the tick at 15 s lies past the
    // limit of 12 s, so the last sleep ends at 12 s. Column 24 of the missing `access_token` is
    // the brace that closes the inner object, where the parser knows the field will not come.
    const std::vector<Case> cases{
        {"slow_down adds 5 s",
         "1",
         600,
         {token_error("authorization_pending"), token_error("slow_down"), token_error("authorization_pending"),
          kTokenOk},
         "",
         {0s, 1s, 7s, 13s}},
        // The connection of the device-code request is reused, and a reused
        // connection that closes unanswered is tried once more on a new one:
        // both close for the poll to see the request lost.
        {"a lost connection is tried again at the next tick",
         "1",
         600,
         {{0, ""}, {0, ""}, token_error("authorization_pending"), kTokenOk},
         "",
         {0s, 1s, 2s}},
        {"interval 0 polls every 5 s", "0", 600, {token_error("authorization_pending"), kTokenOk}, "", {0s, 5s}},
        {"no interval polls every 5 s", "", 600, {token_error("authorization_pending"), kTokenOk}, "", {0s, 5s}},
        {"denied",
         "1",
         600,
         {token_error("authorization_pending"), token_error("access_denied", 403)},
         "login failed",
         {0s, 1s},
         true},
        {"expired code", "1", 600, {token_error("expired_token")}, "login failed", {0s}, true},
        {"status 401", "1", 600, {{401, "{}"}}, "login failed", {0s}, true},
        {"status 500", "1", 600, {{500, "oops"}}, "login failed", {0s}, true},
        {"timeout",
         "5",
         12,
         {token_error("authorization_pending")},
         "Login timeout | deadline has elapsed",
         {0s, 5s, 10s, 12s}},
        {"a token reply without access_token",
         "1",
         600,
         {{200, R"({"data":{"id_token":"x"}})"}},
         "error decoding response body | missing field `access_token` at line 1 column 24",
         {0s}},
        {"an error reply that is not a record",
         "1",
         600,
         {{400, "bad"}},
         "error decoding response body | expected value at line 1 column 1",
         {0s}},
    };
    for (const auto& c : cases) {
        account.answer("POST " + kDeviceCode, {{200, device_code(c.expires_in, c.interval)}});
        account.answer("POST " + kToken, c.tokens);
        clock.sleeps.clear();
        // The clock runs on from case to case, so each case counts its sleeps from where the one
        // before stopped.
        clock.mark = clock.t;
        out.clear();
        auto token = login::start(settings(), io);
        if (c.error.empty()) {
            // The text after `<<` is built only when the check fails, so `error()` is not reached
            // on a success.
            EXPECT_TRUE(token) << c.label << ": " << chain(token.error());
        } else {
            ASSERT_FALSE(token) << c.label;
            EXPECT_EQ(chain(token.error()), c.error) << c.label;
        }
        EXPECT_EQ(clock.sleeps, c.sleeps) << c.label;
        // Compares both ways: the line must be there in the marked cases and absent in the others.
        EXPECT_EQ(out.ends_with("Waiting...\nLogin failed, please retry\n"), c.retry_line) << c.label << ": " << out;
    }
}

// Replaces one route of the working script in each case, so the login gets as far as that route
// and fails there. The chain shows which step reports the failure.
TEST_F(LoginTest, DeviceCodeAndTenantFailures) {
    struct Case {
        const char* label;
        std::string route;
        std::vector<AccountAnswer> answers;
        std::string error;
        std::vector<std::optional<std::size_t>> picks = {};
    };
    const std::string url = account.base_url();
    // The limit on an answer is 4 << 20 = 4194304 bytes, and the large bodies are one byte longer.
    // One of them is sent chunked, without a length announced beforehand, so the limit has to hold
    // while the body is read as well. A reply with status 200 and a `code` other than 0 is a
    // failure even when it lists tenants.
    const std::vector<Case> cases{
        {"device code refused",
         "POST " + kDeviceCode,
         {{500, ""}},
         "request auth code failed | HTTP status server error (500 Internal Server Error) for url (" + url +
             "/auth0/device/code)"},
        {"device code unreadable",
         "POST " + kDeviceCode,
         {{200, R"({"data":{"device_code":"x"}})"}},
         "invalid auth code response | error decoding response body | missing field `user_code` at line 1 column 27"},
        {"no tenant", "GET " + kTenant, {{200, R"({"code":0,"data":{"tenants":[]},"message":""})"}}, "no tenant found"},
        {"code not 0, tenants listed",
         "GET " + kTenant,
         {{200, R"({"code":3,"data":{"tenants":[{"id":1,"name":"a"}]},"message":"denied"})"}},
         "fetch tenant failed: denied"},
        {"code not 0, empty message",
         "GET " + kTenant,
         {{200, R"({"code":3,"data":{"tenants":[]},"message":""})"}},
         "fetch tenant failed: "},
        {"code not 0 without data",
         "GET " + kTenant,
         {{200, R"({"code":3,"message":"m"})"}},
         "error decoding response body | missing field `data` at line 1 column 24"},
        {"tenant list refused",
         "GET " + kTenant,
         {{503, "{}"}},
         "fetching tenant list failed | HTTP status server error (503 Service Unavailable) for url (" + url +
             "/api/auth/choose_tenant)"},
        {"two tenants, prompt failed",
         "GET " + kTenant,
         {{200, R"({"code":0,"data":{"tenants":[{"id":1,"name":"a"},{"id":2,"name":"b"}]},"message":""})"}},
         "no tenant selected"},
        {"no session header", "POST " + kTenant, {{200, "{}"}}, "setup tenant failed: no token"},
        {"session header not visible ASCII",
         "POST " + kTenant,
         {{200, "{}", {{"x-session-id", "s\x80t"}}}},
         "failed to convert header to a str"},
        {"device code answer too large",
         "POST " + kDeviceCode,
         {{200, std::string((4u << 20) + 1, ' ')}},
         "request auth code failed | the answer for url (" + url + "/auth0/device/code) is larger than the "
                                                                    "4194304 bytes allowed"},
        {"tenant list too large, no length",
         "GET " + kTenant,
         {{200, std::string((4u << 20) + 1, ' '), {{"transfer-encoding", "chunked"}}}},
         "fetching tenant list failed | the answer for url (" + url +
             "/api/auth/choose_tenant) is larger than the 4194304 bytes allowed"},
        {"tenant choice refused",
         "POST " + kTenant,
         {{500, "{}", {{"x-session-id", "s"}}}},
         "setup tenant failed | HTTP status server error (500 Internal Server Error) for url (" + url +
             "/api/auth/choose_tenant)"},
    };
    for (const auto& c : cases) {
        // Puts back the route the case before replaced.
        SetUp();
        account.answer(c.route, c.answers);
        tenant_prompts.clear();
        auto token = login::start(settings(), io);
        ASSERT_FALSE(token) << c.label;
        EXPECT_EQ(chain(token.error()), c.error) << c.label;
    }

    // Two tenants: the prompt shows their names and the chosen one's id is sent.
    SetUp();
    account.answer(
        "GET " + kTenant,
        {{200, R"({"code":0,"data":{"tenants":[{"id":1,"name":"a"},{"id":2,"name":"b\u001b"}]},"message":""})"}});
    // Starts the count of prompts again, so that the pick set below answers the next one.
    tenant_prompts.clear();
    tenant_picks = {1};
    auto token = login::start(settings(), io);
    ASSERT_TRUE(token) << chain(token.error());
    ASSERT_EQ(tenant_prompts.size(), 1u);
    // The escape character reaches the prompt as it came; the login leaves the name unchanged.
    EXPECT_EQ(tenant_prompts[0], (std::vector<std::string>{"a", "b\x1b"}));
    // Pick 1 is an index into the list, and the tenant at index 1 has id 2.
    EXPECT_EQ(account.requests().back().body, R"({"tenant_id":2})");
}

TEST_F(LoginTest, CommandWithOneAndThreeNetworks) {
    // One network: connected without asking.
    auto r = login::run(client, command::Login{}, settings(), io);
    ASSERT_TRUE(r) << chain(r.error());
    EXPECT_TRUE(network_prompts.empty());
    // Without a token the daemon is asked for its state before the web login starts. The session
    // id from the tenant step becomes the token of the daemon login, and the same value is the
    // bearer of the network list.
    EXPECT_EQ(daemon_requests(),
              (std::vector<std::string>{"GET /healthz", R"(POST /login {"url":null,"token":"sess-1","force":false})",
                                        R"(POST /connect {"network":"0a0a0a0a"})"}));
    EXPECT_EQ(account.requests().back().authorization, "Bearer sess-1");
    EXPECT_TRUE(out.ends_with("Waiting...\n  > fetch networks\n")) << out;

    // Three networks: the first checked at the start; an empty choice fetches
    // and asks again; the second and third are connected in list order.
    SetUp();
    // The second id is in upper case, and both the prompt and the connect request must give it in
    // lower case.
    account.answer("GET " + kNetwork, {{200, networks({"0a0a0a0a", "0B0B0B0B", "0c0c0c0c"})}});
    // Picks are indexes into the list: the empty one leads to a second prompt, and {1, 2} leaves
    // out the network checked at the start.
    network_picks = {std::vector<std::size_t>{}, std::vector<std::size_t>{1, 2}};
    // The logs still hold the requests of the first run, so the second is checked from here on.
    const std::size_t before = daemon.requests().size();
    const std::size_t web_before = account.requests().size();
    // The tab in the token is allowed: it appears escaped in the JSON body to the daemon and
    // unchanged in the bearer header.
    r = login::run(client, command::Login{"tok\t1", true, "https://ctl", false}, settings(), io);
    ASSERT_TRUE(r) << chain(r.error());
    ASSERT_EQ(network_prompts.size(), 2u);
    EXPECT_EQ(network_prompts[0][1], "0b0b0b0b  net 0B0B0B0B    10.1.0.0/16");
    EXPECT_EQ(network_checked[0], (std::vector<std::size_t>{0}));
    auto all = daemon_requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              (std::vector<std::string>{R"(POST /login {"url":"https://ctl","token":"tok\t1","force":true})",
                                        R"(POST /connect {"network":"0b0b0b0b"})",
                                        R"(POST /connect {"network":"0c0c0c0c"})"}));
    // With --token: no device-code request, the token is the network list's bearer.
    const auto web = web_requests();
    // The list is fetched twice, once for each prompt.
    EXPECT_EQ(std::vector<std::string>(web.begin() + static_cast<long>(web_before), web.end()),
              (std::vector<std::string>{"GET " + kNetwork, "GET " + kNetwork}));
    EXPECT_EQ(account.requests().back().authorization, "Bearer tok\t1");
}

TEST_F(LoginTest, CommandFailures) {
    // The daemon is asked first: no web login for a daemon that does not answer.
    daemon.answer("GET /healthz", Answer{.body = "<html>"});
    auto r = login::run(client, command::Login{}, settings(), io);
    ASSERT_FALSE(r);
    EXPECT_EQ(chain(r.error()),
              "the daemon does not answer | error decoding response body | expected value at line 1 column 1");
    EXPECT_TRUE(account.requests().empty());

    struct Case {
        const char* label;
        command::Login args;
        std::string network_body;
        int network_status = 200;
        std::string error;
    };
    // Each case gives a token, so the web login is skipped and the network list is the first web
    // request. In the case without `ip`, column 49 is the brace that closes the network's object;
    // in the short id, column 36 is the quote that ends it. The token with a line break passes the
    // daemon login, where it is JSON text, and is refused when it should go into a header.
    const std::vector<Case> cases{
        {"a network without ip",
         {"tok"},
         R"({"data":{"networks":[{"id":"0a0a0a0a","name":"n"}]}})",
         200,
         "error decoding response body | missing field `ip` at line 1 column 49"},
        {"a network id that is no id",
         {"tok"},
         R"({"data":{"networks":[{"id":"0a0a0a0","name":"n","ip":{"ipv4":{"subnet":"s"}}}]}})",
         200,
         "error decoding response body | Odd number of digits at line 1 column 36"},
        {"the network list refused",
         {"tok"},
         "{}",
         500,
         "HTTP status server error (500 Internal Server Error) for url (" + account.base_url() + "/api/network)"},
        {"an empty list fails in the prompt", {"tok"}, R"({"data":{"networks":[]}})", 200, "no more scripted picks"},
        {"a token that would add a header",
         {"tok\r\nx: y"},
         "{}",
         200,
         "invalid session token: it holds a character a header cannot carry"},
    };
    for (const auto& c : cases) {
        // In the first round this also replaces the unreadable `/healthz` answer set above.
        SetUp();
        account.answer("GET " + kNetwork, {{c.network_status, c.network_body}});
        const std::size_t before = daemon.requests().size();
        r = login::run(client, c.args, settings(), io);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(chain(r.error()), c.error) << c.label;
        // Exactly one request more: with a token given the daemon's state is not asked, and a
        // failure after the login neither connects nor undoes it.
        ASSERT_EQ(daemon.requests().size(), before + 1) << c.label << ": the daemon login stays";
        EXPECT_EQ(daemon.requests().back().target, "/login") << c.label;
    }

    // Without a terminal the picker's failure says how to go on; the login stands.
    SetUp();
    account.answer("GET " + kNetwork, {{200, networks({"0a0a0a0a", "0b0b0b0b"})}});
    // The cases above have left a prompt behind, and the scripted error must answer the next one.
    network_prompts.clear();
    // The command adds its advice in front of the picker's own message and cause, which stay in
    // the chain. The NoTerminal kind sets this apart from other failures of the prompt, which pass
    // through unchanged, as in the empty-list case.
    network_picks = {std::unexpected(Error("IO error: not a terminal", {"not a terminal"}, Error::Kind::NoTerminal))};
    r = login::run(client, command::Login{"tok"}, settings(), io);
    ASSERT_FALSE(r);
    EXPECT_EQ(chain(r.error()),
              "no terminal to choose networks on; the login stands, connect with: tarnwick-cli connect "
              "<NETWORK_ID>... | IO error: not a terminal | not a terminal");
    EXPECT_EQ(daemon.requests().back().target, "/login");
    network_picks.clear();

    // --skip-connect ends after the daemon login.
    SetUp();
    const std::size_t web_before = account.requests().size();
    r = login::run(client, command::Login{"tok", false, std::nullopt, true}, settings(), io);
    ASSERT_TRUE(r);
    // No web request at all: the token was given, and without connecting there is no network list
    // to fetch.
    EXPECT_EQ(account.requests().size(), web_before);

    // A failing connect ends the command; the later ids are not tried.
    SetUp();
    account.answer("GET " + kNetwork, {{200, networks({"0a0a0a0a", "0b0b0b0b", "0c0c0c0c"})}});
    // Chooses all three networks, so the two after the first would show up in the daemon's log if
    // the command went on after the failure.
    network_picks = {std::vector<std::size_t>{0, 1, 2}};
    network_prompts.clear();
    const std::size_t before = daemon.requests().size();
    // Scripted after SetUp, which does not touch this route.
    daemon.answer("POST /connect", Answer{.status = 500, .body = ""});
    r = login::run(client, command::Login{"tok"}, settings(), io);
    ASSERT_FALSE(r);
    // The message names the network that failed, so the user can see where the command stopped.
    EXPECT_EQ(r.error().message(), "connect to 0a0a0a0a failed");
    EXPECT_EQ(daemon.requests().size(), before + 2) << "login, then the first connect only";
}
