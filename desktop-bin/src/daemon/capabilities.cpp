// What this device offers the other members: the exit-node offer, the
// super-layer mode and the advertised routes. Each change is applied here
// first (settings and host) and then reported to the control server through
// the login's own client; a refusal puts the old values back, so that server,
// settings file and host never disagree.
#include "ops_inner.hpp"

#include "tarnwick/daemon/host_settings.hpp"
#include "tarnwick/util/cidr.hpp"

namespace tarnwick {

namespace router = tarnwick_desktop::router;
using daemon::SuperLayerMode;
using tarnwick_core::config::client::ClientCapabilities;

namespace {

// One UpdateCapabilities request through the State's own client.
runtime::Task<Result<void>> report(tarnwick_config::Config client, ClientCapabilities capabilities) {
    auto provider = co_await client.client();
    auto sent = co_await provider->update_capabilities(std::move(capabilities));
    if (!sent)
        co_return std::unexpected(DaemonError::core_config(error::SourceError::from(sent.error())));
    co_return Result<void>{};
}

}  // namespace

Result<void> Daemon::setup_nat(bool exit_node, SuperLayerMode mode) {
    router::Netfilter& nf = *netfilter_;
    std::expected<void, router::NetfilterError> rules;
    if (exit_node || mode == SuperLayerMode::Nat)
        rules = nf.enable_forwarding();
    else if (mode == SuperLayerMode::Router)
        rules = nf.enable_routing();
    else
        rules = nf.disable_forwarding();
    if (!rules)
        return std::unexpected(DaemonError::netfilter(error::SourceError::from(rules.error())));
    if (exit_node || mode != SuperLayerMode::Off)
        return enable_ip_forwarding();
    // Nothing forwards any more: IPv4 forwarding goes back to what it was
    // before we turned it on.
    forwarding_->restore();
    return {};
}

Result<void> Daemon::enable_ip_forwarding() {
    return forwarding_->enable();
}

// GCC 12 reports -Wmismatched-new-delete for this coroutine's frame (Asio's
// awaitable frames pair their own operator new and delete). A false positive
// of the compiler's inlining, silenced for this one function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<Result<void>> Daemon::set_capabilities(std::optional<bool> exit_node,
                                                     std::optional<SuperLayerMode> super_layer, Uid caller) {
    const logger::Span span(kLog, "set_capabilities");
    auto guard = co_await acting_state(caller);
    if (!guard)
        co_return std::unexpected(guard.error());
    if (!(*guard)->has_value())
        co_return std::unexpected(DaemonError::not_login());
    State& state = ***guard;
    const daemon::Settings before = state.settings;
    const ClientCapabilities capabilities{exit_node.value_or(before.exit_node),
                                          super_layer.value_or(before.super_layer), before.adv_routes};

    state.settings.exit_node = capabilities.exit_node;
    state.settings.super_layer = capabilities.super_layer;
    if (auto saved = state.settings.save(dirs_); !saved) {
        state.settings = before;  // the file was replaced whole or not at all
        co_return std::unexpected(saved.error());
    }
    auto apply = [self = shared_from_this(), capabilities] {
        return self->setup_nat(capabilities.exit_node, capabilities.super_layer);
    };
    auto applied = co_await router::off_runtime(std::move(apply));
    Result<void> outcome = applied;
    if (applied)
        outcome = co_await report(state.config, capabilities);
    if (!outcome) {
        // Back to the values the server still has.
        state.settings = before;
        if (auto saved = state.settings.save(dirs_); !saved)
            kLog.error("restore settings failed", logger::field("error", saved.error().debug()));
        auto reapply = [self = shared_from_this(), before] { return self->setup_nat(before.exit_node, before.super_layer); };
        // The reply carries the first failure; one here would go unseen.
        auto reapplied = co_await router::off_runtime(std::move(reapply));
        if (!reapplied)
            kLog.error("restore nat failed", logger::field("error", reapplied.error().debug()));
    }
    publish_status(&state);
    co_return outcome;
}
#pragma GCC diagnostic pop

runtime::Task<Result<void>> Daemon::set_super_layer_routes(std::vector<std::string> routes, Uid caller) {
    const logger::Span span(kLog, "set_super_layer_routes");
    // Every route is checked before anything else; the valid ones are kept as
    // the client sent them.
    for (const std::string& route : routes) {
        auto parsed = util::parse_cidr(route);
        if (!parsed)
            co_return std::unexpected(DaemonError::other(error::SourceError(parsed.error())));
    }

    auto guard = co_await acting_state(caller);
    if (!guard)
        co_return std::unexpected(guard.error());
    if (!(*guard)->has_value())
        co_return std::unexpected(DaemonError::not_login());
    State& state = ***guard;
    const std::vector<std::string> before = state.settings.adv_routes;
    state.settings.adv_routes = routes;
    if (auto saved = state.settings.save(dirs_); !saved) {
        state.settings.adv_routes = before;
        co_return std::unexpected(saved.error());
    }
    // Named first: a temporary argument of an awaited call is destroyed twice by GCC 12.
    ClientCapabilities capabilities{state.settings.exit_node, state.settings.super_layer, std::move(routes)};
    auto reported = co_await report(state.config, std::move(capabilities));
    if (!reported) {
        state.settings.adv_routes = before;
        if (auto saved = state.settings.save(dirs_); !saved)
            kLog.error("restore settings failed", logger::field("error", saved.error().debug()));
    }
    publish_status(&state);
    co_return reported;
}

}  // namespace tarnwick
