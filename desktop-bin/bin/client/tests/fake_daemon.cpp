#include "fake_daemon.hpp"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <chrono>
#include <condition_variable>
#include <optional>

namespace tarnwick_cli::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct FakeDaemon::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread acceptor_thread;
    mutable std::mutex mu;
    std::condition_variable stopped_cv;
    bool stopping = false;
    std::map<std::string, Answer> answers;
    std::vector<RecordedRequest> requests;
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    std::vector<std::thread> workers;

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
                stopped_cv.wait(lock, [this] { return stopping; });
                return;
            }
            http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
            res.set(http::field::content_type, a.content_type);
            if (!a.location.empty())
                res.set(http::field::location, a.location);
            res.body() = a.body;
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            http::write(*socket, res, ec);
            if (ec || !res.keep_alive())
                return;
        }
    }
};

FakeDaemon::FakeDaemon(const std::string& address, std::uint16_t port) : impl_(std::make_unique<Impl>()), address_(address) {
    tcp::endpoint ep(asio::ip::make_address(address), port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->acceptor_thread = std::thread([impl = impl_.get()] {
        while (true) {
            auto socket = std::make_shared<tcp::socket>(impl->io);
            beast::error_code ec;
            impl->acceptor.accept(*socket, ec);
            std::lock_guard lock(impl->mu);
            if (ec || impl->stopping)
                return;
            impl->sockets.push_back(socket);
            impl->workers.emplace_back([impl, socket] { impl->serve(socket); });
        }
    });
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
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->stopping)
            return;
        impl_->stopping = true;
        beast::error_code ec;
        impl_->acceptor.cancel(ec);
        ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
        for (auto& s : impl_->sockets) {
            s->shutdown(tcp::socket::shutdown_both, ec);
        }
    }
    impl_->stopped_cv.notify_all();
    if (impl_->acceptor_thread.joinable())
        impl_->acceptor_thread.join();
    for (auto& w : impl_->workers)
        w.join();
    beast::error_code ec;
    impl_->acceptor.close(ec);
}

}  // namespace tarnwick_cli::testing
