// serve(): the accept loop, the connection limit and the choice of protocol.
#include "connection.hpp"

#include "crash_report/crash_report.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>

namespace tarnwick::api {

namespace detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

runtime::Task<void> invoke(std::shared_ptr<std::optional<Response>> slot, std::shared_ptr<const Router> router,
                           Router::Match match, Request request) {
    *slot = co_await router->call(match, std::move(request));
}

// Gives the connection's slot back when the connection ends.
class Slot {
public:
    explicit Slot(runtime::Sender<bool> tokens) : tokens_(std::move(tokens)) {}
    Slot(Slot&& o) noexcept : tokens_(std::exchange(o.tokens_, std::nullopt)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
        if (tokens_)
            (void)tokens_->try_send(true);
    }

private:
    std::optional<runtime::Sender<bool>> tokens_;
};

// Reads until the first bytes tell the protocol: the whole preface, or a byte
// that differs from it. nullopt when the client went away or the head limit passed.
runtime::Task<std::optional<std::string>> sniff(tcp::socket& socket, const Server& server) {
    std::string got;
    runtime::Deadline deadline(server.options.limits.head_timeout, *server.options.clock);
    char buf[kPreface.size()];
    while (got.size() < kPreface.size() && std::string_view(kPreface).starts_with(got)) {
        auto r = co_await (socket.async_read_some(asio::buffer(buf, kPreface.size() - got.size()),
                                                  asio::as_tuple(asio::use_awaitable)) ||
                           deadline.ready());
        if (r.index() == 1)
            co_return std::nullopt;
        auto [ec, n] = std::get<0>(r);
        if (ec || n == 0)
            co_return std::nullopt;
        got.append(buf, n);
    }
    co_return got;
}

runtime::Task<void> connection(tcp::socket socket, std::shared_ptr<const Server> server, Slot slot) {
    auto first = co_await sniff(socket, *server);
    if (!first)
        co_return;
    if (*first == kPreface)
        co_await serve_http2(std::move(socket), std::move(*first), server);
    else
        co_await serve_http1(std::move(socket), std::move(*first), server);
}

// Accept errors that concern one connection only: skip it and go on at once.
bool per_connection(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::operation_not_supported || ec == asio::error::try_again ||
           ec.value() == EPROTO || ec.value() == EPERM || ec.value() == ENETDOWN || ec.value() == ENOPROTOOPT ||
           ec.value() == EHOSTDOWN || ec.value() == ENONET || ec.value() == EHOSTUNREACH ||
           ec.value() == ENETUNREACH;
}

}  // namespace

std::optional<Response> refuse_foreign(const std::optional<std::string_view>& host, bool has_origin,
                                       std::uint16_t port) {
    auto forbidden = [] { return Response::text(403, "Forbidden"); };
    if (has_origin || !host)
        return forbidden();
    const std::string p = std::to_string(port);
    if (ascii_iequals(*host, "127.0.0.1:" + p) || ascii_iequals(*host, "localhost:" + p))
        return std::nullopt;
    return forbidden();
}

runtime::Task<Response> run_handler(std::shared_ptr<const Router> router, Router::Match match, Request request) {
    auto ex = co_await asio::this_coro::executor;
    auto slot = std::make_shared<std::optional<Response>>();
    // The handler's own hub: its events and breadcrumbs stay with this request.
    auto handle = crash_report::spawn_with_hub(ex, invoke(slot, std::move(router), std::move(match),
                                                          std::move(request)));
    co_await handle.join();
    if (!*slot)
        co_return Response::text(500, "Internal Server Error");
    co_return std::move(**slot);
}

}  // namespace detail

runtime::Task<void> serve(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const Router> router,
                          ServeOptions options) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto server = std::make_shared<detail::Server>();
    server->router = std::move(router);
    server->options = options;
    boost::system::error_code ec;
    server->port = listener.local_endpoint(ec).port();

    const std::size_t slots = std::max<std::size_t>(1, options.limits.max_connections);
    auto [tokens_tx, tokens_rx] = runtime::channel<bool>(slots);
    for (std::size_t i = 0; i < slots; ++i)
        (void)tokens_tx.try_send(true);

    // Connections end with this task: their handles are kept here.
    std::list<runtime::ScopedTask> connections;
    for (;;) {
        (void)co_await tokens_rx.recv();
        detail::Slot slot(tokens_tx);
        for (;;) {
            auto [aec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
            if (!aec) {
                socket.set_option(asio::ip::tcp::no_delay(true), ec);
                std::erase_if(connections, [](const runtime::ScopedTask& t) { return t.handle().is_finished(); });
                connections.emplace_back(
                    runtime::spawn(ex, detail::connection(std::move(socket), server, std::move(slot))));
                break;
            }
            if (detail::per_connection(aec))
                continue;
            // Out of descriptors and the like: pause, then try again.
            co_await runtime::sleep(std::chrono::milliseconds(100));
        }
    }
}

}  // namespace tarnwick::api
