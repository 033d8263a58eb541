#include "tarnwick_daemon/run.hpp"

#include "tarnwick/daemon/log.hpp"
#include "crash_report/crash_report.hpp"
#include "logger/logger.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "tarnwick/api/server.hpp"
#include "tarnwick/config/connector.hpp"
#include "tarnwick/notify.hpp"
#include "tarnwick/util/file.hpp"
#include "tarnwick_identity/utils.hpp"
#include "tarnwick_records/version.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <csignal>
#include <string_view>
#include <vector>

namespace tarnwick::daemon {
namespace {

// One line of the long version text after `key` ("Commit Date: ").
std::string version_line(std::string_view key) {
    const std::string text = tarnwick_records::long_version();
    const auto at = text.find(key);
    if (at == std::string::npos)
        return {};
    const auto start = at + key.size();
    return text.substr(start, text.find('\n', start) - start);
}

// Scheme, host and port of a control-server URL: user information, path and
// query stay out of logs.
std::string server_of(std::string_view url) {
    const auto scheme = url.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    return std::string(url.substr(0, start)) + std::string(authority);
}

// In the data directory: the host values the daemon replaced, with what they
// were and the boot (see DaemonOptions::host_values); older daemons kept it
// in the runtime directory.
constexpr std::string_view kHostValuesFile = "host-values.json";

// The files the daemon writes through a temporary file and a rename, by
// directory: a writer killed in between leaves the temporary file for good.
constexpr std::array<std::string_view, 5> kDataFiles{kSettingsFile, kSettingsBadFile, kAuthFile, kHostValuesFile,
                                                     kUnconfirmedFile};
constexpr std::string_view kEndpointFile = "endpoint";  // in the cache directory
// In each identity directory: "<data>/<user>" and "<data>/accounts/<uid>/<user>".
constexpr std::string_view kIdentityFile = "identity.secret";
constexpr std::string_view kAccountsDir = "accounts";

// The directories directly in `dir`, not following links.
std::vector<std::filesystem::path> subdirectories(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            out.push_back(it->path());
    return out;
}

// Removes the temporary files of ours that an earlier run left in our own
// directories, only names of our writers' patterns. Run only once this
// daemon is the only one (its stop socket bound): another daemon's write
// under way would lose its file.
void remove_left_temp_files(const dir::Dir& dirs) {
    const auto data_temp = [](std::string_view name) {
        return std::any_of(kDataFiles.begin(), kDataFiles.end(),
                           [name](std::string_view file) { return util::is_temp_file_name(name, file); });
    };
    const auto identity_temp = [](std::string_view name) {
        return tarnwick_identity::utils::is_temp_file_name(name, kIdentityFile);
    };
    std::size_t removed = util::remove_temp_files(dirs.data_dir(), data_temp);
    removed += util::remove_temp_files(
        dirs.cache_dir(), [](std::string_view name) { return util::is_temp_file_name(name, kEndpointFile); });
    for (const auto& user : subdirectories(dirs.data_dir())) {
        if (user.filename() != kAccountsDir) {
            removed += util::remove_temp_files(user, identity_temp);
            continue;
        }
        for (const auto& account : subdirectories(user))
            for (const auto& account_user : subdirectories(account))
                removed += util::remove_temp_files(account_user, identity_temp);
    }
    if (removed > 0)
        kLog.info("removed temporary files an earlier run left", logger::field("count", removed));
}

DaemonError other(std::string message, std::optional<error::SourceError> cause = std::nullopt) {
    return DaemonError::other(error::SourceError(std::move(message), std::move(cause)));
}

// The stop socket acts on the shared Daemon.
class DaemonStopTarget final : public StopTarget {
public:
    explicit DaemonStopTarget(std::shared_ptr<Daemon> daemon) : daemon_(std::move(daemon)) {}
    runtime::Task<bool> stop_allowed() override { return daemon_->stop_request_allowed(); }
    runtime::Task<Result<void>> logout() override { return daemon_->logout(); }

private:
    std::shared_ptr<Daemon> daemon_;
};

// The orderly stop: networks and App down, the socket file gone; the login
// record and the settings stay.
runtime::Task<void> stop_everything(std::shared_ptr<Daemon> daemon, const Shutdown& shutdown) {
    auto stopped = co_await daemon->stop_for_exit();
    if (!stopped)
        kLog.warn("stop networks failed", logger::field("error", stopped.error().debug()));
    shutdown.remove_socket_file();
}

}  // namespace

// GCC 12 reports -Wmismatched-new-delete for this coroutine's frame (Asio's
// awaitable frames pair their own operator new and delete); a false positive
// of the compiler's inlining, silenced for this one function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<Result<void>> run_daemon(config::StartConfig config, RunOptions options) {
    auto ex = co_await boost::asio::this_coro::executor;
    // Taken from the start, so that a stop asked for during start-up is held
    // until the start-up is done and then runs in order.
    boost::asio::signal_set signals(ex, SIGTERM, SIGINT);

