// Connection handling: keep-alive, the head and body limits on a manual
// clock, the connection limit, HTTP/2 sniffing, and clients that go away.
#include "http_client.hpp"
#include "test_server.hpp"

#include "runtime/sync.hpp"
#include "tarnwick_testing/eventually.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace tarnwick::api;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<Router> small_router() {
    auto r = std::make_shared<Router>();
    r->route("GET", "/healthz", Router::Body::None, [](Request, PathParams) { return ready(Response::json("{}")); });
    r->route("POST", "/connect", Router::Body::Json,
             [](Request q, PathParams) { return ready(Response::json(std::to_string(q.body.size()))); });
    return r;
}

std::string get(std::uint16_t port, bool close = false) {
    return "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
}

// Waits (bounded) until some task waits on the clock.
bool parked(const runtime::ManualClock& clock, std::size_t n = 1) {
    for (int i = 0; i < 2000; ++i) {
        if (clock.waiters() >= n)
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Moves the clock past the 30 s limit once the server waits, and tells
// whether the server then closes `fd`. The server may still be letting go of
// an earlier wait (a read's limit that lost its race to the data) when the
// clock moves; that wait's time is then used up, and the wait that follows
// starts after the move. So a second period is allowed, never a third.
bool closed_after_limit(runtime::ManualClock& clock, int fd) {
    for (int period = 0; period < 2; ++period) {
        if (!parked(clock))
            return false;
        clock.advance(30s);
        if (api_test::closed_by_server(fd, period == 0 ? 2s : 10s))
            return true;
    }
    return false;
}

int count(const std::string& text, std::string_view what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
    api_test::TestServer server(small_router());
    const int fd = api_test::connect_to(server.port());
    ASSERT_GE(fd, 0);
    // Two pipelined requests, the second asking to close.
    api_test::send_all(fd, get(server.port()) + get(server.port(), true));
    const std::string got = api_test::read_until_close(fd, 10s);
    EXPECT_EQ(count(got, "HTTP/1.1 200 OK"), 2) << got;
    ::close(fd);
}

TEST(Server, SlowHeadAndBodyAreClosedAtTheLimit) {
    runtime::ManualClock clock;
    ServeOptions options;
    options.clock = &clock;
    api_test::TestServer server(small_router(), options);

    // Part of a head: the connection stays open until the head limit passes.
    const int fd = api_test::connect_to(server.port());
    api_test::send_all(fd, "GET /heal");
    ASSERT_TRUE(parked(clock));
    clock.advance(29s);
    api_test::send_all(fd, "thz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n");
    // The reply proves the connection lived through 29 s.
    const std::string first = [&] {
        std::string out;
        char buf[1024];
        while (out.find("\r\n\r\n{}") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }();
    EXPECT_NE(first.find("200 OK"), std::string::npos);
    // Idle between keep-alive requests counts as waiting for a head.
    EXPECT_TRUE(closed_after_limit(clock, fd));
    ::close(fd);

    // A body that never completes.
    const int slow = api_test::connect_to(server.port());
    api_test::send_all(slow, "POST /connect HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                 "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"net");
    EXPECT_TRUE(closed_after_limit(clock, slow));
    ::close(slow);

    // HTTP/2: the preface and then nothing.
    const int h2 = api_test::connect_to(server.port());
    api_test::send_all(h2, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    EXPECT_TRUE(closed_after_limit(clock, h2));
    ::close(h2);
}

TEST(Server, AtMostMaxConnectionsAreServedAtOnce) {
    ServeOptions options;
    options.limits.max_connections = 2;
    api_test::TestServer server(small_router(), options);
    const int a = api_test::connect_to(server.port());
    const int b = api_test::connect_to(server.port());
    const int c = api_test::connect_to(server.port());  // waits in the listener's queue
    api_test::send_all(c, get(server.port(), true));
    api_test::send_all(a, get(server.port(), true));
    // a is served (the marker); c is not accepted while a and b are open.
    EXPECT_NE(api_test::read_until_close(a, 10s).find("200 OK"), std::string::npos);
    ::close(a);
    // a's slot went to c, which is now answered.
    EXPECT_NE(api_test::read_until_close(c, 10s).find("200 OK"), std::string::npos);
    ::close(b);
    ::close(c);
}

TEST(Server, BrokenRequestsGet400AndTheConnectionCloses) {
    api_test::TestServer server(small_router());
    const int fd = api_test::connect_to(server.port());
    api_test::send_all(fd, "NOT A REQUEST\r\n\r\n");
    const std::string got = api_test::read_until_close(fd, 10s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
    ::close(fd);
}

namespace {

// A handler that keeps its request (body included) until the gate opens.
runtime::Task<Response> held(std::shared_ptr<runtime::AsyncRwLock<>> gate, Request request) {
    auto open = co_await gate->read();
    co_return Response::json(std::to_string(request.body.size()));
}

}  // namespace

// However many streams one HTTP/2 connection opens, it holds no more request
// body than its budget: a body that does not fit in what is left is refused
// before any of it is read, and the ones let in keep their share until their
// handlers end. Small bodies still go through side by side, and a head past
// 16 KiB is refused.
TEST(Server, Http2ConnectionHoldsNoMoreRequestBodyThanItsBudget) {
    auto gate = std::make_shared<runtime::AsyncRwLock<>>();
    auto r = std::make_shared<Router>();
    r->route("POST", "/hold", Router::Body::Json, [gate](Request q, PathParams) { return held(gate, std::move(q)); });
    BodyGauge gauge;
    ServeOptions options;
    options.body_gauge = &gauge;
    api_test::TestServer server(r, options);
    const std::size_t budget = options.limits.connection_body_budget;
    ASSERT_EQ(budget, 2u * 1024 * 1024);

    const std::size_t large = 768 * 1024;  // two fit in the budget, a third does not
    auto post = [](std::size_t size) {
        return api_test::Fetch{"POST", "/hold", std::string(size, ' '), {"Content-Type: application/json"}, true};
    };
    auto closed = server.runtime().block_on(gate->write());
    std::thread opener([&] {
        // The handlers answer once the bodies let in are all held.
        EXPECT_TRUE(tarnwick_testing::eventually([&] { return gauge.held.load() >= 2 * large; }));
        closed.unlock();
    });
    const auto ends = api_test::fetch_together(server.port(), std::vector(8, post(large)));
    opener.join();
    ASSERT_EQ(ends.size(), 8u);
    std::size_t answered = 0;
    for (const auto& end : ends) {
        if (end.reset == NGHTTP2_REFUSED_STREAM) {
            EXPECT_EQ(end.status, 0);
            continue;
        }
        ++answered;
        EXPECT_EQ(end.status, 200);
        EXPECT_EQ(end.body, std::to_string(large));
    }
    EXPECT_EQ(answered, 2u);
    EXPECT_EQ(gauge.peak.load(), 2 * large);
    EXPECT_LE(gauge.peak.load(), budget);
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return gauge.held.load() == 0; }));

    std::vector<api_test::Fetch> ordinary(8, post(1024));
    ordinary.push_back({"GET", "/hold", std::nullopt, {"X-Pad: " + std::string(17 * 1024, 'x')}, true});
    const auto small = api_test::fetch_together(server.port(), ordinary);
    ASSERT_EQ(small.size(), ordinary.size());
    for (const auto& end : small) {
        EXPECT_EQ(end.reset, 0u) << end.index;
        // The last one's head is too long.
        EXPECT_EQ(end.status, end.index < 8 ? 200 : 431) << end.index;
    }
    EXPECT_TRUE(tarnwick_testing::eventually([&] { return gauge.held.load() == 0; }));
}

namespace {

// Counts the requests that reach it and those whose client went away while it
// waited for the gate; answers "present" once the gate opens first.
struct ClientGoneProbe {
    std::atomic<int> started{0};
    std::atomic<int> gone{0};
    runtime::AsyncRwLock<> gate;
};

runtime::Task<Response> wait_for_client_gone(std::shared_ptr<ClientGoneProbe> probe, Request request) {
    ++probe->started;
    using namespace boost::asio::experimental::awaitable_operators;
    auto race = request.client_gone.wait() || probe->gate.read();
    auto won = co_await std::move(race);
    if (won.index() == 0) {
        ++probe->gone;
        co_return Response::empty(204);
    }
    co_return Response::json("\"present\"");
}

// The client side of an HTTP/2 connection made by hand, to reset a stream.
class H2Client {
public:
    explicit H2Client(std::uint16_t port) : port_(port), fd_(api_test::connect_to(port)) {
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_client_new(&session_, cb, nullptr);
        nghttp2_session_callbacks_del(cb);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~H2Client() {
        nghttp2_session_del(session_);
        close();
    }
    H2Client(const H2Client&) = delete;
    H2Client& operator=(const H2Client&) = delete;

    std::int32_t get(std::string path) {
        std::string method = "GET", scheme = "http", authority = "127.0.0.1:" + std::to_string(port_);
        auto nv = [](std::string_view name, std::string& value) {
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                              NGHTTP2_NV_FLAG_NONE};
        };
        const nghttp2_nv nva[] = {nv(":method", method), nv(":scheme", scheme), nv(":authority", authority),
                                  nv(":path", path)};
        const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva, 4, nullptr, nullptr);
        flush();
        return id;
    }
    void reset(std::int32_t id) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        flush();
    }
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    void flush() {
        std::string out;
        const std::uint8_t* data = nullptr;
        for (ssize_t n = 0; (n = nghttp2_session_mem_send(session_, &data)) > 0;)
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        api_test::send_all(fd_, out);
    }

    std::uint16_t port_;
    int fd_;
    nghttp2_session* session_ = nullptr;
};

}  // namespace

