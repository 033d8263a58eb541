#include "tarnwick/api/server.hpp"

#include "api_log.hpp"
#include "tarnwick/api/routes.hpp"
#include "tarnwick/util/file.hpp"

#include "logger/logger.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>


namespace tarnwick::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using error::SourceError;

SourceError system_error(const boost::system::error_code& ec) {
    return SourceError(fmt::format("{} (os error {})", ec.message(), ec.value()));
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
        co_return std::unexpected(system_error(ec));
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
    options.access.owner = [daemon = server.daemon_] { return daemon->login_owner(); };
    co_await serve(std::move(server.listener_), std::move(routes), options);
}

}  // namespace tarnwick::api
