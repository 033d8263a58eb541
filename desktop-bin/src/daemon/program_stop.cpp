// What the program's two stop paths need of the Daemon: the stop socket's
// check before a logout, and the orderly stop on SIGTERM/SIGINT.
#include "daemon_inner.hpp"

namespace tarnwick {

runtime::Task<bool> Daemon::stop_request_allowed() {
    auto guard = co_await state_.read();
    co_return guard->has_value() && !(*guard)->settings.auto_connect;
}

runtime::Task<Result<void>> Daemon::stop_for_exit() {
    std::optional<State> state;
    {
        auto guard = co_await state_.write();
        state = std::exchange(*guard, std::nullopt);
        if (state)
            publish_status(nullptr);
    }
    if (!state)
        co_return Result<void>{};
    auto stopped = co_await state->stop();
    {
        auto tasks = co_await tasks_mutex_.lock();
        for (auto& task : tasks_)
            task.abort();
        tasks_.clear();
    }
    co_return stopped;
}

}  // namespace tarnwick
