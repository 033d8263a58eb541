// serve(): the accept loop, the connection limit and the choice of protocol.
#include "connection.hpp"

#include "tarnwick/api/access.hpp"

#include "crash_report/crash_report.hpp"
#include "crash_report/hub.hpp"
#include "runtime/channel.hpp"
#include "runtime/report.hpp"
#include "runtime/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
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

runtime::Task<void> connection(tcp::socket socket, std::shared_ptr<const Server> server, Slot slot,
                               ConnectionQuota::Ticket ticket, std::shared_ptr<crash_report::HubSlot> hubs) {
    auto first = co_await sniff(socket, *server);
    if (!first)
        co_return;
    if (*first == kPreface)
        co_await serve_http2(std::move(socket), std::move(*first), server, *hubs);
    else
        co_await serve_http1(std::move(socket), std::move(*first), server, *hubs);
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

Server::Server(std::shared_ptr<const Router> r, ServeOptions o, std::uint16_t port)
    : router(std::move(r)), options(o), host_ip("127.0.0.1:" + std::to_string(port)),
      host_name("localhost:" + std::to_string(port)) {}

std::optional<Response> refuse_foreign(const std::optional<std::string_view>& host, bool has_origin,
                                       const Server& server) {
    if (!has_origin && host && (ascii_iequals(*host, server.host_ip) || ascii_iequals(*host, server.host_name)))
        return std::nullopt;
    return Response::text(403, "Forbidden");
}

std::optional<Response> refuse_request(const std::optional<std::string_view>& host, bool has_origin,
                                       std::string_view method, std::string_view path, const Server& server) {
    if (auto foreign = refuse_foreign(host, has_origin, server))
        return foreign;
    const auto& access = server.options.access;
    const std::optional<Uid> owner = access.owner ? access.owner() : std::nullopt;
    if (!may_call(server.caller, owner, method, path)) {
        if (server.diagnostics_failure)
            return Response::text(403, forbidden_text(*server.diagnostics_failure));
        if (owner && access.saved && access.saved())
            return Response::text(403, saved_login_text(*owner));
        return Response::text(403, std::string(kForbiddenText));
    }
    return std::nullopt;
}

Caller account_of(const boost::asio::ip::tcp::socket& socket, os::sock_diag::Lookup& accounts) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec)
        return {};
    const auto local = socket.local_endpoint(ec);
    if (ec)
        return {};
    auto uid = accounts.tcp_owner(remote, local);
    if (uid)
        return {*uid, std::nullopt};
    // A client already gone is unnamed; a kernel that does not even find our
    // own listener has no working diagnostics.
    auto listeners = accounts.tcp_listeners(local.port());
    if (!listeners)
        return {std::nullopt, listeners.error()};
    if (listeners->empty())
        return {std::nullopt, uid.error()};
    return {};
}

runtime::Task<Response> run_handler(const Router& router, const Router::Match& match, Request request,
                                    crash_report::HubSlot& hubs) {
    // The handler's own hub: its events and breadcrumbs stay with this request.
    hubs.set(crash_report::NewFromMainProvider{}(request));
    std::optional<Response> response;
    std::exception_ptr failure;
    try {
        auto task = router.call(match, std::move(request));
        response = co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    hubs.set(nullptr);
    if (failure) {
        // The connection being aborted ends it; any other failure is the handler's own.
        const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (cancelled != asio::cancellation_type::none)
            std::rethrow_exception(failure);
        runtime::report_failure(failure);
        co_return Response::text(500, "Internal Server Error");
    }
    co_return std::move(*response);
}

}  // namespace detail

runtime::Task<void> serve(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const Router> router,
                          ServeOptions options) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    auto server = std::make_shared<const detail::Server>(std::move(router), options, listener.local_endpoint(ec).port());

    ConnectionQuota quota;
    bool told_unnamed = false;  // the failing diagnostics are logged once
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
                // The account at the other end, asked while the client is surely still there.
                auto own = std::make_shared<detail::Server>(*server);
                const detail::Caller caller = detail::account_of(socket, *options.access.accounts);
                own->caller = caller.uid;
                own->diagnostics_failure = caller.diagnostics_failure;
                if (caller.diagnostics_failure && !told_unnamed) {
                    log_unnamed_callers(*caller.diagnostics_failure);
                    told_unnamed = true;
                }
                auto ticket = quota.admit(own->caller, options.access.owner ? options.access.owner() : std::nullopt);
                if (!ticket) {
                    // Its account holds its share already: the place goes to the next one.
                    socket.close(ec);
                    continue;
                }
                socket.set_option(asio::ip::tcp::no_delay(true), ec);
                std::erase_if(connections, [](const runtime::ScopedTask& t) { return t.handle().is_finished(); });
                // The requests the connection's task runs itself, each with a hub of its own set into this slot.
                auto hubs = std::make_shared<crash_report::HubSlot>();
                connections.emplace_back(runtime::spawn(
                    ex,
                    detail::connection(std::move(socket), std::move(own), std::move(slot), std::move(*ticket), hubs),
                    hubs));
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
