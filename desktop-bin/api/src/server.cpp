#include "tarnwick/api/server.hpp"

#include "api_log.hpp"
#include "tarnwick/api/routes.hpp"
#include "tarnwick/util/file.hpp"

#include "logger/logger.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <optional>
#include <vector>


namespace tarnwick::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using error::SourceError;

SourceError system_error(const boost::system::error_code& ec) {
    return SourceError(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

// The socket that keeps `at` from being bound, among the listeners and the
// sockets bound without listening (where the kernel lists those): one on the
// address itself first, then the wildcard and mapped forms that cover it,
// listeners before the others at each. An IPv6-only socket holds no IPv4
// address, not even on `::`, so for an IPv4 address it is never named. A
// query that fails adds nothing.
std::optional<os::sock_diag::Uid> holder_of(const tcp::endpoint& at, os::sock_diag::Lookup& accounts) {
    std::vector<os::sock_diag::Listener> sockets;
    for (auto listed : {accounts.tcp_listeners(at.port()), accounts.tcp_bound_inactive(at.port())})
        if (listed)
            sockets.insert(sockets.end(), listed->begin(), listed->end());
    if (at.address().is_v4())
        std::erase_if(sockets, [](const os::sock_diag::Listener& s) { return s.v6_only; });
    const auto covers = [&at](const asio::ip::address& a, int rank) {
        switch (rank) {
            case 0:
                return a == at.address();
            case 1:
                return a.is_v4() && a.is_unspecified();
            case 2:
                return a.is_v6() && a.to_v6().is_v4_mapped() && at.address().is_v4() &&
                       asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()) == at.address().to_v4();
            default:
                return a.is_v6() && a.is_unspecified();
        }
    };
    for (int rank = 0; rank < 4; ++rank)
        for (const auto& s : sockets)
            if (covers(s.local.address(), rank))
                return s.uid;
    return std::nullopt;
}

// A taken address names the local account that holds it, so that an operator
// learns why the daemon does not start (and keeps restarting under its unit).
SourceError bind_error(const tcp::endpoint& at, const boost::system::error_code& ec,
                       os::sock_diag::Lookup& accounts) {
    if (ec != asio::error::address_in_use)
        return system_error(ec);
    const std::string where = fmt::format("{}:{}", at.address().to_string(), at.port());
    const auto holder = holder_of(at, accounts);
    std::string message =
        holder ? fmt::format("cannot serve the local API on {}: it is held by local account {}", where, *holder)
               : fmt::format("cannot serve the local API on {}: it is in use, and the kernel's socket "
                             "diagnostics name no local account holding it (a socket may be bound to the "
                             "address without listening)",
                             where);
    return SourceError(std::move(message), system_error(ec));
}

}  // namespace

runtime::Task<std::expected<ApiServer, SourceError>> ApiServer::new_(std::shared_ptr<Daemon> daemon,
                                                                     ApiServerOptions options) {
    auto dirs = options.dirs ? options.dirs() : dir::linux::get();
    if (!dirs)
        co_return std::unexpected(SourceError("no home", SourceError(std::string(dir::to_string(dirs.error())))));

    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options.address, ec);
    if (ec)
        co_return std::unexpected(system_error(ec));
    const tcp::endpoint at(address, options.port);
    tcp::acceptor listener(ex);
    if (listener.open(at.protocol(), ec); ec)
        co_return std::unexpected(system_error(ec));
    if (listener.set_option(asio::socket_base::reuse_address(true), ec); ec)
        co_return std::unexpected(system_error(ec));
    if (listener.bind(at, ec); ec)
        co_return std::unexpected(bind_error(at, ec, *options.serve.access.accounts));
    if (listener.listen(asio::socket_base::max_listen_connections, ec); ec)
        co_return std::unexpected(system_error(ec));

    const auto local = listener.local_endpoint(ec);
    if (ec)
        co_return std::unexpected(system_error(ec));
    kLog.infof("api server listening on {}:{}", local.address().to_string(), local.port());

    const auto file = dirs->cache_dir() / "endpoint";
    // Replaced whole through a file beside it, never written through a symlink.
    if (auto w = util::replace_file(file, std::to_string(local.port()), 0644); !w) {
        listener.close(ec);
        co_return std::unexpected(SourceError(fmt::format("write api endpoint to {}", file.string()),
                                              SourceError(error::io_error_text(w.error()))));
    }
    co_return ApiServer(std::move(listener), std::move(daemon), options.serve, local.port());
}

runtime::Task<void> ApiServer::run(ApiServer server) {
    auto routes = router(server.daemon_);
    ServeOptions options = server.options_;
    // Root and the login's owner may change the daemon; others read (access.hpp).
    options.access.owner = [daemon = server.daemon_] { return daemon->device_owner(); };
    options.access.saved = [daemon = server.daemon_] { return !daemon->login_owner(); };
    co_await serve(std::move(server.listener_), std::move(routes), options);
}

}  // namespace tarnwick::api
