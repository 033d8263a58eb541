// Disconnect and disconnect-all: networks leave the State's table first, then
// are stopped; the saved network list follows the user's intent.
#include "ops_inner.hpp"

#include <algorithm>

namespace tarnwick {


namespace daemon_ops {

namespace {
constexpr runtime::Duration kPipelineStopLimit = std::chrono::seconds(5);
}  // namespace

runtime::Task<Result<void>> stop_network(State& state, NetId id, NetworkEntry entry) {
    // Cannot fail: an id that is not in the App's map is no error.
    state.app->remove_network(id);
    kLog.debug("stop network");
    // The default route an exit node put into the network's table; whatever
    // happens to it, the stop goes on.
    (void)co_await entry.network->set_default(std::nullopt);
    entry.network->stop();
    for (auto& task : entry.tasks) {
        kLog.debug("stop tasks");
        task.abort();
    }
    // The packet threads hold the core's network until they have ended; wait
    // for them (bounded), so that nothing of the network outlives its stop and
    // a connect right after finds the device name free.
    if (!co_await entry.network->wait_stopped(kPipelineStopLimit))
        kLog.warn("packet threads still running after stop");
    entry.network.reset();
    co_return Result<void>{};
}

}  // namespace daemon_ops

runtime::Task<Result<void>> State::disconnect(NetId id) {
    auto found = networks.find(id);
    if (found == networks.end())
        co_return Result<void>{};
    NetworkEntry entry = std::move(found->second);
    networks.erase(found);
    co_return co_await daemon_ops::stop_network(*this, id, std::move(entry));
}

runtime::Task<Result<void>> State::disconnect_all() {
    // Every network leaves the table at once, and every one is stopped even
    // when an earlier one failed: none is left running without an owner.
    std::unordered_map<NetId, NetworkEntry> taken = std::exchange(networks, {});
    Result<void> first;
    for (auto& [id, entry] : taken) {
        auto stopped = co_await daemon_ops::stop_network(*this, id, std::move(entry));
        if (!stopped && first)
            first = std::unexpected(stopped.error());
    }
    co_return first;
}

namespace {

// Saves the login's settings with `networks` as the saved list, and only once
// that is written takes the list into memory: a disconnect that cannot be
// saved (an unwritable or full state folder) changes nothing, since the next
// start would bring back what the file still lists.
Result<void> save_networks(const dir::Dir& dirs, State& state, std::vector<NetId> networks) {
    daemon::Settings next = state.settings;
    next.networks = std::move(networks);
    if (auto saved = next.save(dirs); !saved)
        return saved;
    state.settings = std::move(next);
    return {};
}

// A disconnect's answer says what of the host stayed: the exit node's rules
// (or reverse-path values) when it ended the exit node in use, and the
// networks' forwarding rules that could not be released.
Result<void> host_put_back(const Result<void>& host, const std::vector<std::string>& released) {
    std::vector<std::string> stayed;
    if (!host)
        stayed.push_back("end exit node failed: " + host.error().to_string());
    stayed.insert(stayed.end(), released.begin(), released.end());
    if (stayed.empty())
        return {};
    return std::unexpected(daemon_detail::host_not_put_back("disconnected", stayed));
}

}  // namespace

// The network's forwarding rules go with it (its marking, and while offering
// its acceptance in the host's FORWARD and its drop): a later interface of the
// same name gets nothing of them. Other networks' rules stay. Empty on success,
// else what stayed.
runtime::Task<std::vector<std::string>> Daemon::release_forwarding(std::vector<NetId> networks) {
    std::vector<std::string> stayed;
    for (const NetId& network : networks) {
        auto release = [self = shared_from_this(), device = network.to_string()] {
            return self->netfilter().release(device);
        };
        auto released = co_await tarnwick_desktop::router::off_runtime(std::move(release));
        if (!released) {
            kLog.error("release forwarding rules failed", logger::field("network", network.to_string()),
                       logger::field("error", released.error().debug()));
            stayed.push_back("release forwarding rules failed: " + released.error().to_string());
        }
    }
    co_return stayed;
}

namespace {

}  // namespace

runtime::Task<Result<void>> Daemon::disconnect(NetId network, Uid caller) {
    const logger::Span span(kLog, "disconnect", logger::field("network", network.to_string()));
    kLog.info("disconnect network");
    auto guard = co_await acting_login(caller);
    if (!guard)
        co_return std::unexpected(guard.error());
    State& state = ***guard;
    std::vector<NetId> kept = state.settings.networks;
    std::erase(kept, network);
    if (auto saved = save_networks(dirs_, state, std::move(kept)); !saved)
        co_return saved;
    // The user's intent: the start-up's auto connect no longer tries it, and
    // a connect of it under way does not bring it up.
    std::erase(state.auto_connect_pending, network);
    end_connects(network);
    const bool connected = state.networks.contains(network);
    auto stopped = co_await state.disconnect(network);
    // An exit node whose network is gone is no longer in use.
    Result<void> host;
    if (state.exit_node && state.exit_node->network == network) {
        state.exit_node.reset();
        host = co_await exit_node_host_off();
    }
    std::vector<std::string> released;
    if (connected) {
        std::vector<NetId> gone{network};
        released = co_await release_forwarding(std::move(gone));
    }
    publish_status(&state);
    co_return stopped ? host_put_back(host, released) : stopped;
}

runtime::Task<Result<void>> Daemon::disconnect_all(Uid caller) {
    const logger::Span span(kLog, "disconnect_all");
    kLog.info("disconnect all networks");
    auto guard = co_await acting_login(caller);
    if (!guard)
        co_return std::unexpected(guard.error());
    State& state = ***guard;
    if (auto saved = save_networks(dirs_, state, {}); !saved)
        co_return saved;
    state.auto_connect_pending.clear();
    end_connects(std::nullopt);
    std::vector<NetId> connected;
    for (const auto& [id, entry] : state.networks)
        connected.push_back(id);
    auto stopped = co_await state.disconnect_all();
    Result<void> host;
    if (state.exit_node) {
        state.exit_node.reset();
        host = co_await exit_node_host_off();
    }
    const std::vector<std::string> released = co_await release_forwarding(std::move(connected));
    publish_status(&state);
    co_return stopped ? host_put_back(host, released) : stopped;
}

}  // namespace tarnwick
