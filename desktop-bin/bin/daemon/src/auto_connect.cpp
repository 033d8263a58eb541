// Auto login and auto connect at start-up: the start configuration's part of
// the Daemon's automatic login.
#include "tarnwick_daemon/run.hpp"

#include <utility>
#include <vector>

namespace tarnwick::daemon {

AutoStart auto_start_plan(const config::StartConfig& config) {
    AutoStart plan;
    if (config.server.token)
        plan.key = AutoStart::Key{config.server.user_id, *config.server.token, config.server.url};
    plan.networks = config.server.networks;
    return plan;
}

runtime::Task<Result<void>> try_auto_connect(std::shared_ptr<Daemon> daemon, const config::StartConfig& config,
                                             Settings settings) {
    (void)settings;  // the saved networks are taken as the login found them
    auto started = daemon->auto_start(auto_start_plan(config));
    co_return co_await std::move(started);
}

}  // namespace tarnwick::daemon
