// ApiServer: the local API on the loopback address.
//
//   auto server = co_await ApiServer::new_(daemon);   // binds, writes `endpoint`
//   co_await ApiServer::run(std::move(*server));        // serves until the process ends
//
// new_ binds "127.0.0.1:7141" with SO_REUSEADDR, logs INFO "api server
// listening on {}" (target tarnwick::api) and writes the bound port as decimal
// digits, nothing else, to the file `endpoint` in the cache directory
// (replaced whole). Failures: "no home" (the directories), the bind's system
// error, "write api endpoint to {}" (the file); the listener is closed on any.
// An address in use is "cannot serve the local API on {address}:{port}: it is
// held by local account {uid}" (the holder's listener from the kernel's socket
// diagnostics, asked through serve.access.accounts), or "... it is in use, and
// the kernel's socket diagnostics name no local account holding it", with the
// system error as its cause.
#pragma once

#include "tarnwick/api/http.hpp"
#include "tarnwick/daemon.hpp"
#include "tarnwick/error.hpp"

#include "dir/dir.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tarnwick::api {

struct ApiServerOptions {
    // Fixed in production; tests bind port 0.
    std::string address = "127.0.0.1";
    std::uint16_t port = 7141;
    // Where the service directories come from (dir::linux::get by default).
    std::function<std::expected<dir::Dir, dir::Error>()> dirs;
    ServeOptions serve;
};

class ApiServer {
public:
    [[nodiscard]] static runtime::Task<std::expected<ApiServer, error::SourceError>> new_(
        std::shared_ptr<Daemon> daemon, ApiServerOptions options = {});
    // Serves until aborted; an error of the serving loop is not reported.
    static runtime::Task<void> run(ApiServer server);

    std::uint16_t port() const { return port_; }

private:
    ApiServer(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<Daemon> daemon, ServeOptions options,
              std::uint16_t port)
        : listener_(std::move(listener)), daemon_(std::move(daemon)), options_(options), port_(port) {}

    boost::asio::ip::tcp::acceptor listener_;
    std::shared_ptr<Daemon> daemon_;
    ServeOptions options_;
    std::uint16_t port_;
};

}  // namespace tarnwick::api
