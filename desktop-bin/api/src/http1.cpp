// HTTP/1.1 connections (Beast): one request at a time, keep-alive.
#include "connection.hpp"

#include "runtime/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace tarnwick::api::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kHeaderLimit = 16 * 1024;

bool iequals(std::string_view a, std::string_view b) {
    return beast::iequals(a, b);
}

// Writes `response`; false when the client did not take it within `limit`.
runtime::Task<bool> write_response(tcp::socket& socket, const Response& response, bool head_only, bool keep_alive,
                                   const ServeOptions& options) {
    http::response<http::string_body> out{static_cast<http::status>(response.status), 11};
    if (!response.content_type.empty())
        out.set(http::field::content_type, response.content_type);
    if (!response.allow.empty())
        out.set(http::field::allow, response.allow);
    out.body() = response.body;
    out.keep_alive(keep_alive);
    out.prepare_payload();
    runtime::Deadline deadline(options.limits.head_timeout, *options.clock);
    if (head_only) {
        http::response_serializer<http::string_body> sr(out);
        auto r = co_await (http::async_write_header(socket, sr, asio::as_tuple(asio::use_awaitable)) ||
                           deadline.ready());
        co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
    }
    auto r = co_await (http::async_write(socket, out, asio::as_tuple(asio::use_awaitable)) || deadline.ready());
    co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
}

void close(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

// Closes after a reply while the client may still be sending (a refused
// body): the write side first, then what still arrives is read and dropped
// for a bounded time and amount, so that closing with unread data does not
// reset the connection before the client has read the reply.
runtime::Task<void> linger(tcp::socket& socket, const ServeOptions& options) {
    constexpr std::size_t kMaxDrain = 8 * 1024 * 1024;
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    runtime::Deadline deadline(options.limits.head_timeout, *options.clock);
    std::vector<char> sink(16 * 1024);
    std::size_t drained = 0;
    while (drained < kMaxDrain) {
        auto r = co_await (socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable)) ||
                           deadline.ready());
        if (r.index() == 1)
            break;
        auto [rec, n] = std::get<0>(r);
        if (rec || n == 0)
            break;
        drained += n;
    }
    socket.close(ec);
}

}  // namespace

runtime::Task<void> serve_http1(tcp::socket socket, std::string initial, std::shared_ptr<const Server> server) {
    const ServeOptions& options = server->options;
    const Limits& limits = options.limits;
    beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(initial.size()), asio::buffer(initial)));

    for (;;) {
        http::request_parser<http::empty_body> head;
        head.header_limit(kHeaderLimit);
        head.body_limit(boost::none);  // the route decides; see below
        {
            runtime::Deadline deadline(limits.head_timeout, *options.clock);
            auto r = co_await (http::async_read_header(socket, buffer, head, asio::as_tuple(asio::use_awaitable)) ||
                               deadline.ready());
            if (r.index() == 1) {
                close(socket);
                co_return;
            }
            auto [ec, n] = std::get<0>(r);
            if (ec) {
                if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                    ec != asio::error::connection_reset && ec != http::error::partial_message)
                    (void)co_await write_response(socket, Response::empty(400), false, false, options);
                close(socket);
                co_return;
            }
        }
        const auto& h = head.get();
        Request request;
        request.method = std::string(h.method_string());
        const std::string_view target = h.target();
        request.path = std::string(target.substr(0, target.find('?')));
        if (auto it = h.find(http::field::content_type); it != h.end())
            request.content_type = std::string(it->value());
        std::optional<std::string_view> host;
        if (auto it = h.find(http::field::host); it != h.end())
            host = it->value();
        const bool has_origin = h.find(http::field::origin) != h.end();
        bool keep_alive = h.keep_alive();
        bool body_done = head.is_done();
        bool head_only = false;

        Response response;
        if (auto refused = refuse_foreign(host, has_origin, server->port)) {
            response = std::move(*refused);
        } else {
            auto matched = server->router->match(request.method, request.path);
            if (auto* rejection = std::get_if<Response>(&matched)) {
                response = std::move(*rejection);
            } else {
                auto& match = std::get<Router::Match>(matched);
                head_only = match.head;
                std::optional<Response> refusal;
                if (match.route->body == Router::Body::Json) {
                    refusal = Router::check_content_type(request.content_type);
                    if (!refusal && head.content_length() && *head.content_length() > limits.body_limit)
                        refusal = body_too_large();
                    if (!refusal && !body_done) {
                        // The client may wait for a go-ahead before it sends the body.
                        if (auto it = h.find(http::field::expect); it != h.end() && iequals(it->value(), "100-continue")) {
                            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                            runtime::Deadline deadline(limits.head_timeout, *options.clock);
                            auto w = co_await (asio::async_write(socket, asio::buffer(kContinue),
                                                                 asio::as_tuple(asio::use_awaitable)) ||
                                               deadline.ready());
                            if (w.index() == 1 || std::get<0>(std::get<0>(w))) {
                                close(socket);
                                co_return;
                            }
                        }
                        http::request_parser<http::string_body> body(std::move(head));
                        body.body_limit(limits.body_limit);
                        runtime::Deadline deadline(limits.body_timeout, *options.clock);
                        auto r = co_await (http::async_read(socket, buffer, body, asio::as_tuple(asio::use_awaitable)) ||
                                           deadline.ready());
                        if (r.index() == 1) {
                            close(socket);
                            co_return;
                        }
                        auto [ec, n] = std::get<0>(r);
                        if (ec == http::error::body_limit) {
                            refusal = body_too_large();
                        } else if (ec) {
                            refusal = body_not_received(ec.message());
                        } else {
                            request.body = std::move(body.get().body());
                            body_done = true;
                        }
                    }
                }
                if (refusal)
                    response = std::move(*refusal);
                else
                    response = co_await run_handler(server->router, std::move(match), std::move(request));
            }
        }
        // A body left unread cannot be told from the next request: close after the reply.
        if (!body_done)
            keep_alive = false;
        const bool written = co_await write_response(socket, response, head_only, keep_alive, options);
        if (!written) {
            close(socket);
            co_return;
        }
        if (!keep_alive) {
            co_await linger(socket, options);
            co_return;
        }
    }
}

}  // namespace tarnwick::api::detail
