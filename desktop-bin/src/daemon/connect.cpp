// Connect: the network's configuration from the control server, its bring-up
// under the State's write lock, the saved network list and the per-device
// netfilter rule.
#include "ops_inner.hpp"

#include "crash_report/crash_report.hpp"
#include "runtime/select.hpp"
#include "tarnwick_desktop/router/netfilter.hpp"

#include <algorithm>

namespace tarnwick {

namespace router = tarnwick_desktop::router;

namespace {

logger::Span connect_span(NetId id) {
    return logger::Span(kLog, "connect", logger::field("network", id.to_string()));
}

}  // namespace

runtime::Task<Result<std::shared_ptr<tarnwick_desktop::network::DesktopNetwork>>> State::create_network(
    NetId id, std::vector<IpNetwork> address, const DaemonOptions& options) {
    const logger::Span span(kLog, "create_network", logger::field("network", id.to_string()));
    if (networks.contains(id))
        co_return std::unexpected(DaemonError::connected());
    auto up = co_await app->create_network(id, std::move(address), permissions);
    if (!up)
        co_return std::unexpected(DaemonError::tarnwick_desktop(error::SourceError::from(up.error())));
    std::shared_ptr<tarnwick_desktop::network::DesktopNetwork> network = std::move(*up);

    NetworkEntry entry{network, {}};
    entry.tasks.push_back(
        crash_report::spawn_with_hub(network->network().executor(), network->route_task(), "route follower"));
    networks.emplace(id, std::move(entry));
    if (network->route_table())
        policy_rules = true;

    // Queueing discipline and congestion control for the overlay's traffic,
    // on every bring-up; a failure is logged and changes nothing else.
    auto tune = [host = options.host_settings] {
        daemon::tune_for_overlay(*host);
        return true;
    };
    co_await router::off_runtime(std::move(tune));
    co_return network;
}

runtime::Task<Result<void>> Daemon::connect(NetId network, Uid caller) {
    // Held to the end: the steps' spans nest inside it.
    const auto span = connect_span(network);
    // Taken before the fetch, which waits for the server with no lock held:
    // a disconnect that acts meanwhile ends this connect, and so does a new
    // login (the configuration fetched is the replaced device's).
    ConnectTicket ticket(*this, network);
    kLog.info("connecting to network");
    // Ended while it waits for the server (a held GetNetwork, a slow
    // client): the call ends there and the connect answers at once.
    using namespace runtime::operators;
    auto race = prepare_config(network) || until_connect_ended(ticket);
    auto won = co_await std::move(race);
    if (won.index() == 1) {
        if (const auto ended = ticket.ended())
            co_return std::unexpected(connect_ended(*ended));
        co_return std::unexpected(DaemonError::other(error::SourceError("the daemon is stopping")));
    }
    auto address = std::get<0>(std::move(won));
    if (!address)
        co_return std::unexpected(address.error());
    auto joined = join_network(network, std::move(*address), false, caller, std::move(ticket));
    co_return co_await std::move(joined);
}

runtime::Task<Result<std::vector<IpNetwork>>> Daemon::prepare_config(NetId network) {
    const logger::Span span(kLog, "prepare_config");
    kLog.info("fetch network config");
    auto client = co_await config();
    if (!client)
        co_return std::unexpected(client.error());
    auto provider = co_await client->network();
    auto fetched = co_await provider->get_network(network);
    if (!fetched)
        co_return std::unexpected(DaemonError::core_config(error::SourceError::from(fetched.error())));
    kLog.debugf("network config: {}", tarnwick_core::config::network::debug(*fetched));
    co_return std::move(fetched->address);
}

runtime::Task<Result<void>> Daemon::do_connect(NetId network, std::vector<IpNetwork> address, Uid caller) {
    ConnectTicket ticket(*this, network);
    auto joined = join_network(network, std::move(address), false, caller, std::move(ticket));
    co_return co_await std::move(joined);
}

runtime::Task<Result<void>> Daemon::join_network(NetId network, std::vector<IpNetwork> address, bool pending_only,
                                                 Uid caller, ConnectTicket ticket) {
    const logger::Span span(kLog, "do_connect");
    auto guard = co_await write_state(caller);
    // Its end is told first: a new login (root's forced one) or a logout that
    // ended this connect also leaves its caller without a login to change,
    // and the answer says what ended it rather than refusing the caller.
    if (const auto ended = ticket.ended(); ended && !pending_only)
        co_return std::unexpected(connect_ended(*ended));
    if (auto refused = refusal(*guard, caller))
        co_return std::unexpected(std::move(*refused));
    if (!guard->has_value())
        co_return std::unexpected(DaemonError::not_login());
    State& state = **guard;
    // Decided under the write lock, so that a disconnect of the network (or a
    // new login) that came first is never undone by the auto connect.
    auto& pending = state.auto_connect_pending;
    if (pending_only && std::find(pending.begin(), pending.end(), network) == pending.end())
        co_return Result<void>{};
    // A disconnect of this network (or of all, or a logout) acted while the
    // configuration was fetched: its word stands, and nothing comes up. A new
    // login: the address fetched is the replaced device's, never this one's.
    if (const auto ended = ticket.ended())
        co_return std::unexpected(connect_ended(*ended));
    // A connect of a network the auto connect is still trying keeps that
    // retry when it fails after the bring-up, as the auto connect's own does.
    const bool was_pending = std::find(pending.begin(), pending.end(), network) != pending.end();
    auto created = co_await state.create_network(network, std::move(address), options_);
    // Up, by this connect or an earlier one: the auto connect is done with it.
    if (created || created.error().kind() == DaemonError::Kind::Connected)
        std::erase(pending, network);
    if (!created)
        co_return std::unexpected(created.error());

    // The network's forwarding mark first, then the saved list: a connect that
    // answers failure leaves nothing behind, the network down again and out
    // of the list, so that no later save writes it either.
    // Decided under the login-state lock, as every change of the host: a
    // stop, logout or login that comes after finds it done, or it does nothing.
    auto install = [self = shared_from_this(), device = network.to_string(), ticket = host_gate_.ticket()] {
        return self->host_gate_.change(ticket, [&] { return self->netfilter().setup(device); });
    };
    auto installed = co_await router::off_runtime(std::move(install));
    std::optional<DaemonError> failed;
    if (!installed) {
        failed = daemon_detail::host_change_superseded();
    } else if (auto& rule = *installed; !rule) {
        kLog.error("failed initialize rules", logger::field("error", rule.error().debug()));
        failed = DaemonError::netfilter(error::SourceError(
            "the network's forwarding rule could not be installed: " + rule.error().to_string(), rule.error().debug()));
    } else if (std::find(state.settings.networks.begin(), state.settings.networks.end(), network) ==
               state.settings.networks.end()) {
        state.settings.networks.push_back(network);
        if (auto saved = state.settings.save(dirs_); !saved) {
            std::erase(state.settings.networks, network);
            failed = saved.error();
        }
    }
    if (failed) {
        if (was_pending)
            pending.push_back(network);  // tried again by the auto connect
        if (auto down = co_await state.disconnect(network); !down)
            kLog.error("stop network failed", logger::field("error", down.error().debug()));
        publish_status(&state);
        co_return std::unexpected(*failed);
    }
    publish_status(&state);
    co_return Result<void>{};
}

}  // namespace tarnwick
