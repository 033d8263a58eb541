// The routes over a Daemon that is not logged in, and ApiServer's listener
// and endpoint file.
#include "http_client.hpp"
#include "null_netfilter.hpp"

#include "tarnwick/api/result.hpp"
#include "tarnwick/api/routes.hpp"
#include "tarnwick/api/server.hpp"

#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick/daemon/status.hpp"

#include <gtest/gtest.h>

// Requests in tables leave their trailing fields at the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tarnwick;
using api_test::Fetch;
using api_test::fetch;
using namespace std::chrono_literals;

namespace {

// Serves a Daemon that is not logged in through an API listener on loopback and compares the
// replies, over HTTP/1.1 and HTTP/2, and the lines logged for them with exact text. The fixture
// gives every test its own directory tree, daemon and runtime. start() creates the server, spawns
// its run loop and returns the port that the fetch calls then use. Failing starts are tested by
// calling ApiServer::new_ directly and never running the result. A log capture has to exist before
// the request or start whose lines it is to hold.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Routes : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side out of each
        // other's files.
        root_ = std::filesystem::temp_directory_path() /
                ("tarnwick-api-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a tree left behind by a killed run may already have this
        // name; its files must not leak into the test.
        std::filesystem::remove_all(root_);
        for (const char* d : {"data", "log", "cache"})
            std::filesystem::create_directories(root_ / d);
        dirs_ = dir::Dir(root_ / "data", root_ / "log", root_ / "cache");
        daemon_ = Daemon::with_netfilter(dirs_, std::make_unique<api_test::NullNetfilter>());
    }
    // The order matters: the server task is aborted and the runtime stopped before the tree goes,
    // so nothing still running writes into directories that are being removed. task_ is empty in
    // tests that never call start().
    void TearDown() override {
        if (task_)
            task_.abort();
        rt_.stop();
        std::filesystem::remove_all(root_);
    }

    // Port 0 lets the kernel pick a free port, which start() then reads back from the server.
    // Tests pass a port of their own only to collide with one already taken.
    api::ApiServerOptions options(std::uint16_t port = 0) {
        api::ApiServerOptions o;
        o.port = port;
        // The callback captures this copy by value, so the options do not depend on the fixture
        // through `this`.
        const dir::Dir d = dirs_;
        o.dirs = [d]() -> std::expected<dir::Dir, dir::Error> { return d; };
        return o;
    }

    // Once new_ has returned, the port is bound and the endpoint file written, so a caller may
    // connect or read the file at once, even if the spawned run() has not been scheduled yet.
    std::uint16_t start() {
        auto server = rt_.block_on(api::ApiServer::new_(daemon_, options()));
        EXPECT_TRUE(server) << (server ? "" : server.error().to_string());
        // Read before the server is moved into run(); afterwards `server` holds only a moved-from
        // object.
        const std::uint16_t port = server->port();
        task_ = runtime::spawn(rt_.executor(), api::ApiServer::run(std::move(*server)));
        return port;
    }

    // Declared first and therefore destroyed last: the task handle and the daemon go while the
    // runtime object still exists.
    runtime::Runtime rt_{2};
    std::filesystem::path root_;
    dir::Dir dirs_;
    std::shared_ptr<Daemon> daemon_;
    runtime::TaskHandle task_;
};

// A whole header line, name included, which is the form the entries of Fetch::headers take.
const std::string kJsonContentType = "Content-Type: application/json";

}  // namespace

