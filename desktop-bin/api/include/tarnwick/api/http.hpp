// The HTTP side of the local API: requests and replies as plain values, the
// router with its own rejections, and serve(), which runs a listener with a
// router until it is aborted.
//
// serve() takes one task per connection (at most `max_connections` at once;
// later ones wait in the listener's queue). It asks the kernel for each
// connection's local account when it accepts it, and closes at once a
// connection whose account has no room left (ConnectionQuota). A connection speaks HTTP/1.1 with
// keep-alive, or HTTP/2 without TLS when its first bytes are the HTTP/2
// connection preface (prior knowledge; there is no upgrade). Every request:
//   1. an "Origin" header, or a Host (":authority") other than 127.0.0.1:<port>
//      or localhost:<port>, gets 403 (a web page cannot drive the daemon);
//   2. the path is matched exactly: 404 with an empty body when no route has
//      it, 405 with "allow" when the method is not the route's; a GET route
//      also answers HEAD (the GET reply's headers, no body);
//   3. a JSON route wants a JSON content type (415), a body of at most
//      `body_limit` bytes (413), well-formed JSON (400) that fits the record
//      (422); these replies are plain text and the handler does not run;
//   4. the handler runs bound to a crash-report hub of its own, made from
//      the main hub (HTTP/1.1: within the connection's task, one request at
//      a time; HTTP/2: in a task per stream).
// An HTTP/2 connection has at most 32 streams open, each with a head of at
// most 16 KiB (431 otherwise, as HTTP/1.1 allows one head of 16 KiB), and
// holds at most `connection_body_budget` bytes of request bodies at once,
// counted from a body's first byte until its handler has ended: a stream
// whose body (its Content-Length, or `body_limit` when it has none) does not
// fit in what is left is reset with REFUSED_STREAM before any of it is read.
// A connection that sends no complete request head within `head_timeout`
// (also between keep-alive requests), or no complete body within
// `body_timeout` once its head is in, is closed. Rejected requests log nothing.
#pragma once

#include "os/sock_diag.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::api {

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

struct Response {
    unsigned status = 200;
    std::string content_type;  // no header when empty
    std::string body;
    std::string allow;  // the "allow" header of a 405, none when empty

    static Response json(std::string body) { return {200, std::string(kJsonType), std::move(body), {}}; }
    static Response text(unsigned status, std::string body) {
        return {status, std::string(kTextType), std::move(body), {}};
    }
    static Response empty(unsigned status) { return {status, {}, {}, {}}; }
};

// Whether the client of a request has gone. The connection holds the other
// side (Presence) and lets it go once the client closed its connection (over
// HTTP/1.1 seen while the handler runs: the end of the stream or a reset,
// also behind bytes it sent meanwhile, which are read and kept for the next
// request, past a bounded amount dropped with the connection) or reset the request's
// HTTP/2 stream, or the connection ended. Telling a handler is all it does:
// the handler decides what its client's going means (an operation under way
// runs to its end). A request made without a connection never sees its client go.
class ClientGone {
public:
    using Presence = runtime::OneshotSender<bool>;

    ClientGone() = default;
    // A pair: the connection keeps the presence, the request this side of it.
    static std::pair<Presence, ClientGone> make();

    // True once the client has gone.
    bool happened() const { return rx_ && rx_->is_ready(); }
    // Completes once the client has gone (never when it cannot; cancellable).
    runtime::Task<void> wait() const;

private:
    std::shared_ptr<runtime::OneshotReceiver<bool>> rx_;
};

struct Request {
    std::string method;  // "GET"
    std::string path;    // the path as sent, without the query
    std::optional<std::string> content_type;
    std::string body;
    // The local account of the connection, when the kernel named it.
    std::optional<os::sock_diag::Uid> caller;
    ClientGone client_gone;
};

// The route's path parameters, percent-decoded, in pattern order.
using PathParams = std::vector<std::pair<std::string, std::string>>;

// A finished reply of a handler that needs no waiting.
runtime::Task<Response> ready(Response response);

