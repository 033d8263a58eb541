// Using another member of a connected network as this host's exit node: the
// network's default route through the exit node's overlay address, the
// netfilter exit-node rules and loose reverse-path filtering; and turning it
// off again.
#include "ops_inner.hpp"

#include "tarnwick/daemon/exit_node.hpp"
#include "tarnwick/daemon/host_settings.hpp"

#include <string>
#include <vector>

namespace tarnwick {

namespace router = tarnwick_desktop::router;
using tarnwick_desktop::network::DesktopNetwork;

namespace {

// Puts the default routes back as they were before a set_exit_node that failed.
runtime::Task<void> restore_routes(NetId network, std::shared_ptr<DesktopNetwork> net, std::optional<ExitNodeEntry> prior,
                                   std::shared_ptr<DesktopNetwork> prior_net) {
    if (prior && prior->network == network)
        (void)co_await net->set_default(os::route::IpAddr(prior->gateway));
    else
        (void)co_await net->set_default(std::nullopt);
    if (prior_net)
        (void)co_await prior_net->set_default(os::route::IpAddr(prior->gateway));
}

// What an exit node loosens: the host-wide value, which the kernel applies
// where it is larger than an interface's own, so that every interface where
// replies arrive is loose, whichever table routes the host's uplink.
const std::vector<std::string> kLoosened{"all"};

}  // namespace

// GCC 12 reports -Wmismatched-new-delete for this coroutine's frame (Asio's
// awaitable frames pair their own operator new and delete). A false positive
// of the compiler's inlining, silenced for these two functions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<Result<void>> Daemon::set_exit_node(NetId network, DeviceID exit_node, Uid caller) {
    // Held to the end, so that every event of the operation carries it.
    const logger::Span span(kLog, "set_exit_node");
    kLog.info("fetch exit node config");
    // A network not connected is refused before the server is asked: its
    // answer for a network this host has not joined (unknown, or the exit
    // node not listed) would name anything but the cause. Asked again below,
    // since a disconnect may come while the peers are fetched.
    {
        auto guard = co_await acting_login(caller);
        if (!guard)
            co_return std::unexpected(guard.error());
        if (!(***guard).networks.contains(network))
            co_return std::unexpected(DaemonError::non_exist_net_id(network));
    }
    auto client = co_await config();
    if (!client)
        co_return std::unexpected(client.error());
    auto provider = co_await client->network();
    auto peers = co_await provider->get_peers(network);
    if (!peers)
        co_return std::unexpected(DaemonError::core_config(error::SourceError::from(peers.error())));
    auto gateway = daemon::exit_node_gateway(*peers, exit_node);
    if (!gateway)
        co_return std::unexpected(gateway.error());
    kLog.info("set exit node", logger::field("gateway", gateway->to_string()));

    auto guard = co_await acting_login(caller);
    if (!guard)
        co_return std::unexpected(guard.error());
    State& state = ***guard;
    // Not connected: there is no route to put through it. Success would make
    // the user believe their traffic leaves through the exit node while it
    // leaves by the uplink (or by the exit node in use until now).
    if (!state.networks.contains(network))
        co_return std::unexpected(DaemonError::non_exist_net_id(network));
    auto routed = co_await route_through_exit_node(state, network, exit_node, *gateway);
    if (!routed)
        co_return routed;
    publish_status(&state);
    kLog.info("exit node enabled");
    co_return Result<void>{};
}