TEST_F(Routes, EndpointFileHoldsThePortAndIsReplacedWhole) {
    // Longer than any port number, which has at most five digits, so overwriting without
    // truncating would leave a tail that the exact comparison below catches. The temporary stream
    // closes at the end of the statement, so the text is on disk before start().
    std::ofstream(root_ / "cache" / "endpoint") << "0123456789 left over from an earlier start\n";
    logger::Capture capture(logger::Level::Info);
    const std::uint16_t port = start();
    EXPECT_EQ(slurp(root_ / "cache" / "endpoint"), std::to_string(port));
    EXPECT_TRUE(capture.contains("api server listening on 127.0.0.1:" + std::to_string(port)));

    // The port taken: the holder and the error of the bind, and the file is left as it is.
    auto again = rt_.block_on(api::ApiServer::new_(daemon_, options(port)));
    ASSERT_FALSE(again);
    // The first server runs in this very process, so the account named as the holder is the test's
    // own effective user.
    EXPECT_EQ(again.error().to_string(), "cannot serve the local API on 127.0.0.1:" + std::to_string(port) +
                                             ": it is held by local account " + std::to_string(::geteuid()));
    EXPECT_EQ(again.error().causes(), std::vector<std::string>{"Address already in use (os error 98)"});
    EXPECT_EQ(slurp(root_ / "cache" / "endpoint"), std::to_string(port));

    // The directories unavailable, and a cache directory that cannot take the file.
    auto o = options();
    o.dirs = []() -> std::expected<dir::Dir, dir::Error> { return std::unexpected(dir::Error::NoDirectory); };
    auto no_home = rt_.block_on(api::ApiServer::new_(daemon_, o));
    ASSERT_FALSE(no_home);
    EXPECT_EQ(no_home.error().to_string(), "no home");
    auto o2 = options();
    // SetUp creates no "nothing" directory, so the endpoint file has no parent to be written in.
    // Port 0 in o2 rules out an address conflict, leaving the write as the step that fails.
    const dir::Dir missing(root_ / "data", root_ / "log", root_ / "nothing" / "here");
    o2.dirs = [missing]() -> std::expected<dir::Dir, dir::Error> { return missing; };
    auto unwritable = rt_.block_on(api::ApiServer::new_(daemon_, o2));
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().to_string(),
              "write api endpoint to " + (root_ / "nothing" / "here" / "endpoint").string());
}

// Listeners and sockets bound without listening as the kernel's socket
// diagnostics would list them.
class ListedAccounts final : public os::sock_diag::Lookup {
public:
    // A default-constructed expected holds a value, so unless a case assigns an error this is an
    // answer with an empty list, not a failed lookup.
    std::expected<std::vector<os::sock_diag::Listener>, std::error_code> listeners;
    std::expected<std::vector<os::sock_diag::Listener>, std::error_code> bound = std::vector<os::sock_diag::Listener>{};

