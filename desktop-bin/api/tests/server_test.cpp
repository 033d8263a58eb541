// Connection handling: keep-alive, the head and body limits on a manual
// clock, the connection limit, and HTTP/2 sniffing.
#include "http_client.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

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
    ASSERT_TRUE(parked(clock));
    clock.advance(30s);
    EXPECT_TRUE(api_test::closed_by_server(fd, 10s));
    ::close(fd);

    // A body that never completes.
    const int slow = api_test::connect_to(server.port());
    api_test::send_all(slow, "POST /connect HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                 "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"net");
    ASSERT_TRUE(parked(clock));
    clock.advance(30s);
    EXPECT_TRUE(api_test::closed_by_server(slow, 10s));
    ::close(slow);

    // HTTP/2: the preface and then nothing.
    const int h2 = api_test::connect_to(server.port());
    api_test::send_all(h2, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    ASSERT_TRUE(parked(clock));
    clock.advance(30s);
    EXPECT_TRUE(api_test::closed_by_server(h2, 10s));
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
