// The program: arguments, logging, the runtime, the start configuration, then
// run_daemon to its end.
#include "crash_report/client.hpp"
#include "crash_report/fatal.hpp"
#include "dir/dir.hpp"
#include "logger/logger.hpp"
#include "logger/pipeline.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick/config/connector.hpp"
#include "tarnwick_daemon/entry.hpp"
#include "tarnwick_daemon/run.hpp"

#include <malloc.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

namespace tarnwick_daemon {
namespace {

constexpr logger::Target kLog{"tarnwick_daemon"};
// In the cache directory: what a fatal signal left for the next start to send.
constexpr std::string_view kCrashPendingFile = "crash.pending";

// Blocks from this size up are mapped on their own and given back when freed.
// glibc raises this threshold to the size of each mapped block freed, so that
// the next blocks of that size come from whichever of its arenas the allocating
// thread uses and, freed, stay there: each login's and each network's large
// buffers (the overlay socket's 2 MiB receive-offload tails, the relay and
// packet queues of a few hundred KiB) then left memory behind in arena after
// arena, about 1 MB a forced login and connect. Fixing the threshold keeps them
// mapped; they are made per login and network, never per packet.
constexpr int kMmapThreshold = 128 * 1024;

int fail(const tarnwick::error::SourceError& error) {
    std::cerr << report(error) << std::flush;
    return 1;
}

// The message and its causes on one line, "message: cause: cause".
std::string chain(const tarnwick::error::SourceError& error) {
    std::string out = error.to_string();
    for (const std::string& cause : error.causes())
        out += ": " + cause;
    return out;
}

// Once logging is set up, the exit error also goes to the log file (the
// service manager's journal is not all an operator reads), with the start
// configuration that the daemon was given.
int fail_logged(const tarnwick::error::SourceError& error, const std::filesystem::path& config) {
    kLog.error("daemon exits on error", logger::field("error", chain(error)),
               logger::field("config", config.string()));
    return fail(error);
}

}  // namespace

int main(int argc, char** argv) {
    (void)::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    // The command line first: help, the versions and usage errors need nothing else.
    const auto parsed = parse_args(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed))
        return *status;
    const DaemonArgs& args = std::get<DaemonArgs>(parsed);

    // The log file opens in the log directory: refuse directories that another
    // account could change before anything is written there.
    const auto dirs = dir::linux::get();
    if (dirs) {
        if (auto safe = dirs->check_private(); !safe)
            return fail(tarnwick::error::SourceError("unsafe directory " + safe.error().path.string(),
                                                      tarnwick::error::SourceError(safe.error().reason)));
    }

    if (auto logging = logger::init(); !logging) {
        const auto& e = logging.error();
        return fail(e.cause.empty() ? tarnwick::error::SourceError(e.message)
                                    : tarnwick::error::SourceError(e.message, tarnwick::error::SourceError(e.cause)));
    }
    // Reports keep off the overlay's routes (an exit node's), as the daemon's
    // other connections do.
    crash_report::set_upload_socket_hook(&tarnwick::config::bypass_overlay);
    // Fatal errors: a terminate is reported as it happens; a fatal signal
    // leaves a line that the next start reports.
    crash_report::fatal::install_terminate_handler();
    if (dirs) {
        const auto pending = dirs->cache_dir() / kCrashPendingFile;
        crash_report::fatal::report_pending(pending);
        if (auto installed = crash_report::fatal::install_signal_handlers(pending); !installed)
            kLog.warn("fatal signal capture unavailable", logger::field("error", installed.error().message()));
    }

    std::optional<runtime::Runtime> rt;
    try {
        rt.emplace();
    } catch (const std::system_error& e) {
        return fail_logged(tarnwick::error::SourceError(tarnwick::error::io_error_text(e.code())), args.config_path());
    }

    auto config = load_config(args.config_path());
    if (!config) {
        kLog.error("load config failed", logger::field("error", config.error().debug()),
                   logger::field("reason", chain(config.error())));
        rt.reset();
        return fail(config.error());
    }

    std::optional<tarnwick::error::SourceError> failed;
    try {
        tarnwick::daemon::RunOptions options;
        // The overlay socket's datagrams are taken by the lane's own thread.
        options.daemon.app.receive_executor = rt->lane_executor();
        auto result = rt->block_on(tarnwick::daemon::run_daemon(std::move(*config), std::move(options)));
        if (!result)
            failed = failure(result.error());
    } catch (const std::exception& e) {
        failed = tarnwick::error::SourceError(e.what());
    }
    // Every task still running ends with the runtime.
    rt.reset();
    if (failed)
        return fail_logged(*failed, args.config_path());
    return 0;
}

}  // namespace tarnwick_daemon
