// Internal: what the connections of serve() share, and the two protocols.
#pragma once

#include "tarnwick/api/http.hpp"

#include "crash_report/crash_report.hpp"
#include "runtime/task.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick::api::detail {

// What one connection is served with: the server's router and options, and
// the connection's own caller (each connection gets its copy).
struct Server {
    Server(std::shared_ptr<const Router> r, ServeOptions o, std::uint16_t port);

    std::shared_ptr<const Router> router;
    ServeOptions options;
    // The Host values a request may carry: "127.0.0.1:<port>" and
    // "localhost:<port>" with the bound port.
    std::string host_ip;
    std::string host_name;
    // The connection's local account, when the kernel named it.
    std::optional<os::sock_diag::Uid> caller;
    // Why no caller can be named at all: the kernel's socket diagnostics fail.
    std::optional<std::error_code> diagnostics_failure;
};

// 403 for a request that a web page may have sent: an Origin header, or a
// Host other than the server's two. Nothing otherwise.
std::optional<Response> refuse_foreign(const std::optional<std::string_view>& host, bool has_origin,
                                       const Server& server);

// refuse_foreign, then 403 kForbiddenText for a request that the
// connection's account may not send (may_call). Nothing otherwise.
std::optional<Response> refuse_request(const std::optional<std::string_view>& host, bool has_origin,
                                       std::string_view method, std::string_view path, const Server& server);

// Who is at the other end of a connection.
struct Caller {
    // The client's local account, when the kernel names it.
    std::optional<os::sock_diag::Uid> uid;
    // Set when the kernel names nobody because its socket diagnostics fail
    // (not merely because this client is gone).
    std::optional<std::error_code> diagnostics_failure;
};

// The caller at the other end of `socket`. When the kernel names nobody, the
// server's own listener is looked up too: a diagnostics that finds no listener
// on our port (or fails) does not work at all.
Caller account_of(const boost::asio::ip::tcp::socket& socket, os::sock_diag::Lookup& accounts);

// Runs the matched handler within the calling task, bound to a new
// crash-report hub (made from the main hub) through `hubs`, the task's slot,
// and gives its reply (500 when the handler failed by an exception).
runtime::Task<Response> run_handler(const Router& router, const Router::Match& match, Request request,
                                    crash_report::HubSlot& hubs);

// The HTTP/2 connection preface; a connection whose first bytes are it speaks HTTP/2.
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one connection; `initial` holds the bytes already read from it.
runtime::Task<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string initial,
                                std::shared_ptr<const Server> server, crash_report::HubSlot& hubs);
runtime::Task<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string initial,
                                std::shared_ptr<const Server> server, crash_report::HubSlot& hubs);

}  // namespace tarnwick::api::detail
