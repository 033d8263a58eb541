/*
 * Performs one HTTP request on a fresh TCP connection: open, bind, connect, write, read, shut
 * down, all under a single deadline. Any status counts as success here and is left for the caller
 * to judge; only transport, time and size failures become errors. The connection is not reused.
 */
#include "http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "os/bind.hpp"

namespace tarnwick_core::p2p::upnp::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Serves both the write and the read; the size limits can only be hit while reading.
UpnpError read_error(const beast::error_code& ec) {
    if (ec == beast::error::timeout)
        return UpnpError::Timeout;
    if (ec == http::error::body_limit || ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return UpnpError::TooLarge;
    return UpnpError::Http;
}

}  // namespace

runtime::Task<std::expected<HttpResponse, UpnpError>> http_exchange(HttpRequest request, HttpLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream stream(ex);
    // One deadline for the whole exchange: every operation below fails with
    // `timeout` once it has passed.
    stream.expires_after(limits.timeout);

    const asio::ip::tcp::endpoint peer(request.url.host, request.url.port);
    // The host's own routes, as the search takes (an exit node's default
    // route would take the gateway's address elsewhere).
    boost::system::error_code open_ec;
    // Opened by hand, ahead of async_connect, because the bind below needs a native handle and
    // must take effect before the connection picks its route.
    stream.socket().open(peer.protocol(), open_ec);
    if (open_ec)
        co_return std::unexpected(UpnpError::Connect);
    os::bind_default_interface(stream.socket().native_handle());
    auto [connect_ec] = co_await stream.async_connect(peer, asio::as_tuple(asio::use_awaitable));
    if (connect_ec)
        co_return std::unexpected(connect_ec == beast::error::timeout ? UpnpError::Timeout : UpnpError::Connect);

    http::request<http::string_body> req;
    req.method_string(request.method);
    req.target(request.url.target);
    req.version(11);
    req.set(http::field::host, request.url.authority());
    req.set(http::field::connection, "close");
    // set replaces a field of the same name, so a caller's header would override the Host or
    // Connection set above.
    for (const auto& [name, value] : request.headers)
        req.set(name, value);
    // A GET without a body goes out with no length field, while a POST with an empty body still
    // gets Content-Length: 0.
    if (!request.body.empty() || request.method != "GET") {
        req.body() = std::move(request.body);
        req.prepare_payload();
    }
    auto [write_ec, written] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    if (write_ec)
        co_return std::unexpected(read_error(write_ec));

    http::response_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser.body_limit(limits.max_body_bytes);
    // Caps the buffer at header plus body limit, for example 8 KiB + 128 KiB = 136 KiB. Outgrowing
    // it gives buffer_overflow, which read_error maps to TooLarge.
    beast::flat_buffer buffer(limits.max_header_bytes + limits.max_body_bytes);
    auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_ec)
        co_return std::unexpected(read_error(read_ec));

    beast::error_code ignored;
    // The reply is already complete, so a failed shutdown, such as when the peer closed first,
    // must not turn it into an error.
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    auto message = parser.release();
    co_return HttpResponse{message.result_int(), std::move(message.body())};
}

}  // namespace tarnwick_core::p2p::upnp::detail
