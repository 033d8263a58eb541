// The crash-report client: the document, the endpoint, the disabled client,
// and a real send over HTTPS to a capture server on loopback.
#include "crash_report/client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <future>

namespace crash_report {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKey = "0123456789abcdef0123456789abcdef";

// One accepted form and six refused ones. The accepted text gives up its key to `key`, keeps host
// and port, and has its path /42 turned into /api/42/report. The others are empty, use http, have
// a short key, a path that is not a plain number, no host, or no key.
TEST(Endpoint, Parse) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://" + kKey + "@reports.example:8443/42", "https://reports.example:8443/api/42/report"},
        {"", std::nullopt},
        {"http://" + kKey + "@reports.example/42", std::nullopt},
        {"https://abc@reports.example/42", std::nullopt},
        {"https://" + kKey + "@reports.example/x42", std::nullopt},
        {"https://" + kKey + "@/42", std::nullopt},
        {"https://reports.example/42", std::nullopt},
    };
    for (const auto& [text, url] : cases) {
        auto got = parse_endpoint(text);
        // Compares optionals, so a wrong URL, a refused good text and an accepted bad one fail
        // here alike.
        EXPECT_EQ(got ? std::optional(got->url) : std::nullopt, url) << text;
        if (got) {
            EXPECT_EQ(got->key, kKey);
        }
    }
    EXPECT_EQ(built_in_endpoint(), "");  // no report leaves the machine unless a build says so
}

// Times count from the epoch to make the text predictable: 1500000us becomes 00:00:01.500000Z. The
// document is read straight after the capture, with no flush or wait between.
TEST(Client, DocumentCarriesEventScopeAndRelease) {
    auto transport = std::make_shared<MemoryTransport>();
    Client client(Options{}, transport);
    Scope scope;
    scope.contexts["Identity"] = {{"client_id", "00aabbcc01"}};
    scope.user = User{"7"};
    scope.breadcrumbs.push_back({std::chrono::system_clock::time_point{}, Level::Warning, "tarnwick::daemon", "w"});
    const Event event{std::chrono::system_clock::time_point{} + 1500000us, Level::Error, "tarnwick::api", "boom",
                      "error=\"x\""};
    client.capture(event, scope);
    ASSERT_EQ(transport->documents().size(), 1u);
    auto doc = nlohmann::json::parse(transport->documents()[0]);
    // The id has no expected value, so its length is checked and the field removed; the rest must
    // match as a whole, which also catches an extra field.
    EXPECT_EQ(doc["event_id"].get<std::string>().size(), 32u);
    doc.erase("event_id");
    EXPECT_EQ(doc, nlohmann::json::parse(R"({
        "timestamp": "1970-01-01T00:00:01.500000Z", "level": "error", "logger": "tarnwick::api",
        "message": "boom", "fields": "error=\"x\"", "release": "0.5.0-dev", "environment": "production",
        "contexts": {"Identity": {"client_id": "00aabbcc01"}}, "user": {"id": "7"}, "tags": {},
        "breadcrumbs": [{"timestamp": "1970-01-01T00:00:00.000000Z", "level": "warning",
                         "category": "tarnwick::daemon", "message": "w"}]})"));

    Hub disabled;  // no client: accepted and dropped
    disabled.capture_event(event);
    // A client without a transport has to accept the event as well.
    Hub off(std::make_shared<Client>(Options{}, nullptr));
    off.capture_event(event);
    EXPECT_EQ(transport->documents().size(), 1u);
}

// A TLS server on 127.0.0.1 with a certificate from a CA made for this test.
class CaptureServer {
public:
    // Makes a CA and a server certificate with the openssl tool, loads the server's pair and
    // listens on a loopback port. Failures are gathered in ok_ rather than thrown, so a test
    // checks ok() before using the server. The certificate carries the IP address in
    // subjectAltName because the client connects by address, not by host name.
    explicit CaptureServer(const fs::path& dir) {
        const std::string script =
            "set -e; cd '" + dir.string() + "'; exec 2>/dev/null;"
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
            "-days 1 -subj /CN=capture-test-ca;"
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
            "-subj /CN=127.0.0.1;"
            "printf 'subjectAltName=IP:127.0.0.1' > ext;"
            "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 "
            "-extfile ext";
        // The script is wrapped in double quotes for bash, so it must contain none itself. With
        // set -e the first failing command makes the status non-zero.
        ok_ = std::system(("bash -c \"" + script + "\"").c_str()) == 0;
        ctx_ = SSL_CTX_new(TLS_server_method());
        ok_ = ok_ && SSL_CTX_use_certificate_file(ctx_, (dir / "srv.pem").c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx_, (dir / "srv.key").c_str(), SSL_FILETYPE_PEM) == 1;
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // sin_port is still 0, so the kernel picks a free port; getsockname then writes the chosen
        // one back into addr.
        ok_ = ok_ && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
        port_ = ntohs(addr.sin_port);
    }
    ~CaptureServer() {
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }

