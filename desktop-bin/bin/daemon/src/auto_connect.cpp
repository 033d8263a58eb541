// Auto login and auto connect at start-up.
#include "tarnwick/daemon/log.hpp"
#include "logger/logger.hpp"
#include "tarnwick_daemon/run.hpp"

#include <vector>

namespace tarnwick::daemon {

runtime::Task<Result<void>> try_auto_connect(std::shared_ptr<Daemon> daemon, const config::StartConfig& config,
                                             Settings settings) {
    std::vector<NetId> networks = config.server.networks;

    auto logged_in = co_await daemon->try_login();
    if (!logged_in) {
        kLog.warn("auto login failed, fallback to default state", logger::field("error", logged_in.error().debug()));
        if (!config.server.token)
            co_return Result<void>{};
        Token token{Token::ConfigKey{config.server.user_id, *config.server.token}};
        std::optional<std::string> url = config.server.url;
        auto fallback = co_await daemon->login(std::move(token), std::move(url), true);
        if (!fallback)
            co_return std::unexpected(fallback.error());
    }
    // The saved networks as the login took them, not as read at start: a
    // login of another account than the one that saved them started from
    // the defaults.
    {
        auto state = co_await daemon->state().read();
        if (state->has_value())
            networks.insert(networks.end(), (*state)->settings.networks.begin(), (*state)->settings.networks.end());
    }
    for (const NetId& id : networks) {
        auto connected = co_await daemon->connect(id);
        if (connected || connected.error().kind() == DaemonError::Kind::Connected)
            continue;
        // One network the server no longer grants must not keep the daemon from starting.
        kLog.warn("auto connect failed", logger::field("network", id.to_string()),
                  logger::field("error", connected.error().debug()));
    }
    co_return Result<void>{};
}

}  // namespace tarnwick::daemon
