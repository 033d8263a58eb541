// Logout and the stop of a login's State.
#include "daemon_inner.hpp"

#include "tarnwick/daemon/log.hpp"
#include "logger/logger.hpp"
#include "os/route_linux.hpp"
#include "tarnwick/notify.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

namespace {

// Deletes `path`; a file that is already gone is no failure.
std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return {};
    return std::unexpected(std::error_code(errno, std::system_category()));
}

}  // namespace

runtime::Task<Result<void>> State::stop() {
    auto stopped = co_await disconnect_all();
    // The App goes even when a network could not be stopped: no one would own it.
    if (app)
        app->stop();
    if (std::exchange(policy_rules, false)) {
        // Only rules of ours are removed; none being there is success.
        if (auto removed = co_await os::route::linux::remove_rules(); !removed)
            kLog.error("remove policy rules failed", logger::field("error", removed.error().to_string()));
    }
    co_return stopped;
}

Result<void> Daemon::end_saved_login() {
    // The saved login ends as a standing one does: its record and its
    // settings go (the settings' auto connect would log in again at the next
    // start), and the device is free for the next account's login.
    struct stat st{};
    const std::filesystem::path auth = dirs_.data_dir() / daemon::kAuthFile;
    const std::filesystem::path settings = dirs_.data_dir() / daemon::kSettingsFile;
    const bool saved = ::lstat(auth.c_str(), &st) == 0 || ::lstat(settings.c_str(), &st) == 0;
    // An offer in the saved settings is still the server's for the record's
    // device: marked first, as at the logout of a standing login.
    if (auto marked = saved_settings_go(); !marked)
        return marked;
    if (auto removed = remove_file(auth); !removed)
        return std::unexpected(DaemonError::save_settings(removed.error()));
    if (auto removed = remove_file(settings); !removed)
        return std::unexpected(DaemonError::save_settings(removed.error()));
    if (saved)
        kLog.info("saved login removed");
    return {};
}

runtime::Task<void> Daemon::stop_replaced_login(State& old) {
    // The new login stands already; what the old one fails to stop is logged
    // by the steps themselves.
    (void)co_await old.stop();
    // An exit node set while the new login was being made (the forced login
    // ended the one standing before).
    if (old.exit_node)
        (void)co_await exit_node_host_off();
}

runtime::Task<Result<void>> Daemon::logout(Uid caller) {
    // Held to the end, so that the stop's own events carry it too.
    const logger::Span span(kLog, "logout");
    kLog.info("start logout");
    std::optional<State> state;
    // Whether the caller holds the device (root, the standing login's owner,
    // or with none standing the saved login's or a replacing login's
    // account). Another account passes only while nothing is standing or
    // saved, and then ends no more than its own logins under way.
    bool holds = false;
    {
        auto guard = co_await acting_state(caller);
        if (!guard)
            co_return std::unexpected(guard.error());
        const std::optional<Uid> holder = (*guard)->has_value() ? std::optional((**guard)->owner) : device_owner();
        holds = caller == os::sock_diag::kRoot || holder == caller;
        // Marked before anything changes: a logout whose mark cannot be
        // written (the state folder full) fails, and the login stands.
        if (holds && (*guard)->has_value()) {
            if (auto marked = settings_go(***guard); !marked)
                co_return std::unexpected(std::move(marked.error()));
        }
        // No login of the caller's account under way stands after its logout
        // (root's: no login at all); each checks under this lock before it
        // writes its record or replaces anything.
        logout_acts(caller);
        if (holds) {
            // Nothing logs in after the user logged out: the automatic logins
            // end, and no connect under way brings its network up either.
            end_auto_start();
            end_connects(std::nullopt);
            state = std::exchange(**guard, std::nullopt);
            if (state) {
                publish_status(nullptr);
            } else if (auto ended = end_saved_login(); !ended) {
                co_return std::unexpected(ended.error());
            }
        }
    }
    if (!state && holds && forwarding_->remembered()) {
        // A login that ended without a logout (a forced login that failed)
        // may have left the host forwarding: it goes back now.
        co_await login_host_off(false, true);
    }
    if (state) {
        {
            // The client goes with the login: kept, its configuration long poll
            // would go on calling the control server with the logged-out
            // device's token. The next login makes a new one.
            auto config_guard = co_await config_.write();
            config_guard->reset();
        }
        auto stopped = co_await state->stop();
        co_await login_host_off(state->exit_node.has_value(), true);
        if (!stopped) {
            state.reset();
            co_return std::unexpected(stopped.error());
        }
        auto tasks_guard = co_await tasks_mutex_.lock();
        for (auto& task : tasks_)
            task.abort();
        tasks_.clear();
        // Marked again (already there: nothing is written): a change
        // confirmed right before this logout took the lock clears the mark
        // as it ends, while the server holds its values.
        if (daemon_detail::offers(state->settings))
            (void)mark_unconfirmed(daemon_detail::device_of(*state));
        // Both files are tried; the first failure is the result.
        auto auth = remove_file(dirs_.data_dir() / daemon::kAuthFile);
        auto settings = remove_file(dirs_.data_dir() / daemon::kSettingsFile);
        tasks_guard.unlock();
        state.reset();
        if (!auth)
            co_return std::unexpected(DaemonError::save_settings(auth.error()));
        if (!settings)
            co_return std::unexpected(DaemonError::save_settings(settings.error()));
    }
    kLog.info("logout");
    notify_status("NotLogin;");
    co_return Result<void>{};
}

}  // namespace tarnwick
