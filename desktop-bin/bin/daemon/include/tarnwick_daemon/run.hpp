// The daemon's main task: the start-up in its fixed order, serving, and the
// orderly stop.
//
// Start-up: directories, settings, the stop socket (single instance: bound
// before anything acts as the device), the Daemon (netfilter backend; it puts
// back the host values and removes the policy rules an earlier run left), auto
// login and auto connect started when the settings ask for it (they run
// beside the API), the stop-socket task, the local API on 127.0.0.1:7141 with
// its `endpoint` file, then "READY=1" to the service manager. Any failure
// ends the start-up with its error (the process then exits 1), a refusal of
// the start configuration's key by the control server too, after the orderly
// stop; nothing else is rolled back.
//
// Stop: SIGTERM or SIGINT stops every network and the App (devices, routes,
// rules of ours), removes the stop socket's file and returns success; the
// login record and the settings stay. If the API server ends by itself, the
// same stop runs and the result is an error.
#pragma once

#include "dir/dir.hpp"
#include "runtime/task.hpp"
#include "tarnwick/config.hpp"
#include "tarnwick/daemon.hpp"
#include "tarnwick/daemon/settings.hpp"
#include "tarnwick_daemon/shutdown.hpp"

#include <memory>
#include <optional>

namespace tarnwick::daemon {

// What tests change; the defaults are the system's.
struct RunOptions {
    SocketPaths socket;
    // The service directories; nullopt: the built-in ones (created once).
    std::optional<dir::Dir> dirs;
    DaemonOptions daemon;
};

[[nodiscard]] runtime::Task<Result<void>> run_daemon(config::StartConfig config, RunOptions options = {});

// Logs in from the login record (falling back to the start configuration's
// key when the record cannot be used), then connects the start configuration's
// networks and the saved ones in order (Daemon::auto_connect). A login that
// fails because the control server is out of reach is tried again after a
// growing pause (1 s doubling to 60 s) until it succeeds or a login made
// meanwhile stands; a network that cannot be connected is logged and tried
// again in the login's own task. Returns once each network was tried once;
// an error only when the server refuses the start configuration's key. Runs
// Daemon::auto_start in the caller's task (the program starts it in the
// Daemon's own, Daemon::begin_auto_start, which logout and the other ends of
// the automatic logins abort).
// The Daemon's automatic login as the start configuration asks for it: its
// key as the fall-back, its networks joined before the saved ones.
AutoStart auto_start_plan(const config::StartConfig& config);

[[nodiscard]] runtime::Task<Result<void>> try_auto_connect(std::shared_ptr<Daemon> daemon,
                                                           const config::StartConfig& config, Settings settings);

}  // namespace tarnwick::daemon
