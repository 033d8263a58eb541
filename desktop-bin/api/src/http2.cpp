// HTTP/2 connections with prior knowledge (libnghttp2): the session lives in
// the connection's task; each request's handler runs in a task of its own and
// hands its reply back through a queue, so the streams of one connection are
// served concurrently, except a route's handler that answers from snapshots at
// once, which the reader runs itself after the bytes it fed (no task, no hop).
// What one connection holds is bounded: its open streams, each stream's head,
// and the request bodies of all its streams together (a budget that a body
// reserves before its first byte is read and gives back when its handler ends).
// Within the connection's task, a reader feeds the session and sends what
// that calls for, a writer sends what the handlers' replies add, and a
// watchdog ends both once a limit passed.
#include "connection.hpp"

#include "crash_report/crash_report.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <vector>

namespace tarnwick::api::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Streams a client may have open at once, and handlers of one connection
// that may run at once (those of streams the client reset included).
constexpr std::uint32_t kMaxStreams = 32;
// The bytes of a stream's header names and values, as HTTP/1.1 allows a head.
constexpr std::size_t kHeadLimit = 16 * 1024;
// Bytes of the session's frames gathered before a write starts.
constexpr std::size_t kWriteBatch = 64 * 1024;

struct Reply {
    std::int32_t stream = 0;
    Response response;
};

// The request body bytes one connection may hold. Only the connection's task
// reserves; a reservation is given back from whichever task holds it last.
class BodyBudget {
public:
    BodyBudget(std::size_t limit, BodyGauge* gauge) : limit_(limit), gauge_(gauge) {}

    bool reserve(std::size_t n) {
        if (n > limit_ - reserved_.load())
            return false;
        reserved_ += n;
        return true;
    }
    void release(std::size_t n) { reserved_ -= n; }
    BodyGauge* gauge() const { return gauge_; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> reserved_{0};
    BodyGauge* const gauge_;
};

// One stream's part of the budget: reserved for its body, then held by its
// handler until that ends; given back when this goes.
class Charge {
public:
    Charge() = default;
    Charge(std::shared_ptr<BodyBudget> budget, std::size_t reserved)
        : budget_(std::move(budget)), reserved_(reserved) {}
    Charge(Charge&& o) noexcept
        : budget_(std::move(o.budget_)), reserved_(std::exchange(o.reserved_, 0)),
          buffered_(std::exchange(o.buffered_, 0)) {}
    Charge& operator=(Charge&& o) noexcept {
        if (this != &o) {
            reset();
            budget_ = std::move(o.budget_);
            reserved_ = std::exchange(o.reserved_, 0);
            buffered_ = std::exchange(o.buffered_, 0);
        }
        return *this;
    }
    ~Charge() { reset(); }

