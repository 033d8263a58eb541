/*
 * Answers HTTPS requests on a loopback port from per-route scripts and records what was asked. The
 * constructor makes the certificates and loads them into the TLS context before the accept loop
 * starts, since each accepted connection runs Impl::serve on its own thread straight away. Those
 * threads and the test's calls share the scripts, the served counts and the request log under one
 * mutex, which the accept loop also uses for its connection list.
 */
#include "account_fixture.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>

#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "accept_loop.hpp"
#include "tarnwick_testing/test_pki.hpp"

namespace tarnwick_cli::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The loop comes last because it keeps a reference to mu and because members are destroyed in
// reverse order: its threads are joined while the TLS context and the maps still exist.
struct AccountFixture::Impl {
    ssl::context tls{ssl::context::tls_server};
    std::uint16_t port = 0;
    std::filesystem::path ca;
    mutable std::mutex mu;
    std::map<std::string, std::vector<AccountAnswer>> answers;
    std::map<std::string, std::size_t> served;
    std::vector<AccountRequest> requests;
    AcceptLoop loop{mu};

    // The stream borrows the socket instead of owning it, as the accept loop holds the same socket
    // and shuts it down from stop(); that is what ends a read blocked here.
    void serve(std::shared_ptr<tcp::socket> socket) {
        beast::ssl_stream<tcp::socket&> stream(*socket, tls);
        beast::error_code ec;
        stream.handshake(ssl::stream_base::server, ec);
        if (ec)
            return;
        // Kept across requests: a read may take in bytes of the next request on the same
        // connection.
        beast::flat_buffer buffer;
        while (true) {
            http::request<http::string_body> req;
            http::read(stream, buffer, req, ec);
            if (ec)
                return;
            AccountAnswer a{404, "", {}};
            {
                // Recording the request and taking its turn in the script happen under one lock,
                // so two connections cannot get the same turn. The lock is gone before the answer
                // is written.
                std::lock_guard lock(mu);
                AccountRequest r{std::string(req.method_string()), std::string(req.target()), std::nullopt,
                                 std::nullopt, req.body()};
                if (auto it = req.find(http::field::authorization); it != req.end())
                    r.authorization = std::string(it->value());
                if (auto it = req.find(http::field::content_type); it != req.end())
                    r.content_type = std::string(it->value());
                requests.push_back(std::move(r));
                const std::string route = std::string(req.method_string()) + " " + std::string(req.target());
                if (auto it = answers.find(route); it != answers.end() && !it->second.empty()) {
                    std::size_t& n = served[route];
                    // With two answers, requests one to four get indexes 0, 1, 1, 1. The check for
                    // an empty list above keeps size() - 1 from wrapping.
                    a = it->second[std::min(n, it->second.size() - 1)];
                    ++n;
                }
            }
            if (a.status == 0) {
                // The connection closes unanswered (the socket itself stays
                // listed for stop(), so it is closed here, not left open).
                socket->shutdown(tcp::socket::shutdown_both, ec);
                socket->close(ec);
                return;
            }
            http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
            res.set(http::field::content_type, "application/json");
            bool chunked = false;
            for (const auto& [name, value] : a.headers) {
                if (name == "transfer-encoding")
                    chunked = true;  // the body in chunks, without a length
                else
                    res.set(name, value);
            }
            res.body() = a.body;
            res.keep_alive(req.keep_alive());
            // Comes after the body is set, because prepare_payload() works out Content-Length from
            // it.
            if (chunked)
                res.chunked(true);
            else
                res.prepare_payload();
            http::write(stream, res, ec);
            if (ec || !res.keep_alive())
                return;
        }
    }
};

AccountFixture::AccountFixture(const std::filesystem::path& dir) : impl_(std::make_unique<Impl>()) {
    auto pki = tarnwick_testing::TestPki::create();
    if (!pki)
        throw std::runtime_error("test pki: " + pki.error());
    std::filesystem::create_directories(dir);
    if (auto w = pki->write(dir); !w)
        throw std::runtime_error("test pki: " + w.error());
    impl_->ca = dir / "ca.pem";
    impl_->tls.use_certificate_chain(asio::buffer(pki->server_cert_pem));
    impl_->tls.use_private_key(asio::buffer(pki->server_key_pem), ssl::context::pem);
    // Port 0 lets the system choose; start() returns the real port once the socket is listening,
    // so clients may connect as soon as the constructor is done.
    impl_->port = impl_->loop.start(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), false,
                                    [impl = impl_.get()](std::shared_ptr<tcp::socket> socket) { impl->serve(socket); });
}

AccountFixture::~AccountFixture() {
    stop();
}

std::string AccountFixture::base_url() const {
    return "https://127.0.0.1:" + std::to_string(impl_->port) + "/api";
}

std::filesystem::path AccountFixture::ca_file() const {
    return impl_->ca;
}

void AccountFixture::answer(const std::string& route, std::vector<AccountAnswer> answers) {
    // Setting a route again also resets its count, so the new script begins with its first answer.
    std::lock_guard lock(impl_->mu);
    impl_->answers[route] = std::move(answers);
    impl_->served[route] = 0;
}

std::vector<AccountRequest> AccountFixture::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

void AccountFixture::stop() {
    // A second call returns at once, so the destructor may follow an explicit stop().
    impl_->loop.stop();
}

}  // namespace tarnwick_cli::testing