    // Fails for any pair of endpoints; the cases vary only the two lists above.
    std::expected<os::sock_diag::Uid, std::error_code> tcp_owner(const boost::asio::ip::tcp::endpoint&,
                                                                 const boost::asio::ip::tcp::endpoint&) override {
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // The port asked for is ignored, so a case has to build its entries with the right port
    // itself, as at() does.
    std::expected<std::vector<os::sock_diag::Listener>, std::error_code> tcp_listeners(std::uint16_t) override {
        return listeners;
    }
    std::expected<std::vector<os::sock_diag::Listener>, std::error_code> tcp_bound_inactive(std::uint16_t) override {
        return bound;
    }
    std::expected<std::vector<os::sock_diag::UdpSocket>, std::error_code> udp_sockets(std::uint16_t) override {
        return std::vector<os::sock_diag::UdpSocket>{};
    }
};

// A taken API address names the account whose listener, or socket bound
// without listening, covers it: one on the address itself before the IPv4
// wildcard, the mapped address and the IPv6 wildcard, listeners first at each;
// an IPv6-only socket covers no IPv4 address, whoever owns it; no such
// socket, or no answer, names none and says that a socket may be bound there
// without listening.
TEST_F(Routes, TakenAddressNamesTheHoldingAccount) {
    boost::asio::io_context io;
    // Stays bound for the whole test, so each new_ below really fails in bind. The lists in the
    // table decide only which account the message names, not whether the start fails.
    boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = held.local_endpoint().port();
    const auto at = [port](const char* address, os::sock_diag::Uid uid, bool v6_only = false) {
        return os::sock_diag::Listener{{boost::asio::ip::make_address(address), port}, uid, v6_only};
    };
    const std::string prefix = "cannot serve the local API on 127.0.0.1:" + std::to_string(port) + ": ";
    const std::string unnamed = prefix +
                                "it is in use, and the kernel's socket diagnostics name no local account holding it "
                                "(a socket may be bound to the address without listening)";
    using Listed = std::expected<std::vector<os::sock_diag::Listener>, std::error_code>;
    // An empty answer and a failed lookup are separate inputs: the first says that nothing is
    // listed, the second says nothing at all.
    const Listed none = std::vector<os::sock_diag::Listener>{};
    const Listed no_answer = std::unexpected(std::make_error_code(std::errc::timed_out));
    struct Case {
        const char* label;
        Listed listed;
        std::string message;
        // Last and with a default, so rows that concern listeners alone can leave it out.
        Listed bound = std::vector<os::sock_diag::Listener>{};  // bound without listening
    };
    const Case cases[] = {
        {"the address itself first",
         Listed{{at("::", 7), at("0.0.0.0", 8), at("::ffff:127.0.0.1", 6), at("127.0.0.1", 9)}},
         prefix + "it is held by local account 9"},
        {"IPv4 wildcard", Listed{{at("::", 7), at("::ffff:127.0.0.1", 6), at("0.0.0.0", 8)}},
         prefix + "it is held by local account 8"},
        {"mapped address", Listed{{at("::", 7), at("::ffff:127.0.0.1", 6)}}, prefix + "it is held by local account 6"},
        {"IPv6 wildcard", Listed{{at("::1", 5), at("::", 7)}}, prefix + "it is held by local account 7"},
        {"other addresses only", Listed{{at("127.0.0.2", 5), at("::1", 4)}}, unnamed},
        {"no answer", no_answer, unnamed},
        {"another account's IPv6-only wildcard", Listed{{at("::", 1500, true)}}, unnamed},
        {"root's IPv6-only wildcard", Listed{{at("::", 0, true)}}, unnamed},
        {"bound without listening", none, prefix + "it is held by local account 65534",
         Listed{{at("127.0.0.1", 65534)}}},
        {"bound, beside an IPv6-only wildcard", Listed{{at("::", 1500, true)}},
         prefix + "it is held by local account 65534", Listed{{at("0.0.0.0", 65534)}}},
        {"a listener before a bound socket", Listed{{at("127.0.0.1", 9)}}, prefix + "it is held by local account 9",
         Listed{{at("127.0.0.1", 65534)}}},
        {"bound, listeners unanswered", no_answer, prefix + "it is held by local account 65534",
         Listed{{at("::", 65534)}}},
        {"bound IPv6-only wildcard", none, unnamed, Listed{{at("::", 65534, true)}}},
        {"neither answered", no_answer, unnamed, no_answer},
    };
    for (const auto& c : cases) {
        ListedAccounts accounts;
        accounts.listeners = c.listed;
        accounts.bound = c.bound;
        auto o = options(port);
        // The options keep a plain pointer, so `accounts` must outlive the start; block_on
        // finishes within the same iteration.
        o.serve.access.accounts = &accounts;
        auto server = rt_.block_on(api::ApiServer::new_(daemon_, o));
        ASSERT_FALSE(server) << c.label;
        EXPECT_EQ(server.error().to_string(), c.message) << c.label;
        // The cause stays the bind error in every row, including those where no account could be
        // named.
        EXPECT_EQ(server.error().causes(), std::vector<std::string>{"Address already in use (os error 98)"}) << c.label;
    }
}

TEST_F(Routes, NotLoggedInAnswers) {
    const std::uint16_t port = start();
    // A refused operation still comes back with HTTP status 200; the failure shows only in the
    // envelope's nonzero code and its message.
    const std::string not_login = R"({"code":1,"message":"not login","data":null})";
    // Routes whose answer does not depend on the operation's own failure.
    struct Fixed {
        std::string method;
        std::string path;
        std::string reply;
        std::string log;  // a line the request logs, or "" for none
    };
    const std::vector<Fixed> fixed{
        {"GET", "/list-network", R"({"networks":[]})", ""},
        {"GET", "/available-network", not_login, ""},
        {"GET", "/debug/p2p", not_login, ""},
        {"GET", "/debug/orb", not_login, ""},
        {"GET", "/status/0a0b0c0d0e", not_login, ""},
        {"PATCH", "/debug/p2p/0a0b0c0d0e", not_login, R"(ERROR tarnwick::api: restart p2p failed error="not login")"},
        {"POST", "/logout", R"({"code":0,"message":null,"data":null})", "INFO tarnwick::api: logout success"},
    };
    // Operation routes: the envelope of the operation's own error (asked of the
    // Daemon directly) and the failure line in the route's form.
    enum class Form { Debug, Display };
    struct Op {
        std::string path;
        std::string body;
        // A function rather than a task, because each row runs once per protocol and needs a fresh
        // task each time.
        std::function<runtime::Task<Result<void>>()> call;
        std::string log;
        Form form;
    };
    // The same ids as in the JSON bodies below, so that the direct call and the request ask for
    // the same operation and fail with the same error.
    const auto net = *NetId::from_str("0a0b0c0d");
    const auto dev = *DeviceID::from_str("0102030405");
    auto d = daemon_;
    // /set-exit-node appears twice because its body selects the operation: {} disables the exit
    // node, while a network with an exit_node sets one. For the capabilities and route permission
    // routes, {} corresponds to passing nullopt for both arguments.
    const std::vector<Op> ops{
        {"/connect", R"({"network":"0a0b0c0d"})", [d, net] { return d->connect(net); }, "connect failed", Form::Debug},
        {"/disconnect", R"({"network":"0a0b0c0d"})", [d, net] { return d->disconnect(net); }, "disconnect failed",
         Form::Debug},
        {"/disconnect-all", "", [d] { return d->disconnect_all(); }, "disconnect failed", Form::Debug},
        {"/set-exit-node", "{}", [d] { return d->disable_exit_node(); }, "disable exit node failed", Form::Debug},
        {"/set-exit-node", R"({"network":"0a0b0c0d","exit_node":"0102030405"})",
         [d, net, dev] { return d->set_exit_node(net, dev); }, "set exit failed", Form::Debug},
        {"/setting/capabilities", "{}", [d] { return d->set_capabilities(std::nullopt, std::nullopt); },
         "set capabilities failed", Form::Display},
        {"/setting/auto-connect", R"({"auto_connect":true})", [d] { return d->set_auto_connect(true); },
         "set auto connect failed", Form::Display},
        {"/set-override-paths", R"({"network":"0a0b0c0d","paths":{}})",
         [d, net] { return d->set_override_paths(net, {}); }, "set override paths failed", Form::Display},
        {"/set-route-permission", "{}", [d] { return d->set_route_permission(std::nullopt, std::nullopt); },
         "set route permission failed", Form::Display},
        {"/super-layer/routes", R"({"routes":["10.0.0.0/8"]})",
         [d] { return d->set_super_layer_routes({"10.0.0.0/8"}); }, "set super layer routes failed", Form::Display},
    };
    for (const bool http2 : {false, true}) {
        for (const auto& row : fixed) {
            // A new capture for each row, so a line logged by an earlier request can neither
            // satisfy this row nor spoil one that expects no lines.
            logger::Capture capture(logger::Level::Info);
            const auto reply = fetch(port, {row.method, row.path, std::nullopt, {}, http2});
            EXPECT_EQ(reply.status, 200) << row.path;
            EXPECT_EQ(reply.header("content-type"), "application/json") << row.path;
            EXPECT_EQ(reply.body, row.reply) << row.method << " " << row.path;
            if (row.log.empty()) {
                EXPECT_TRUE(capture.lines().empty()) << row.path;
            } else {
                EXPECT_TRUE(capture.contains(row.log)) << row.path << ": " << ::testing::PrintToString(capture.lines());
            }
        }
        for (const auto& op : ops) {
            // Runs before the capture is created, so anything the direct call logs cannot be
            // mistaken for the route's own line.
            const auto expected = rt_.block_on(op.call());
            ASSERT_FALSE(expected) << op.path;
            const DaemonError& e = expected.error();
            logger::Capture capture(logger::Level::Info);
            Fetch f{"POST", op.path, std::nullopt, {}, http2};
            // An empty body means none is sent, and then no content type either, as for
            // /disconnect-all.
            if (!op.body.empty()) {
                f.body = op.body;
                f.headers.push_back(kJsonContentType);
            }
            const auto reply = fetch(port, f);
            EXPECT_EQ(reply.status, 200) << op.path;
            EXPECT_EQ(reply.body, api::ApiResult<>::from(e).to_json()) << op.path;
            // The routes differ in how they print the error, so the same error gives a different
            // text after error= depending on the row's form.
            const std::string text = op.form == Form::Debug ? e.debug() : e.to_string();
            const std::string line = "ERROR tarnwick::api: " + op.log + " error=\"" + text + "\"";
            EXPECT_TRUE(capture.contains(line)) << line << " in " << ::testing::PrintToString(capture.lines());
        }
    }
}

TEST_F(Routes, HealthzLoggedOutAndMetricsWithoutIdentity) {
    const std::uint16_t port = start();
    for (const bool http2 : {false, true}) {
        const auto health = fetch(port, {"GET", "/healthz", {}, {}, http2});
        EXPECT_EQ(health.status, 200);
        // Taken from the running build, so the expected body follows a version change by itself.
        const auto v = daemon::Version::current();
        EXPECT_EQ(health.body, R"({"login":false,"version":{"version":")" + v.version + R"(","commit":")" + v.commit +
                                   R"(","build_date":")" + v.build_date +
                                   R"("},"client":null,"networks":[],"super_layer":null,"exit_node":null,"settings":null})");
        const auto head = fetch(port, {"HEAD", "/healthz", {}, {}, http2});
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.body, "");
        // HEAD announces the length that the GET body has while sending no body.
        EXPECT_EQ(head.header("content-length"), std::to_string(health.body.size()));
    }

    // The registry is shared by the whole process, so the exact value 10 expected below holds only
    // while nothing else in this test binary counts on the series for network 0a0b0c0d.
    auto family = metrics::Registry::global().counter_family("network_tx_bytes", "Number of network send bytes", {"network"});
    ASSERT_TRUE(family);
    family->with({"0a0b0c0d"})->inc(10);
    auto plain = metrics::Registry::global().gauge_family("api_test_plain", "No labels", {});
    ASSERT_TRUE(plain);
    plain->with({})->set(1);
    const auto m = fetch(port, {"GET", "/metrics"});
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.header("content-type"), "text/plain; charset=utf-8");
    // Nothing here sets a client label: the output adds it to each series, empty while there is no
    // identity, and after the series' own labels if it has some.
    EXPECT_NE(m.body.find("network_tx_bytes{network=\"0a0b0c0d\",client=\"\"} 10\n"), std::string::npos) << m.body;
    EXPECT_NE(m.body.find("api_test_plain{client=\"\"} 1\n"), std::string::npos) << m.body;
}