    // Body bytes that may still come within the reservation.
    std::size_t room() const { return reserved_ - buffered_; }
    void add(std::size_t n) {
        buffered_ += n;
        if (auto* gauge = budget_ ? budget_->gauge() : nullptr)
            gauge->add(n);
    }
    // The body is complete: what it did not use goes back.
    void fit() {
        if (budget_)
            budget_->release(reserved_ - buffered_);
        reserved_ = buffered_;
    }
    void reset() {
        if (budget_) {
            budget_->release(reserved_);
            if (auto* gauge = budget_->gauge())
                gauge->sub(buffered_);
        }
        budget_.reset();
        reserved_ = buffered_ = 0;
    }

private:
    std::shared_ptr<BodyBudget> budget_;
    std::size_t reserved_ = 0;
    std::size_t buffered_ = 0;
};

struct Stream {
    // Refused: reset for want of budget, waiting for the session to close it.
    enum class Phase : std::uint8_t { Head, Body, Draining, Running, Replying, Refused };
    Phase phase = Phase::Head;
    runtime::TimePoint since{};
    std::string method;
    std::string path;
    std::optional<std::string> authority;
    std::optional<std::string> host;
    std::optional<std::string> content_type;
    std::optional<std::uint64_t> content_length;
    bool origin = false;
    // Bytes of header names and values so far; past kHeadLimit nothing more is kept.
    std::size_t head_bytes = 0;
    // The client ended its side. A stream refused before that drains: the
    // rest of the body is dropped as it comes (never buffered) and the refusal
    // is held until the client's end, within the body limit. Answered earlier,
    // a client that then stops sending (curl does on an early error reply)
    // ends its body short of its content-length, which the session answers
    // with a PROTOCOL_ERROR reset, and the client reports that, not the reply.
    bool remote_closed = false;
    std::optional<Response> held;
    bool head_only = false;
    std::optional<Router::Match> match;
    std::string body;
    Charge charge;
    // Let go when the stream closes or the connection ends: the handler
    // learns that its client has gone (a reply already sent changes nothing).
    ClientGone::Presence present;
    // The reply's body and how much of it went out.
    std::string out;
    std::size_t sent = 0;
};

// Counts a connection's running handlers, and holds the handler's body bytes
// against the connection's budget until it ends.
class Running {
public:
    Running(std::shared_ptr<std::atomic<std::uint32_t>> count, Charge charge)
        : count_(std::move(count)), charge_(std::move(charge)) {
        ++*count_;
    }
    Running(Running&& o) noexcept : count_(std::move(o.count_)), charge_(std::move(o.charge_)) {}
    Running& operator=(Running&&) = delete;
    ~Running() {
        if (count_)
            --*count_;
    }

private:
    std::shared_ptr<std::atomic<std::uint32_t>> count_;
    Charge charge_;
};

runtime::Task<void> handle(std::shared_ptr<const Router> router, Router::Match match, Request request,
                           std::int32_t stream, runtime::Sender<Reply> replies, Running running) {
    Response response = co_await router->call(match, std::move(request));
    // A connection that has gone no longer takes it.
    (void)replies.try_send(Reply{stream, std::move(response)});
}

// A request whose handler the reader runs in the connection's task.
struct Inline {
    std::int32_t stream = 0;
    Router::Match match;
    Request request;
    Charge charge;
};

class Connection {
public:
    Connection(std::shared_ptr<const Server> server, runtime::Executor ex, crash_report::HubSlot& hubs)
        : server_(std::move(server)), ex_(std::move(ex)), hubs_(hubs),
          budget_(std::make_shared<BodyBudget>(
              std::max(server_->options.limits.connection_body_budget, server_->options.limits.body_limit),
              server_->options.body_gauge)) {
        auto [tx, rx] = runtime::channel<Reply>(kMaxStreams * 2);
        tx_ = std::move(tx);
        rx_ = std::move(rx);
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Connection::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cb, &Connection::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Connection::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Connection::on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Connection::on_stream_close);
        nghttp2_session_server_new(&session_, cb, this);
        nghttp2_session_callbacks_del(cb);
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    }
    ~Connection() { nghttp2_session_del(session_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    runtime::Task<void> run(tcp::socket& socket, const std::string& initial);

private:
    runtime::Task<void> read_loop(tcp::socket& socket);
    runtime::Task<void> write_loop(tcp::socket& socket);
    runtime::Task<void> watch() const;
    // Sends what the session has until it has nothing more; false when the
    // connection failed. One of the reader and the writer runs it at a time:
    // the other leaves what it added to the session to the running one.
    runtime::Task<bool> flush(tcp::socket& socket);
    // The writer takes a handler's reply.
    void take(Reply r);
    const ServeOptions& options() const { return server_->options; }
    runtime::TimePoint now() const { return options().clock->now(); }

    Stream* find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : &it->second;
    }

    // Whether the session still has something to do; false ends the connection.
    bool feed(const std::uint8_t* data, std::size_t size) {
        return nghttp2_session_mem_recv(session_, data, size) >= 0;
    }

    void reply(std::int32_t id, Stream& s, Response response);
    // A refusal: sent now when the client has ended its side, else held while
    // the stream drains (see Stream::remote_closed).
    void refuse(std::int32_t id, Stream& s, Response response);
    void head_complete(std::int32_t id, Stream& s);
    void dispatch(std::int32_t id, Stream& s);
    // The time by which the connection must have made progress, if any.
    std::optional<runtime::TimePoint> deadline() const;

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* user);
    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user);
    static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void* user);

    std::shared_ptr<const Server> server_;
    runtime::Executor ex_;
    crash_report::HubSlot& hubs_;
    std::shared_ptr<BodyBudget> budget_;
    // Requests of in-connection routes, in arrival order, for the reader.
    std::vector<Inline> inline_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, Stream> streams_;
    runtime::Sender<Reply> tx_;
    runtime::Receiver<Reply> rx_;
    std::shared_ptr<std::atomic<std::uint32_t>> running_ = std::make_shared<std::atomic<std::uint32_t>>(0);
    runtime::TimePoint idle_since_{};
    // Set while a write is under way: a client that takes nothing.
    std::optional<runtime::TimePoint> writing_since_;
    bool flushing_ = false;
    // What flush() is writing.
    std::vector<std::uint8_t> out_;
};

int Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
        return 0;
    if (self->running_->load() >= kMaxStreams) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        return 0;
    }
    Stream s;
    s.since = self->now();
    self->streams_.emplace(frame->hd.stream_id, std::move(s));
    return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                          std::size_t namelen, const std::uint8_t* value_data, std::size_t valuelen, std::uint8_t,
                          void* user) {
    auto* self = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
        return 0;
    Stream* s = self->find(frame->hd.stream_id);
    if (!s)
        return 0;
    s->head_bytes += namelen + valuelen;
    if (s->head_bytes > kHeadLimit)
        return 0;  // refused once the head is complete
    const std::string_view name(reinterpret_cast<const char*>(name_data), namelen);
    const std::string_view value(reinterpret_cast<const char*>(value_data), valuelen);
    // nghttp2 has checked that names are lowercase and pseudo-headers well placed.
    if (name == ":method") {
        s->method = value;
    } else if (name == ":path") {
        s->path = value.substr(0, value.find('?'));
    } else if (name == ":authority") {
        s->authority = value;
    } else if (name == "host") {
        s->host = value;
    } else if (name == "origin") {
        s->origin = true;
    } else if (name == "content-type") {
        if (!s->content_type)
            s->content_type = value;
    } else if (name == "content-length") {
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc{} && p == value.data() + value.size())
            s->content_length = n;
    }
    return 0;
}

void Connection::reply(std::int32_t id, Stream& s, Response response) {
    s.phase = Stream::Phase::Replying;
    s.since = now();
    const std::string status = std::to_string(response.status);
    const std::string length = std::to_string(response.body.size());
    // At most the four below; nghttp2 copies them.
    std::array<nghttp2_nv, 4> nva{};
    std::size_t count = 0;
    auto add = [&nva, &count](std::string_view n, std::string_view v) {
        nva[count++] = nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                                  NGHTTP2_NV_FLAG_NONE};
    };
    add(":status", status);
    if (!response.content_type.empty())
        add("content-type", response.content_type);
    if (!response.allow.empty())
        add("allow", response.allow);
    add("content-length", length);
    if (s.head_only || response.body.empty()) {
        nghttp2_submit_response(session_, id, nva.data(), count, nullptr);
        return;
    }
    s.out = std::move(response.body);
    s.sent = 0;
    nghttp2_data_provider provider{};
    provider.read_callback = &Connection::read_body;
    nghttp2_submit_response(session_, id, nva.data(), count, &provider);
}

ssize_t Connection::read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* self = static_cast<Connection*>(user);
    Stream* s = self->find(id);
    if (!s) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    const std::size_t n = std::min(length, s->out.size() - s->sent);
    std::memcpy(buf, s->out.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->out.size())
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

void Connection::refuse(std::int32_t id, Stream& s, Response response) {
    s.body.clear();
    s.charge.reset();
    if (s.remote_closed) {
        reply(id, s, std::move(response));
        return;
    }
    s.phase = Stream::Phase::Draining;
    s.since = now();
    s.held = std::move(response);
}

void Connection::dispatch(std::int32_t id, Stream& s) {
    s.phase = Stream::Phase::Running;
    Request request;
    request.method = s.method;
    request.path = s.path;
    request.content_type = s.content_type;
    request.body = std::move(s.body);
    s.charge.fit();
    request.caller = server_->caller;
    auto [present, client_gone] = ClientGone::make();
    s.present = std::move(present);
    request.client_gone = std::move(client_gone);
    if (s.match->route->runs == Router::Runs::InConnection) {
        inline_.push_back(Inline{id, std::move(*s.match), std::move(request), std::move(s.charge)});
        return;
    }
    crash_report::spawn_with_hub(ex_,
                                 handle(server_->router, std::move(*s.match), std::move(request), id, tx_,
                                        Running(running_, std::move(s.charge))),
                                 "api request");
}

