// Logout and the stop of a login's State.
#include "daemon_inner.hpp"

#include "tarnwick/daemon/log.hpp"
#include "logger/logger.hpp"
#include "os/route_linux.hpp"
#include "tarnwick/notify.hpp"
#include "tarnwick/util/file.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace tarnwick {

namespace {

// The login record and the settings of a login that a logout ends, each
// moved out of the way under a temporary name (one the start removes) before
// anything is ended: where they cannot be moved (a read-only state folder)
// the logout ends nothing and says so, and once they are out of the way no
// restart logs the login back in. A full file system moves them all the same.
struct LoginFiles {
    // The files that were there: their own path and where they were moved.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;

    // Puts them back where they were (a logout that could not move them all).
    void put_back() {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            if (::rename(it->second.c_str(), it->first.c_str()) != 0) {
                const std::error_code e(errno, std::system_category());
                kLog.error("put back login file failed", logger::field("path", it->first.string()),
                           logger::field("error", error::io_error_text(e)));
            }
        }
        moved.clear();
    }
    // Deletes them for good; one left is removed by the next start.
    void remove() {
        for (const auto& [path, aside] : moved) {
            if (::unlink(aside.c_str()) != 0) {
                const std::error_code e(errno, std::system_category());
                kLog.warn("remove login file failed", logger::field("path", aside.string()),
                          logger::field("error", error::io_error_text(e)));
            }
        }
        moved.clear();
    }
};

// Moves `auth.token`, then `settings.json`, out of the way; a file already
// gone counts as moved. SaveSettings with the first failure, every file back
// in its place.
Result<LoginFiles> set_aside_login_files(const std::filesystem::path& data_dir) {
    LoginFiles files;
    for (const std::string_view name : {daemon::kAuthFile, daemon::kSettingsFile}) {
        const std::filesystem::path path = data_dir / name;
        auto aside = util::set_aside(path);
        if (!aside) {
            files.put_back();
            return std::unexpected(DaemonError::save_settings(aside.error()));
        }
        if (*aside)
            files.moved.emplace_back(path, std::move(**aside));
    }
    return files;
}

}  // namespace

DaemonError daemon_detail::host_not_put_back(std::string_view done, const std::vector<std::string>& stayed) {
    std::string what;
    for (const auto& step : stayed)
        what += (what.empty() ? "" : "; ") + step;
    return DaemonError::other(error::SourceError(fmt::format("{}, but the host was not put back: {}", done, what)));
}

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
    LoginFiles files;
    std::vector<std::string> stayed;
    {
        auto guard = co_await acting_state(caller);
        if (!guard)
            co_return std::unexpected(guard.error());
        const std::optional<Uid> holder = (*guard)->has_value() ? std::optional((**guard)->owner) : device_owner();
        holds = caller == os::sock_diag::kRoot || holder == caller;
        if (holds) {
            // Marked before anything changes: a logout whose mark cannot be
            // written (the state folder full) fails, and the login stands. A
            // saved login's offer is read before its files move.
            auto marked = (*guard)->has_value() ? settings_go(***guard) : saved_settings_go();
            if (!marked)
                co_return std::unexpected(std::move(marked.error()));
            // Then what else can fail: a login record that cannot go would
            // log the device in again at the next start, so nothing ends.
            auto aside = set_aside_login_files(dirs_.data_dir());
            if (!aside)
                co_return std::unexpected(aside.error());
            files = std::move(*aside);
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
            // A change of the host still running on its own thread (its
            // waiter gone) ends before the put-backs below, or does nothing.
            host_gate_.supersede();
            state = std::exchange(**guard, std::nullopt);
            if (state)
                publish_status(nullptr);
            else if (!files.moved.empty())
                kLog.info("saved login removed");
        }
        if (!state && holds && forwarding_->remembered()) {
            // A login that ended without a logout (a forced login that
            // failed) may have left the host forwarding: it goes back now,
            // under the lock, before another login sets the host up.
            stayed = co_await login_host_off(false, true);
        }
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
        {
            // Put back under the lock: a login that stood meanwhile set the
            // host up for its own settings (and changes it only under this
            // lock), and a put-back after that would take its forwarding
            // away. Then only this login's exit node goes, unless that login
            // uses one of its own.
            // Root's logout keeps its turn ahead of other accounts here too.
            auto guard = co_await write_state(caller);
            if (!guard->has_value()) {
                stayed = co_await login_host_off(state->exit_node.has_value(), true);
            } else if (state->exit_node && !(*guard)->exit_node) {
                if (auto off = co_await exit_node_host_off(); !off)
                    stayed.push_back("end exit node failed: " + off.error().to_string());
            }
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
        files.remove();
        tasks_guard.unlock();
        state.reset();
        if (!stopped)
            co_return std::unexpected(stopped.error());
    }
    files.remove();
    kLog.info("logout");
    notify_status("NotLogin;");
    if (!stayed.empty())
        co_return std::unexpected(daemon_detail::host_not_put_back("logged out", stayed));
    co_return Result<void>{};
}

}  // namespace tarnwick
