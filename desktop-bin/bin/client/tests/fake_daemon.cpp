/*
 * Runs a scripted HTTP server inside the test process. The constructor starts an accept loop whose
 * callback passes a socket to `Impl::serve`, which reads a request, records it, looks up the
 * answer for its method and target, and writes that back until the connection ends. One mutex,
 * shared with the loop, guards the answers and the recorded requests, so a test can change or read
 * them while a connection is being served.
 */
#include "fake_daemon.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <optional>

#include "accept_loop.hpp"

namespace tarnwick_cli::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct FakeDaemon::Impl {
    mutable std::mutex mu;
    std::map<std::string, Answer> answers;
    std::vector<RecordedRequest> requests;
    // Takes a reference to `mu`, so it must stay declared after it.
    AcceptLoop loop{mu};

    void serve(std::shared_ptr<tcp::socket> socket) {
        beast::flat_buffer buffer;
        while (true) {
            http::request<http::string_body> req;
            beast::error_code ec;
            http::read(*socket, buffer, req, ec);
            if (ec)
                return;
            Answer a;
            {
                // The answer is copied out under the lock, so the socket write runs without it.
                std::lock_guard lock(mu);
                RecordedRequest r{std::string(req.method_string()), std::string(req.target()), std::nullopt,
                                  req.body()};
                if (auto it = req.find(http::field::content_type); it != req.end())
                    r.content_type = std::string(it->value());
                requests.push_back(std::move(r));
                auto it = answers.find(std::string(req.method_string()) + " " + std::string(req.target()));
                if (it != answers.end())
                    a = it->second;
            }
            if (a.hang) {
                std::unique_lock lock(mu);
                loop.wait_for_stop(lock);
                return;
            }
            http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
            res.set(http::field::content_type, a.content_type);
            if (!a.location.empty())
                res.set(http::field::location, a.location);
            res.body() = a.body;
            res.keep_alive(req.keep_alive());
            // Sets Content-Length from the body; a client keeping the connection open needs it to
            // find the end of the answer.
            res.prepare_payload();
            http::write(*socket, res, ec);
            if (ec || !res.keep_alive())
                return;
        }
    }
};

FakeDaemon::FakeDaemon(const std::string& address, std::uint16_t port) : impl_(std::make_unique<Impl>()), address_(address) {
    // The callback holds a raw pointer to Impl, so the loop must be stopped before `impl_` goes.
    port_ = impl_->loop.start(tcp::endpoint(asio::ip::make_address(address), port), true,
                              [impl = impl_.get()](std::shared_ptr<tcp::socket> socket) { impl->serve(socket); });
}

FakeDaemon::~FakeDaemon() {
    stop();
}

std::string FakeDaemon::base_url() const {
    return "http://" + address_ + ":" + std::to_string(port_);
}

void FakeDaemon::answer(const std::string& route, Answer a) {
    std::lock_guard lock(impl_->mu);
    impl_->answers[route] = std::move(a);
}

std::vector<RecordedRequest> FakeDaemon::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

void FakeDaemon::stop() {
    impl_->loop.stop();
}

}  // namespace tarnwick_cli::testing
