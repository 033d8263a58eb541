// A serve() over a test router on 127.0.0.1 with an ephemeral port.
#pragma once

#include "tarnwick/api/http.hpp"

#include "runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace api_test {

// Binds and listens within the constructor, hands the socket to a serve task spawned on its own
// runtime, and aborts that task before stopping the runtime on destruction.
class TestServer {
public:
    TestServer(std::shared_ptr<const tarnwick::api::Router> router, tarnwick::api::ServeOptions options = {})
        : runtime_(2) {
        namespace asio = boost::asio;
        asio::ip::tcp::acceptor listener(runtime_.executor());
        const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
        listener.open(at.protocol());
        listener.set_option(asio::socket_base::reuse_address(true));
        listener.bind(at);
        // Clients can connect once the constructor returns, since the kernel queues connections
        // even before the task runs.
        listener.listen();
        // Port 0 let the kernel choose, so the real number must be read before the listener is
        // moved away.
        port_ = listener.local_endpoint().port();
        task_ = runtime::spawn(runtime_.executor(), tarnwick::api::serve(std::move(listener), std::move(router), options));
    }
    ~TestServer() {
        task_.abort();
        runtime_.stop();
    }

    std::uint16_t port() const { return port_; }
    runtime::Runtime& runtime() { return runtime_; }

private:
    // Declared before task_, so it is destroyed after it.
    runtime::Runtime runtime_;
    std::uint16_t port_ = 0;
    runtime::TaskHandle task_;
};

}  // namespace api_test
