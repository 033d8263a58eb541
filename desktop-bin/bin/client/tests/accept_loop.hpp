#pragma once
// AcceptLoop: the listening side of the CLI's in-process test servers. Each
// accepted connection is served on a thread of its own; stop() ends the
// listener and every connection and joins all the threads.

#include <sys/socket.h>

#include <boost/asio.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick_cli::testing {

class AcceptLoop {
public:
    using tcp = boost::asio::ip::tcp;
    using Serve = std::function<void(std::shared_ptr<tcp::socket>)>;

    // `mu` is the server's own lock: a connection is listed and the stop is
    // marked under it, so a server reads stopping() together with its state.
    explicit AcceptLoop(std::mutex& mu) : mu_(mu) {}
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;
    ~AcceptLoop() { stop(); }

    // Listens on `endpoint` and serves every connection with `serve`; gives the port.
    std::uint16_t start(const tcp::endpoint& endpoint, bool reuse_address, Serve serve) {
        acceptor_.open(endpoint.protocol());
        if (reuse_address)
            acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        const std::uint16_t port = acceptor_.local_endpoint().port();
        thread_ = std::thread([this, serve = std::move(serve)] {
            while (true) {
                auto socket = std::make_shared<tcp::socket>(io_);
                boost::system::error_code ec;
                acceptor_.accept(*socket, ec);
                std::lock_guard lock(mu_);
                if (ec || stopping_)
                    return;
                sockets_.push_back(socket);
                workers_.emplace_back([serve, socket] { serve(socket); });
            }
        });
        return port;
    }

    // Under the server's lock: whether stop() has begun.
    bool stopping() const { return stopping_; }

    // Holding the server's lock in `lock`, waits until stop() has begun.
    void wait_for_stop(std::unique_lock<std::mutex>& lock) {
        stopped_.wait(lock, [this] { return stopping_; });
    }

    void stop() {
        {
            std::lock_guard lock(mu_);
            if (stopping_)
                return;
            stopping_ = true;
            boost::system::error_code ec;
            acceptor_.cancel(ec);
            ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
            for (auto& s : sockets_)
                s->shutdown(tcp::socket::shutdown_both, ec);
        }
        stopped_.notify_all();
        if (thread_.joinable())
            thread_.join();
        for (auto& w : workers_)
            w.join();
        boost::system::error_code ec;
        acceptor_.close(ec);
    }

private:
    std::mutex& mu_;
    boost::asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::thread thread_;
    std::vector<std::shared_ptr<tcp::socket>> sockets_;
    std::vector<std::thread> workers_;
};

}  // namespace tarnwick_cli::testing