// A /healthz that waits for a busy login state holds up no other stream of
// its HTTP/2 connection: a /metrics sent after it is answered first, and the
// health answer follows once the state is free.
TEST_F(Routes, BusyHealthzDoesNotHoldUpItsConnectionsOtherStreams) {
    runtime::ManualClock clock;
    DaemonOptions o;
    o.clock = &clock;
    // Replaces the daemon from SetUp, and must do so before start(), which hands daemon_ to the
    // server. Only this one has its waits driven by the manual clock.
    daemon_ = Daemon::with_netfilter(dirs_, std::make_unique<api_test::NullNetfilter>(), o);
    const std::uint16_t port = start();
    // Holding the write lock makes the login state busy, so /healthz cannot read it and has to
    // wait on the clock.
    auto writer = rt_.block_on(daemon_->state().write());
    const auto ends = api_test::fetch_together(
        port, {{"GET", "/healthz", {}, {}, true}, {"GET", "/metrics", {}, {}, true}},
        [&](const api_test::StreamEnd& end) {
            // Index 1 is /metrics. The end of /healthz also arrives here and must not unlock a
            // second time.
            if (end.index != 1)
                return;
            // The metrics are in while healthz waits for its next try: let it have the state.
            writer.unlock();
            // Moved only after the unlock, so that the try this sets off finds the state free.
            // Without the move /healthz would stay parked, since manual time does not pass by
            // itself.
            clock.advance(500ms);
        },
        // /metrics goes out once healthz waits for its next try.
        [&](std::size_t index) { return index == 0 || clock.waiters() == 1; });
    ASSERT_EQ(ends.size(), 2u);
    // The ends are in order of completion, not of sending: /metrics, sent second, comes first.
    EXPECT_EQ(ends[0].index, 1u);
    EXPECT_EQ(ends[0].status, 200);
    EXPECT_EQ(ends[1].index, 0u);
    EXPECT_EQ(ends[1].status, 200);
    // Only the beginning is compared; the full logged-out body is checked in the /healthz test
    // above.
    EXPECT_TRUE(ends[1].body.starts_with(R"({"login":false,)")) << ends[1].body;
}
