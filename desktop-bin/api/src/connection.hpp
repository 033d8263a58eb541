// Internal: what the connections of serve() share, and the two protocols.
#pragma once

#include "tarnwick/api/http.hpp"

#include "runtime/task.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::api::detail {

struct Server {
    std::shared_ptr<const Router> router;
    ServeOptions options;
    std::uint16_t port = 0;  // the bound port, for the Host check
};

// 403 for a request that a web page may have sent: an Origin header, or a
// Host other than 127.0.0.1:<port> / localhost:<port>. Nothing otherwise.
std::optional<Response> refuse_foreign(const std::optional<std::string_view>& host, bool has_origin,
                                       std::uint16_t port);

// Runs the matched handler in a task bound to a crash-report hub of its own
// and waits for its reply (500 when the handler failed by an exception).
runtime::Task<Response> run_handler(std::shared_ptr<const Router> router, Router::Match match, Request request);

// The HTTP/2 connection preface; a connection whose first bytes are it speaks HTTP/2.
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one connection; `initial` holds the bytes already read from it.
runtime::Task<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string initial,
                                std::shared_ptr<const Server> server);
runtime::Task<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string initial,
                                std::shared_ptr<const Server> server);

}  // namespace tarnwick::api::detail