    // Accepts one request within 10 s and answers 200; gives the request's text.
    std::string capture_one() {
        // Gives up with an empty string, so that a client that never connects can't block the
        // test's future for good.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            return "";
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Bounds the wait for data: a client that goes quiet makes SSL_read fail, which ends the
        // loop below.
        timeval tv{10, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, conn);
        std::string request;
        if (SSL_accept(ssl) == 1) {
            char buf[4096];
            for (;;) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<std::size_t>(n));
                const auto end = request.find("\r\n\r\n");
                const auto cl = request.find("Content-Length: ");
                // The request is complete once it holds the headers, the four bytes that end them
                // and the announced body. With the headers ending at offset 200 and
                // "Content-Length: 2", that takes 206 bytes. The 16 is the length of
                // "Content-Length: ", and stoul stops at the line's end.
                if (end != std::string::npos && cl != std::string::npos &&
                    request.size() >= end + 4 + std::stoul(request.substr(cl + 16)))
                    break;
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(conn);
        return request;
    }

private:
    bool ok_ = false;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
};

TEST(HttpsTransport, PostsTheDocumentToTheEndpointInTheBackground) {
    char tmpl[] = "/tmp/tarnwick-capture-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    {
        CaptureServer server(dir);
        ASSERT_TRUE(server.ok());
        // Started before the client, so that a thread is there to accept. The future is declared
        // after `server` and its destructor waits for the thread, so the server outlives its use.
        auto captured = std::async(std::launch::async, [&server] { return server.capture_one(); });
        auto endpoint = parse_endpoint("https://" + kKey + "@127.0.0.1:" + std::to_string(server.port()) + "/42");
        ASSERT_TRUE(endpoint.has_value());
        {
            // The test's CA file is passed in because the server's certificate chains to it and to
            // no public CA.
            auto transport = std::make_shared<HttpsTransport>(*endpoint, (dir / "ca.pem").string());
            Client client(Options{}, transport);
            client.capture(Event{std::chrono::system_clock::now(), Level::Error, "tarnwick::daemon", "boom", ""},
                           Scope{});
            // Waits while client and transport still exist, so their destruction can't cut the
            // upload short.
            ASSERT_EQ(captured.wait_for(15s), std::future_status::ready);
        }
        const std::string request = captured.get();
        EXPECT_EQ(request.rfind("POST /api/42/report HTTP/1.1\r\n", 0), 0u) << request;
        EXPECT_NE(request.find("X-Report-Key: " + kKey), std::string::npos);
        const auto body = nlohmann::json::parse(request.substr(request.find("\r\n\r\n") + 4));
        EXPECT_EQ(body["message"], "boom");
        EXPECT_EQ(body["logger"], "tarnwick::daemon");
    }
    fs::remove_all(dir);
}

// The daemon marks its upload's socket through the hook (to keep reports off
// the overlay's routes): the hook gets it before it is connected.
TEST(HttpsTransport, HandsTheConnectionsSocketToTheHookBeforeItConnects) {
    char tmpl[] = "/tmp/tarnwick-capture-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    // Atomic, as the hook may run on another thread than the test's.
    std::atomic<int> sockets{0};
    std::atomic<int> connected{0};
    set_upload_socket_hook([&](int fd) {
        ++sockets;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        // getpeername fails on a socket without a peer, so `connected` staying 0 shows that the
        // hook ran before the connect.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
            ++connected;
    });
    {
        CaptureServer server(dir);
        ASSERT_TRUE(server.ok());
        auto captured = std::async(std::launch::async, [&server] { return server.capture_one(); });
        auto endpoint = parse_endpoint("https://" + kKey + "@127.0.0.1:" + std::to_string(server.port()) + "/42");
        ASSERT_TRUE(endpoint.has_value());
        {
            auto transport = std::make_shared<HttpsTransport>(*endpoint, (dir / "ca.pem").string());
            transport->send("{}");
            ASSERT_EQ(captured.wait_for(15s), std::future_status::ready);
        }
        EXPECT_NE(captured.get().find("POST /api/42/report"), std::string::npos);
    }
    // The hook refers to counters local to this test, so it is taken out before they go.
    set_upload_socket_hook({});
    EXPECT_EQ(sockets.load(), 1);
    EXPECT_EQ(connected.load(), 0);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace crash_report