void Connection::head_complete(std::int32_t id, Stream& s) {
    if (s.head_bytes > kHeadLimit) {
        refuse(id, s, Response::empty(431));
        return;
    }
    // :authority stands for Host; a Host header counts when there is none.
    std::optional<std::string_view> host;
    if (s.authority)
        host = *s.authority;
    else if (s.host)
        host = *s.host;
    if (auto refused = refuse_request(host, s.origin, s.method, s.path, *server_)) {
        refuse(id, s, std::move(*refused));
        return;
    }
    auto matched = server_->router->match(s.method, s.path);
    if (auto* rejection = std::get_if<Response>(&matched)) {
        refuse(id, s, std::move(*rejection));
        return;
    }
    auto& match = std::get<Router::Match>(matched);
    s.head_only = match.head;
    const bool json = match.route->body == Router::Body::Json;
    s.match = std::move(match);
    if (json) {
        if (auto refusal = Router::check_content_type(s.content_type)) {
            refuse(id, s, std::move(*refusal));
            return;
        }
        if (s.content_length && *s.content_length > options().limits.body_limit) {
            refuse(id, s, body_too_large());
            return;
        }
        if (!s.remote_closed) {
            // The whole body is reserved before any of it is read; one that
            // does not fit in what the connection's other streams left is
            // refused, not queued (the client may send it again).
            const std::size_t need = s.content_length ? *s.content_length : options().limits.body_limit;
            if (!budget_->reserve(need)) {
                s.phase = Stream::Phase::Refused;
                s.since = now();
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
                return;
            }
            s.charge = Charge(budget_, need);
            s.phase = Stream::Phase::Body;
            s.since = now();
            return;
        }
    }
    // A route without a body record ignores whatever body comes.
    dispatch(id, s);
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    const std::int32_t id = frame->hd.stream_id;
    Stream* s = self->find(id);
    if (!s)
        return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (end)
        s->remote_closed = true;
    if (frame->hd.type == NGHTTP2_HEADERS && s->phase == Stream::Phase::Head &&
        (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0) {
        self->head_complete(id, *s);
        return 0;
    }
    if (end && s->phase == Stream::Phase::Body)
        self->dispatch(id, *s);
    else if (end && s->phase == Stream::Phase::Draining)
        self->reply(id, *s, std::move(*std::exchange(s->held, std::nullopt)));
    return 0;
}

int Connection::on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                        void* user) {
    auto* self = static_cast<Connection*>(user);
    Stream* s = self->find(id);
    if (!s || s->phase != Stream::Phase::Body)
        return 0;
    // Nothing beyond the reservation: the body limit, or the Content-Length.
    if (len > s->charge.room()) {
        self->refuse(id, *s, body_too_large());
        return 0;
    }
    s->body.append(reinterpret_cast<const char*>(data), len);
    s->charge.add(len);
    return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* self = static_cast<Connection*>(user);
    // A handler still running finishes on its own; its reply is dropped.
    self->streams_.erase(id);
    if (self->streams_.empty())
        self->idle_since_ = self->now();
    return 0;
}

std::optional<runtime::TimePoint> Connection::deadline() const {
    const Limits& limits = options().limits;
    std::optional<runtime::TimePoint> at;
    bool busy = false;
    for (const auto& [id, s] : streams_) {
        std::optional<runtime::TimePoint> due;
        if (s.phase == Stream::Phase::Head || s.phase == Stream::Phase::Refused)
            due = s.since + limits.head_timeout;
        else if (s.phase == Stream::Phase::Body || s.phase == Stream::Phase::Draining)
            due = s.since + limits.body_timeout;
        else if (s.phase == Stream::Phase::Replying)
            due = s.since + limits.head_timeout;  // a client that takes no reply
        else
            busy = true;  // the handler decides how long it takes
        if (due && (!at || *due < *at))
            at = due;
    }
    if (writing_since_) {
        const runtime::TimePoint due = *writing_since_ + limits.head_timeout;
        if (!at || due < *at)
            at = due;
    }
    if (at)
        return at;
    if (busy)
        return std::nullopt;
    // Nothing open: the next request's head is due like on an idle HTTP/1.1 connection.
    return idle_since_ + limits.head_timeout;
}

