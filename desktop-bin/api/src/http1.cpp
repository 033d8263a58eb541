// HTTP/1.1 connections (Beast): one request at a time, keep-alive.
#include "connection.hpp"

#include "crash_report/crash_report.hpp"
#include "runtime/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>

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

// The connection's time limits with one timer for the whole connection: each
// phase (waiting for a head, a body, the client to take a reply) arms the
// limit anew, which only moves a time point. run() sleeps until the armed
// time and ends once it has passed; while nothing is armed (a handler runs)
// it looks again every `recheck`, the shortest limit, so that a limit armed
// meanwhile is never seen late.
class Watchdog {
public:
    Watchdog(const runtime::Clock& clock, runtime::Duration recheck) : clock_(&clock), recheck_(recheck) {}

    void arm(runtime::Duration limit) { due_ = clock_->now() + limit; }
    void disarm() { due_.reset(); }

    runtime::Task<void> run() const {
        for (;;) {
            const runtime::TimePoint now = clock_->now();
            if (due_ && now >= *due_)
                co_return;
            const runtime::TimePoint wake = due_ ? std::min(*due_, now + recheck_) : now + recheck_;
            co_await runtime::sleep_until(*clock_, wake);
        }
    }

private:
    const runtime::Clock* clock_;
    runtime::Duration recheck_;
    std::optional<runtime::TimePoint> due_;
};

// The watchdog, and once its limit passed, the socket shut both ways before
// the race cancels the requests: a Beast read posts to itself between parsing
// what is buffered and reading more, and a cancellation that comes meanwhile
// is lost (the read then waits for the client for good); on a shut socket
// that read ends at once.
runtime::Task<void> expire(const Watchdog& dog, tcp::socket& socket) {
    co_await dog.run();
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
}