runtime::Task<Result<void>> Daemon::route_through_exit_node(State& state, NetId network, DeviceID exit_node,
                                                            boost::asio::ip::address_v4 gateway) {
    const std::shared_ptr<DesktopNetwork> net = state.networks.at(network).network;

    // The exit node in use until now, and its network when that is another one
    // and still connected: its default route goes first, so that the host
    // never has two.
    const std::optional<ExitNodeEntry> prior = state.exit_node;
    std::shared_ptr<DesktopNetwork> prior_net;
    if (prior && prior->network != network) {
        if (auto it = state.networks.find(prior->network); it != state.networks.end())
            prior_net = it->second.network;
    }
    if (prior_net)
        (void)co_await prior_net->set_default(std::nullopt);

    if (auto set = co_await net->set_default(os::route::IpAddr(gateway)); !set) {
        co_await restore_routes(network, net, prior, prior_net);
        co_return std::unexpected(DaemonError::tarnwick_desktop(error::SourceError::from(set.error())));
    }

    // Decided under the login-state lock: a stop, logout or login that comes
    // after finds these changes done, or they do nothing.
    const daemon::HostGate::Ticket ticket = host_gate_.ticket();
    const std::string device = network.to_string();
    auto install = [self = shared_from_this(), device, ticket] {
        return self->host_gate_.change(ticket, [&] { return self->netfilter().use_exit_node(device); });
    };
    auto installed = co_await router::off_runtime(std::move(install));
    if (!installed) {
        co_await restore_routes(network, net, prior, prior_net);
        co_return std::unexpected(daemon_detail::host_change_superseded());
    }
    auto rules = std::move(*installed);
    if (!rules) {
        kLog.error("setup exit node rules failed", logger::field("error", rules.error().debug()));
        co_await restore_routes(network, net, prior, prior_net);
        co_return std::unexpected(DaemonError::netfilter(error::SourceError::from(rules.error())));
    }

    // The reverse-path check of what arrives unmarked through the uplink (the
    // server's and the peers' answers to the daemon, connections opened toward
    // the host) finds table 95's default route into the exit network's device,
    // not the interface it came in on: loose reverse-path filtering, whichever
    // interface and table carry the uplink (the value it had comes back when
    // the exit node goes). The exit node in use before keeps it loose.
    std::optional<std::string> prior_device;
    if (prior)
        prior_device = prior->network.to_string();
    auto loosen = [self = shared_from_this(), rp = rp_filter_, had_prior = prior.has_value(), ticket] {
        return self->host_gate_.change(ticket, [&] {
            auto loosened = rp->loosen(kLoosened);
            // What an earlier run or version loosened elsewhere goes back.
            const std::vector<std::string> keep = loosened || had_prior ? kLoosened : std::vector<std::string>{};
            if (auto restored = rp->restore_except(keep); !restored)
                kLog.error("restore rp_filter failed", logger::field("error", restored.error().to_string()));
            return loosened;
        });
    };
    auto gated = co_await router::off_runtime(std::move(loosen));
    if (!gated) {
        // The host is being put back: the exit node is not in use.
        co_await restore_routes(network, net, prior, prior_net);
        co_return std::unexpected(daemon_detail::host_change_superseded());
    }
    auto loosened = std::move(*gated);
    if (!loosened) {
        // Replies through the uplink would be dropped: the exit node is not
        // in use, and what this call changed goes back (the exit node in use
        // before gets its route and rules again; its reverse-path value was
        // kept).
        kLog.error("set rp_filter failed", logger::field("error", loosened.error().to_string()));
        co_await restore_routes(network, net, prior, prior_net);
        auto put_back = [self = shared_from_this(), prior_device, ticket] {
            return self->host_gate_.change(ticket, [&] {
                return prior_device ? self->netfilter().use_exit_node(*prior_device)
                                    : self->netfilter().disable_exit_node();
            });
        };
        // Superseded: the stop, logout or login that came puts the rules back.
        if (auto back = co_await router::off_runtime(std::move(put_back)); back && !*back)
            kLog.error("restore exit node rules failed", logger::field("error", back->error().debug()));
        co_return std::unexpected(
            DaemonError::other(error::SourceError("set rp_filter failed: " + loosened.error().to_string())));
    }

    state.exit_node = ExitNodeEntry{exit_node, gateway, network};
    co_return Result<void>{};
}
#pragma GCC diagnostic pop

runtime::Task<Result<void>> Daemon::disable_exit_node(Uid caller) {
    const logger::Span span(kLog, "disable_exit_node");
    kLog.info("disable exit node");
    auto guard = co_await acting_login(caller);
    if (!guard)
        co_return std::unexpected(guard.error());
    State& state = ***guard;
    auto ended = co_await end_exit_node(state);
    publish_status(&state);
    if (ended)
        co_return ended;
    // The exit node is over whatever stayed on the host (its routes and entry
    // are gone): the answer says so, and names what was not put back.
    std::string stayed = ended.error().to_string();
    if (ended.error().kind() == DaemonError::Kind::Netfilter)
        stayed = "remove exit node rules failed: " + stayed;
    co_return std::unexpected(daemon_detail::host_not_put_back("exit node ended", {std::move(stayed)}));
}

