// What the program's two stop paths need of the Daemon: the stop socket's
// check before a logout, and the orderly stop on SIGTERM/SIGINT.
#include "daemon_inner.hpp"

#include "tarnwick/daemon/log.hpp"
#include "logger/logger.hpp"
#include "tarnwick_desktop/router/netfilter.hpp"

namespace tarnwick {

runtime::Task<bool> Daemon::stop_request_allowed() {
    auto guard = co_await state_.read();
    co_return guard->has_value() && !(*guard)->settings.auto_connect;
}

runtime::Task<Result<void>> Daemon::stop_for_exit() {
    std::optional<State> state;
    {
        auto guard = co_await state_.write_first();
        // No automatic login is tried again, and one under way cannot stand.
        end_auto_start();
        state = std::exchange(*guard, std::nullopt);
        if (state)
            publish_status(nullptr);
        // A change of the host whose waiter the stop cut (an API request) may
        // still run on its own thread: one under way ends before the host is
        // put back below, one not begun does nothing.
        host_gate_.supersede();
    }
    Result<void> stopped;
    if (!state && forwarding_->remembered()) {
        // What a login that ended without a logout (a forced login that
        // failed) left on: the rules go with all of ours below.
        co_await login_host_off(false, false);
    }
    if (state) {
        stopped = co_await state->stop();
        // The netfilter rules all go below.
        co_await login_host_off(state->exit_node.has_value(), false);
        auto tasks = co_await tasks_mutex_.lock();
        for (auto& task : tasks_)
            task.abort();
        tasks_.clear();
    }
    // The backend's chains were made when the daemon started, logged in or not.
    auto remove = [self = shared_from_this()] {
        return self->host_gate_.put_back([&] { return self->netfilter().remove_all(); });
    };
    auto removed = co_await tarnwick_desktop::router::off_runtime(std::move(remove));
    if (!removed) {
        kLog.error("remove netfilter rules failed", logger::field("error", removed.error().debug()));
        if (stopped)
            stopped = std::unexpected(DaemonError::netfilter(error::SourceError::from(removed.error())));
    }
    co_return stopped;
}

}  // namespace tarnwick