// Writes `response` (its body moved out); false when the write failed.
runtime::Task<bool> write_response(tcp::socket& socket, Response& response, bool head_only, bool keep_alive) {
    http::response<http::string_body> out{static_cast<http::status>(response.status), 11};
    if (!response.content_type.empty())
        out.set(http::field::content_type, response.content_type);
    if (!response.allow.empty())
        out.set(http::field::allow, response.allow);
    out.body() = std::move(response.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    if (head_only) {
        http::response_serializer<http::string_body> sr(out);
        auto [ec, n] = co_await http::async_write_header(socket, sr, asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }
    auto [ec, n] = co_await http::async_write(socket, out, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

void close(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

// Closes after a reply while the client may still be sending (a refused
// body): the write side first, then what still arrives is read and dropped
// for a bounded time and amount, so that closing with unread data does not
// reset the connection before the client has read the reply (the caller's
// watchdog bounds the time).
runtime::Task<void> linger(tcp::socket& socket) {
    constexpr std::size_t kMaxDrain = 8 * 1024 * 1024;
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> sink(16 * 1024);
    std::size_t drained = 0;
    while (drained < kMaxDrain) {
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (rec || n == 0)
            break;
        drained += n;
    }
    socket.close(ec);
}

// Lets `present` go once the client has closed, half-closed or reset the
// connection while a handler runs; ends only when cancelled (the handler
// ended). What the client sends meanwhile is read, so that its end is seen
// behind those bytes too (a client that sent one more byte and closed has gone
// as much as one that only closed): up to kHeaderLimit bytes are kept in
// `buffer` for the next head (a pipelined request), and what comes past them
// is dropped and sets `dropped` (the connection then closes after the reply).
// Each read takes only what has arrived, without waiting, so that the end of
// the handler never cuts a read whose bytes were taken but not yet kept.
runtime::Task<void> watch_client_gone(tcp::socket& socket, beast::flat_buffer& buffer, bool& dropped,
                                      ClientGone::Presence present) {
    constexpr int kMaxIdleWakes = 64;  // readiness without data is rare; give up rather than spin
    std::array<char, 4096> sink{};
    for (int idle = 0; idle < kMaxIdleWakes;) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            present = {};
            break;
        }
        const bool keep = buffer.size() < kHeaderLimit;
        const asio::mutable_buffer space = keep ? buffer.prepare(kHeaderLimit - buffer.size()) : asio::buffer(sink);
        const ssize_t n = ::recv(socket.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            ++idle;
            continue;
        }
        if (n <= 0) {
            present = {};  // the end of the stream, or a reset
            break;
        }
        if (keep)
            buffer.commit(static_cast<std::size_t>(n));
        else
            dropped = true;
    }
    co_await ClientGone().wait();
}

// The requests of one connection, one after the other, until it closes. The
// caller ends this when the watchdog's limit passes.
runtime::Task<void> requests(tcp::socket& socket, beast::flat_buffer& buffer, const Server& server, Watchdog& dog,
                             crash_report::HubSlot& hubs) {
    const Limits& limits = server.options.limits;
    for (;;) {
        http::request_parser<http::empty_body> head;
        head.header_limit(kHeaderLimit);
        head.body_limit(boost::none);  // the route decides; see below
        dog.arm(limits.head_timeout);
        {
            auto [ec, n] = co_await http::async_read_header(socket, buffer, head, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                    ec != asio::error::connection_reset && ec != http::error::partial_message &&
                    ec != asio::error::operation_aborted) {
                    Response bad = Response::empty(400);
                    dog.arm(limits.head_timeout);
                    (void)co_await write_response(socket, bad, false, false);
                }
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
        request.caller = server.caller;
        std::optional<std::string_view> host;
        if (auto it = h.find(http::field::host); it != h.end())
            host = it->value();
        const bool has_origin = h.find(http::field::origin) != h.end();
        bool keep_alive = h.keep_alive();
        bool body_done = head.is_done();
        bool head_only = false;

        Response response;
        if (auto refused = refuse_request(host, has_origin, request.method, request.path, server)) {
            response = std::move(*refused);
        } else {
            auto matched = server.router->match(request.method, request.path);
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
                            dog.arm(limits.head_timeout);
                            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kContinue),
                                                                        asio::as_tuple(asio::use_awaitable));
                            if (wec) {
                                close(socket);
                                co_return;
                            }
                        }
                        http::request_parser<http::string_body> body(std::move(head));
                        body.body_limit(limits.body_limit);
                        dog.arm(limits.body_timeout);
                        auto [ec, n] = co_await http::async_read(socket, buffer, body, asio::as_tuple(asio::use_awaitable));
                        if (ec == asio::error::operation_aborted) {
                            co_return;
                        } else if (ec == http::error::body_limit) {
                            refusal = body_too_large();
                        } else if (ec) {
                            refusal = body_not_received(ec.message());
                        } else {
                            request.body = std::move(body.get().body());
                            body_done = true;
                        }
                    }
                }
                if (refusal) {
                    response = std::move(*refusal);
                } else {
                    dog.disarm();  // the handler decides how long it takes
                    auto [present, client_gone] = ClientGone::make();
                    request.client_gone = std::move(client_gone);
                    bool dropped = false;
                    auto run = run_handler(*server.router, match, std::move(request), hubs) ||
                               watch_client_gone(socket, buffer, dropped, std::move(present));
                    auto ran = co_await std::move(run);
                    if (ran.index() != 0)
                        co_return;  // cancelled: the connection ends
                    response = std::move(std::get<0>(ran));
                    // What follows the kept bytes is lost: no next request can be read.
                    if (dropped)
                        keep_alive = false;
                }
            }
        }
        // A body left unread cannot be told from the next request: close after the reply.
        if (!body_done)
            keep_alive = false;
        // A client that takes no reply.
        dog.arm(limits.head_timeout);
        const bool written = co_await write_response(socket, response, head_only, keep_alive);
        if (!written) {
            close(socket);
            co_return;
        }
        if (!keep_alive) {
            co_await linger(socket);
            co_return;
        }
    }
}

}  // namespace

runtime::Task<void> serve_http1(tcp::socket socket, std::string initial, std::shared_ptr<const Server> server,
                                crash_report::HubSlot& hubs) {
    const Limits& limits = server->options.limits;
    beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(initial.size()), asio::buffer(initial)));
    Watchdog dog(*server->options.clock, std::min(limits.head_timeout, limits.body_timeout));
    // Ends when the connection is done or when a limit passed (then the
    // request in progress is cancelled).
    (void)co_await (expire(dog, socket) || requests(socket, buffer, *server, dog, hubs));
    close(socket);
}

}  // namespace tarnwick::api::detail