// Ends once the connection's limit has passed. deadline() moves as streams
// change; every limit is armed at least `recheck` ahead, so looking again
// that often never sees one late.
runtime::Task<void> Connection::watch() const {
    const Limits& limits = options().limits;
    const runtime::Duration recheck = std::min(limits.head_timeout, limits.body_timeout);
    for (;;) {
        const auto due = deadline();
        const runtime::TimePoint t = now();
        if (due && t >= *due)
            co_return;
        const runtime::TimePoint wake = due ? std::min(*due, t + recheck) : t + recheck;
        co_await runtime::sleep_until(*options().clock, wake);
    }
}

runtime::Task<void> Connection::read_loop(tcp::socket& socket) {
    std::vector<std::uint8_t> in(16 * 1024);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(in), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0)
            co_return;
        if (!feed(in.data(), n))
            co_return;
        while (!inline_.empty()) {
            Inline next = std::move(inline_.front());
            inline_.erase(inline_.begin());
            Response response = co_await run_handler(*server_->router, next.match, std::move(next.request), hubs_);
            // The stream may have been reset meanwhile.
            if (Stream* s = find(next.stream); s && s->phase == Stream::Phase::Running)
                reply(next.stream, *s, std::move(response));
        }
        // The reader sends itself what the bytes it fed call for (replies,
        // acknowledgements): handing that to the writer would cost a wake-up.
        if (!flushing_) {
            const bool sent = co_await flush(socket);
            if (!sent)
                co_return;
        }
    }
}

runtime::Task<bool> Connection::flush(tcp::socket& socket) {
    flushing_ = true;
    for (;;) {
        // The session gives one frame at a time: gathered into one write, a
        // reply's HEADERS and DATA (and what else is due) reach the client in
        // one segment, with one completion to wait for.
        out_.clear();
        ssize_t n = 0;
        while (out_.size() < kWriteBatch) {
            const std::uint8_t* data = nullptr;
            n = nghttp2_session_mem_send(session_, &data);
            if (n <= 0)
                break;
            out_.insert(out_.end(), data, data + n);
        }
        if (out_.empty() || n < 0) {
            flushing_ = false;
            co_return n == 0;
        }
        writing_since_ = now();
        auto [ec, w] = co_await asio::async_write(socket, asio::buffer(out_), asio::as_tuple(asio::use_awaitable));
        writing_since_.reset();
        if (ec) {
            flushing_ = false;
            co_return false;
        }
    }
}

void Connection::take(Reply r) {
    if (Stream* s = find(r.stream); s && s->phase == Stream::Phase::Running)
        reply(r.stream, *s, std::move(r.response));
}

runtime::Task<void> Connection::write_loop(tcp::socket& socket) {
    for (;;) {
        while (auto r = rx_.try_recv())
            take(std::move(*r));
        // A flush of the reader under way sends what the replies added.
        if (!flushing_) {
            const bool sent = co_await flush(socket);
            if (!sent)
                co_return;
        }
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))
            co_return;
        if (!rx_.is_ready()) {
            auto r = co_await rx_.recv();
            if (!r)
                co_return;
            take(std::move(*r));
        }
    }
}

runtime::Task<void> Connection::run(tcp::socket& socket, const std::string& initial) {
    idle_since_ = now();
    if (!feed(reinterpret_cast<const std::uint8_t*>(initial.data()), initial.size()))
        co_return;
    // Whichever ends first ends the connection: the client went away or broke
    // the protocol (reader), the session is done (writer), a limit passed.
    (void)co_await (watch() || read_loop(socket) || write_loop(socket));
}

}  // namespace

runtime::Task<void> serve_http2(tcp::socket socket, std::string initial, std::shared_ptr<const Server> server,
                                crash_report::HubSlot& hubs) {
    auto ex = co_await asio::this_coro::executor;
    Connection connection(std::move(server), ex, hubs);
    co_await connection.run(socket, initial);
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

}  // namespace tarnwick::api::detail