    kLog.debug("starting", logger::field("commit", tarnwick_records::commit_sha()),
               logger::field("version", std::string(tarnwick_records::kVersion)),
               logger::field("build_at", version_line("Commit Date: ")));

    dir::Dir dirs;
    if (options.dirs) {
        dirs = *options.dirs;
        dirs.try_create();
    } else {
        auto got = dir::linux::get();
        if (!got)
            co_return std::unexpected(other("no home", error::SourceError(std::string(dir::to_string(got.error())))));
        dirs = *got;
    }
    // What another account could have planted there is not trusted.
    if (auto safe = dirs.check_private(); !safe)
        co_return std::unexpected(other("unsafe directory " + safe.error().path.string(),
                                        error::SourceError(safe.error().reason)));

    Settings settings = Settings::load(dirs);

    // The single instance first: a refused second daemon must not act as the
    // device (a login, uploads to the control server, the login record) nor
    // touch the host's rules before it learns that another one serves.
    Shutdown::get_path(options.socket);
    auto bound = Shutdown::bind(ex, options.socket);
    if (!bound)
        co_return std::unexpected(DaemonError::other(bound.error()));
    auto shutdown = std::make_shared<Shutdown>(std::move(*bound));
    remove_left_temp_files(dirs);

    // In the state directory, which the service manager keeps when it stops
    // the unit before a restart (it removes the runtime directory then);
    // the record names its boot, since a reboot does not empty it either.
    if (options.daemon.host_values.empty()) {
        options.daemon.host_values = dirs.data_dir() / kHostValuesFile;
        options.daemon.earlier_host_values = options.socket.dir / kHostValuesFile;
    }
    // The daemon's own name lookups keep off the overlay's routes, as its
    // control connection and overlay socket do.
    tarnwick::config::bypass_overlay_for_lookups();
    auto created = Daemon::new_(dirs, options.daemon);
    if (!created)
        co_return std::unexpected(created.error());
    std::shared_ptr<Daemon> daemon = std::move(*created);

    // The auto login and auto connect run beside the API, each attempt as an
    // API request's would, and are tried again while the control server is
    // out of reach: the API serves meanwhile. The Daemon's own task: a
    // logout, a login through the API, auto connect turned off and the
    // program's stop end it; the retries of its networks are the login's
    // (Daemon::auto_connect). A refusal of the key that ends the start-up
    // comes back through `startup_failed`.
    auto [startup_failed, startup_failure] = runtime::channel<DaemonError>(ex, 1);
    if (settings.auto_connect)
        daemon->begin_auto_start(ex, auto_start_plan(config), startup_failed);

    // Stop requests wait in the socket's backlog until now. Detached for the
    // life of the process.
    (void)crash_report::spawn_with_hub(ex, stop_socket_task(shutdown, std::make_shared<DaemonStopTarget>(daemon)),
                                       "stop socket");

    kLog.info("starting api");
    api::ApiServerOptions api_options;
    if (options.dirs)
        api_options.dirs = [dirs]() -> std::expected<dir::Dir, dir::Error> { return dirs; };
    auto server = co_await api::ApiServer::new_(daemon, std::move(api_options));
    if (!server)
        co_return std::unexpected(DaemonError::other(server.error()));
    kLog.info("api running");

    tarnwick::notify("READY=1");

    using namespace runtime::operators;
    // startup_failed is held here, so the queue stays open after the auto
    // start's end: its receive completes only with a failure.
    auto race = api::ApiServer::run(std::move(*server)) ||
                signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) || startup_failure.recv();
    auto ended = co_await std::move(race);
    if (ended.index() == 1) {
        const auto [ec, signal] = std::get<1>(ended);
        kLog.info("stopping", logger::field("signal", signal == SIGTERM ? "SIGTERM" : "SIGINT"));
        co_await stop_everything(daemon, *shutdown);
        kLog.info("stopped");
        co_return Result<void>{};
    }
    if (ended.index() == 2) {
        // As before the API served: the start-up ends with the failure.
        co_await stop_everything(daemon, *shutdown);
        if (auto failure = std::get<2>(ended)) {
            // Only the login with the start configuration's key ends the start here.
            kLog.error("login with the start configuration's key failed",
                       logger::field("server", server_of(config.server.url)),
                       logger::field("user_id", config.server.user_id),
                       logger::field("error", failure->debug()));
            co_return std::unexpected(std::move(*failure));
        }
        co_return std::unexpected(other("auto connect stopped"));
    }
    // Serving never ends by itself; when it does, the daemon is no longer
    // reachable and must not look like a clean exit.
    co_await stop_everything(daemon, *shutdown);
    co_return std::unexpected(other("api server stopped"));
}
#pragma GCC diagnostic pop

}  // namespace tarnwick::daemon
