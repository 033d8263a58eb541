// Settings that steer a logged-in daemon without touching the control server:
// auto connect, a connected network's path overrides and the route permissions.
#include "ops_inner.hpp"

namespace tarnwick {

runtime::Task<Result<void>> Daemon::set_auto_connect(bool auto_connect, Uid caller) {
    const logger::Span span(kLog, "set_auto_connect");
    auto guard = co_await acting_state(caller);
    if (!guard)
        co_return std::unexpected(guard.error());
    // Logged out, the value is for the start-up's login of the saved record
    // while it is under way (asked before the tries end below); with none
    // under way there is no login to keep it for.
    const bool for_waiting_login = !(*guard)->has_value() && record_login_under_way();
    // Off: what the start-up still means to do ends, the automatic login's
    // retries (logged out or not) and the networks still pending, once the
    // value is saved (a value that cannot be saved ends nothing: the saved
    // one still acts at the next start). On lets retries under way go on;
    // the value acts at the next start.
    if (!(*guard)->has_value()) {
        if (!for_waiting_login) {
            if (!auto_connect)
                end_auto_start();
            co_return std::unexpected(DaemonError::not_login());
        }
        auto saved = save_waiting_auto_connect(auto_connect);
        // No record left to keep it for: off still ends the retries.
        if (!auto_connect && (saved || saved.error().kind() == DaemonError::Kind::NotLogin))
            end_auto_start();
        co_return saved;
    }
    State& state = ***guard;
    // A value that cannot be saved is not kept either: a later save (a
    // connect, say) would write it unasked.
    const bool before = std::exchange(state.settings.auto_connect, auto_connect);
    auto saved = state.settings.save(dirs_);
    if (!saved) {
        state.settings.auto_connect = before;
        co_return saved;
    }
    if (!auto_connect)
        end_auto_start();
    if (!auto_connect && !state.auto_connect_pending.empty()) {
        state.auto_connect_pending.clear();
        // The login's tasks are its auto connect's; a network it had not
        // joined yet is no longer tried (one that is up stays).
        auto tasks = co_await tasks_mutex_.lock();
        for (auto& task : tasks_)
            task.abort();
        tasks_.clear();
    }
    publish_status(&state);
    co_return saved;
}

Result<void> Daemon::save_waiting_auto_connect(bool auto_connect) {
    // The record kept names the account the value is for; without one there
    // is no login to keep it for.
    const std::optional<Uid> owner = saved_login_owner();
    if (!owner)
        return std::unexpected(DaemonError::not_login());
    // The saved login takes these settings when it stands, as a login of its
    // account takes them; settings another account saved it would not take,
    // so the value goes on the defaults, as that login would start from them.
    daemon::Settings settings = daemon::Settings::load(dirs_);
    if (daemon_detail::settings_owner(settings, dirs_.data_dir()) != *owner)
        settings = daemon::Settings{};
    settings.auto_connect = auto_connect;
    settings.owner_uid = *owner;
    return settings.save(dirs_);
}

runtime::Task<Result<void>> Daemon::set_override_paths(NetId network,
                                                       std::unordered_map<DeviceID, tarnwick_core::path::PathMeta> paths,
                                                       Uid caller) {
    const logger::Span span(kLog, "set_override_paths", logger::field("network", network.to_string()));
    auto guard = co_await acting_login(caller);
    if (!guard)
        co_return std::unexpected(guard.error());
    State& state = ***guard;
    // A network that is not connected has no table: nothing to change, and
    // the map is dropped (a later connect does not see it).
    auto found = state.networks.find(network);
    if (found == state.networks.end())
        co_return Result<void>{};
    found->second.network->network().set_override_paths(std::move(paths));
    co_return Result<void>{};
}

runtime::Task<Result<void>> Daemon::set_route_permission(std::optional<NetId> network_id,
                                                         std::optional<bool> permission, Uid caller) {
    const logger::Span span(kLog, "set_route_permission");
    const bool value = permission.value_or(true);
    auto guard = co_await acting_login(caller);
    if (!guard)
        co_return std::unexpected(guard.error());
    State& state = ***guard;
    if (network_id) {
        if (!state.networks.contains(*network_id))
            co_return std::unexpected(DaemonError::non_exist_net_id(*network_id));
        co_await state.permissions->set_network(*network_id, value);
        co_return Result<void>{};
    }
    // A default withdrawn also withdraws it from every network connected now;
    // networks connected later follow the default.
    std::vector<NetId> connected;
    for (const auto& [id, entry] : state.networks)
        connected.push_back(id);
    co_await state.permissions->set_default(value, std::move(connected));
    co_return Result<void>{};
}

}  // namespace tarnwick