runtime::Task<Result<void>> Daemon::end_exit_node(State& state) {
    for (auto& [id, entry] : state.networks)
        (void)co_await entry.network->set_default(std::nullopt);
    state.exit_node.reset();
    co_return co_await exit_node_host_off();
}

runtime::Task<std::optional<Daemon::EndedExitNode>> Daemon::end_standing_exit_node(Uid caller) {
    auto guard = co_await write_state(caller);
    if (!guard->has_value() || !(*guard)->exit_node)
        co_return std::nullopt;
    EndedExitNode ended{(*guard)->app, *(*guard)->exit_node};
    // A failure is logged by exit_node_host_off; the login goes on.
    (void)co_await end_exit_node(**guard);
    publish_status(&**guard);
    co_return ended;
}

runtime::Task<Result<void>> Daemon::restore_exit_node(EndedExitNode ended) {
    auto guard = co_await state_.write();
    // The login it was ended in is gone (a fixed port's forced login stops
    // it before binding), or it has moved on: the exit node is not its own
    // to bring back any more.
    if (!guard->has_value() || (*guard)->app != ended.app.lock() || (*guard)->exit_node ||
        !(*guard)->networks.contains(ended.entry.network))
        co_return Result<void>{};
    State& state = **guard;
    auto routed = co_await route_through_exit_node(state, ended.entry.network, ended.entry.id, ended.entry.gateway);
    publish_status(&state);
    if (routed)
        kLog.info("exit node restored");
    co_return routed;
}

runtime::Task<Result<void>> Daemon::exit_node_host_off() {
    auto remove = [self = shared_from_this()] {
        return self->host_gate_.put_back([&] { return self->netfilter().disable_exit_node(); });
    };
    auto rules = co_await router::off_runtime(std::move(remove));
    // A value that could not go back stays loose (and remembered, for the
    // next end of an exit node, the logout, the stop, or the start after a
    // kill): the answer says so rather than that the exit node left nothing
    // behind.
    const std::optional<std::string> loose = co_await restore_rp_filter();
    if (!rules) {
        kLog.error("remove exit node rules failed", logger::field("error", rules.error().debug()));
        if (loose)
            co_return std::unexpected(
                DaemonError::netfilter(error::SourceError(rules.error().to_string() + "; " + *loose)));
        co_return std::unexpected(DaemonError::netfilter(error::SourceError::from(rules.error())));
    }
    if (loose)
        co_return std::unexpected(DaemonError::other(error::SourceError(*loose)));
    co_return Result<void>{};
}

runtime::Task<std::optional<std::string>> Daemon::restore_rp_filter() {
    auto restore = [self = shared_from_this(), rp = rp_filter_] {
        return self->host_gate_.put_back([&] { return rp->restore(); });
    };
    auto restored = co_await router::off_runtime(std::move(restore));
    if (restored)
        co_return std::nullopt;
    kLog.error("restore rp_filter failed", logger::field("error", restored.error().to_string()));
    co_return "restore rp_filter failed: " + restored.error().to_string();
}

runtime::Task<std::vector<std::string>> Daemon::login_host_off(bool exit_node, bool forwarding_rules) {
    std::vector<std::string> stayed;
    if (exit_node) {
        if (auto off = co_await exit_node_host_off(); !off)
            stayed.push_back("end exit node failed: " + off.error().to_string());
    } else {
        // What an earlier end of an exit node could not put back.
        auto loose = co_await restore_rp_filter();
        if (loose)
            stayed.push_back(std::move(*loose));
    }
    if (forwarding_rules) {
        auto off = [self = shared_from_this()] {
            return self->host_gate_.put_back([&] { return self->netfilter().disable_forwarding(); });
        };
        auto removed = co_await router::off_runtime(std::move(off));
        if (!removed) {
            kLog.error("disable forwarding failed", logger::field("error", removed.error().debug()));
            stayed.push_back("disable forwarding failed: " + removed.error().to_string());
        }
    }
    auto restore = [self = shared_from_this(), forwarding = forwarding_] {  // a failure is logged
        return self->host_gate_.put_back([&] { return forwarding->restore(); });
    };
    if (auto restored = co_await router::off_runtime(std::move(restore)); !restored)
        stayed.push_back(restored.error().to_string());
    co_return stayed;
}

}  // namespace tarnwick