class Router {
public:
    using Handler = std::function<runtime::Task<Response>(Request, PathParams)>;
    enum class Body : std::uint8_t { None, Json };
    // Where an HTTP/2 connection runs the handler: in a task of its own (an
    // operation may wait for the login state, and the connection's other
    // streams must not wait for it), or in the connection's own task, for a
    // handler that answers from snapshots at once. HTTP/1.1 always runs it in
    // the connection's task.
    enum class Runs : std::uint8_t { OwnTask, InConnection };

    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{id}" is a parameter
        Body body = Body::None;
        Handler handler;
        Runs runs = Runs::OwnTask;
    };
    struct Match {
        const Route* route = nullptr;
        PathParams params;
        bool head = false;  // HEAD on a GET route: answer without the body
    };

    // A pattern is "/a/b" or "/a/{name}"; each parameter is one segment.
    void route(std::string method, std::string_view pattern, Body body, Handler handler, Runs runs = Runs::OwnTask);

    // A route whose body is read into `Record` (tarnwick_records readers);
    // `fn(Record)`, `fn(Record, caller)` with the request's caller, or
    // `fn(Record, Request)` with the request itself, gives the reply.
    template <class Record, class Fn>
    void json(std::string method, std::string_view pattern, Fn fn);

    // A route whose "{id}" parameter is read into `PathRecord` (a device id);
    // `fn(PathRecord)` or `fn(PathRecord, caller)` gives the reply. A bad id gets 400 "Invalid URL: ...".
    template <class PathRecord, class Fn>
    void path(std::string method, std::string_view pattern, Fn fn);

    // The route for `method` and `path`, or the router's own reply (404, 405).
    std::variant<Response, Match> match(std::string_view method, std::string_view path) const;

    // 415 unless `content_type` is application/json or application/<x>+json.
    static std::optional<Response> check_content_type(const std::optional<std::string>& content_type);

    // Runs the matched route's handler (the body already read for a JSON route).
    runtime::Task<Response> call(const Match& match, Request request) const;

private:
    std::vector<Route> routes_;
};

// The rejection texts of reading a body.
Response body_too_large();
Response body_not_received(std::string_view cause);
// "Invalid URL: ..." for a path parameter that does not read as its record.
Response invalid_path_param(std::string_view name, std::string_view value, std::string_view reason);
// 400 or 422 for a body that does not read as `record`.
struct JsonRejection {
    bool syntax = false;
    std::string text;  // the reader's failure text with path, line and column
};
Response reject_json(const JsonRejection& r);

namespace detail {
// Reads `body` as `Record` (limits of the daemon: 128 levels).
template <class Record>
std::variant<Record, JsonRejection> read_json(std::string_view body);
}  // namespace detail

struct Limits {
    std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(30);
    std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30);
    std::size_t max_connections = 256;
    std::size_t body_limit = 2 * 1024 * 1024;
    // Request body bytes one HTTP/2 connection may hold at once (never less
    // than `body_limit`): no more than an HTTP/1.1 connection's one body, so
    // that concurrent streams do not multiply the body limit.
    std::size_t connection_body_budget = 2 * 1024 * 1024;
};

// The request body bytes that HTTP/2 connections hold (buffered, or handed to
// a handler that still runs), over all connections: now and the most at once.
struct BodyGauge {
    std::atomic<std::size_t> held{0};
    std::atomic<std::size_t> peak{0};

    void add(std::size_t n) {
        const std::size_t now = held.fetch_add(n) + n;
        std::size_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    void sub(std::size_t n) { held.fetch_sub(n); }
};

// Who is calling: the kernel's accounts of connections, and the login's owner.
struct Access {
    // Asked at accept for the socket whose own end is the connection's remote
    // endpoint; must outlive serve().
    os::sock_diag::Lookup* accounts = &os::sock_diag::kernel();
    // The account that holds the device: the one that made the login that
    // stands or, while none stands, the one whose saved login the daemon
    // keeps; none: neither.
    std::function<std::optional<os::sock_diag::Uid>()> owner;
    // True while `owner` names a saved login (no login stands), so that a
    // refusal says why.
    std::function<bool()> saved;
};

struct ServeOptions {
    Limits limits;
    // Counts what HTTP/2 connections hold of request bodies when set; must
    // outlive serve() and every handler it started.
    BodyGauge* body_gauge = nullptr;
    // The clock of the head and body limits; must outlive serve().
    const runtime::Clock* clock = &runtime::SteadyClock::instance();
    Access access;
};

// Serves `listener` until the task is aborted (aborting it ends every
// connection it started). Accept failures of one connection are skipped,
// others retried after a pause.
runtime::Task<void> serve(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const Router> router,
                          ServeOptions options = {});

}  // namespace tarnwick::api

#include "tarnwick/api/detail/router_json.hpp"