// A handler learns that its client went away: over HTTP/1.1 when the
// connection is closed or reset while it runs, also after sending more bytes
// (one, or more than the server keeps for a next request), over HTTP/2 when
// the stream is reset or the connection closed. A client that stays is never
// taken for gone, and a request it pipelines meanwhile is still answered.
TEST(Server, HandlersLearnThatTheirClientWentAway) {
    auto probe = std::make_shared<ClientGoneProbe>();
    auto r = std::make_shared<Router>();
    r->route("GET", "/wait", Router::Body::None,
             [probe](Request q, PathParams) { return wait_for_client_gone(probe, std::move(q)); });
    api_test::TestServer server(r);
    auto closed = server.runtime().block_on(probe->gate.write());
    using tarnwick_testing::eventually;
    const std::string request = "GET /wait HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
    int started = 0;

    struct Way {
        const char* label;
        std::function<void()> go;  // sends the request, waits until it runs, goes away
    };
    const Way ways[] = {
        {"HTTP/1.1 closed",
         [&] {
             const int fd = api_test::connect_to(server.port());
             api_test::send_all(fd, request);
             ASSERT_TRUE(eventually([&] { return probe->started == started + 1; }));
             ::close(fd);
         }},
        {"HTTP/1.1 one more byte, then closed",
         [&] {
             const int fd = api_test::connect_to(server.port());
             api_test::send_all(fd, request);
             ASSERT_TRUE(eventually([&] { return probe->started == started + 1; }));
             api_test::send_all(fd, "x");
             ::close(fd);
         }},
        {"HTTP/1.1 64 KiB more, then half-closed",
         [&] {
             const int fd = api_test::connect_to(server.port());
             api_test::send_all(fd, request);
             ASSERT_TRUE(eventually([&] { return probe->started == started + 1; }));
             api_test::send_all(fd, std::string(64 * 1024, 'x'));
             ::shutdown(fd, SHUT_WR);
             ASSERT_TRUE(eventually([&] { return probe->gone == started + 1; }));
             ::close(fd);
         }},
        {"HTTP/1.1 reset",
         [&] {
             const int fd = api_test::connect_to(server.port());
             api_test::send_all(fd, request);
             ASSERT_TRUE(eventually([&] { return probe->started == started + 1; }));
             const linger abort{1, 0};
             ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
             ::close(fd);
         }},
        {"HTTP/2 stream reset",
         [&] {
             H2Client client(server.port());
             const std::int32_t id = client.get("/wait");
             ASSERT_TRUE(eventually([&] { return probe->started == started + 1; }));
             client.reset(id);
             // Its connection stays open until the stream's end was seen.
             ASSERT_TRUE(eventually([&] { return probe->gone == started + 1; }));
         }},
        {"HTTP/2 connection closed",
         [&] {
             H2Client client(server.port());
             (void)client.get("/wait");
             ASSERT_TRUE(eventually([&] { return probe->started == started + 1; }));
             client.close();
         }},
    };
    for (const Way& way : ways) {
        way.go();
        EXPECT_TRUE(eventually([&] { return probe->gone == started + 1; })) << way.label;
        ++started;
    }

    // Clients that stay get their answers once the gate opens, over both
    // protocols; the HTTP/1.1 one pipelines a second request while the first waits.
    const int fd = api_test::connect_to(server.port());
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    api_test::send_all(fd, request);
    ASSERT_TRUE(eventually([&] { return probe->started == started + 1; }));
    api_test::send_all(fd, request);
    std::vector<api_test::StreamEnd> h2;
    std::thread h2_client(
        [&] { h2 = api_test::fetch_together(server.port(), {api_test::Fetch{"GET", "/wait", {}, {}, true}}); });
    ASSERT_TRUE(eventually([&] { return probe->started == started + 2; }));
    closed.unlock();
    h2_client.join();
    std::string got;
    char buf[1024];
    while (count(got, "\"present\"") < 2) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(count(got, "200 OK"), 2) << got;
    ASSERT_EQ(h2.size(), 1u);
    EXPECT_EQ(h2[0].body, "\"present\"");
    EXPECT_EQ(probe->gone, started);
}
