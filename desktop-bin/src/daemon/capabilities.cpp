// What this device offers the other members: the exit-node offer, the
// super-layer mode and the advertised routes. Each change is reported to the
// control server first, through the login's own client and with no lock of
// the login state held (a slow server holds up nobody else), and saved and
// applied to the host only once the server confirmed it: a change cut
// half-way (the program's stop) or refused leaves settings and host at the
// last confirmed values. Changes are reported one at a time, each from the
// values the one before left.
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

// A change whose login was replaced while the server was asked.
constexpr std::string_view kLoginChanged = "the login changed while the change was reported";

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
runtime::Task<Result<void>> Daemon::change_capabilities(Uid caller, CapabilitiesFrom wanted, bool host) {
    // One change in flight: root's goes before the waiting ones of others.
    runtime::AsyncMutex::Guard one_at_a_time;
    if (caller == os::sock_diag::kRoot)
        one_at_a_time = co_await reports_.lock_first();
    else
        one_at_a_time = co_await reports_.lock();

    ClientCapabilities capabilities;
    ClientCapabilities confirmed;  // what the server has, as far as we know
    std::optional<tarnwick_config::Config> client;
    std::uint64_t serial = 0;
    {
        auto guard = co_await acting_login(caller);
        if (!guard)
            co_return std::unexpected(guard.error());
        const State& state = ***guard;
        confirmed = ClientCapabilities{state.settings.exit_node, state.settings.super_layer, state.settings.adv_routes};
        capabilities = wanted(state.settings);
        client = state.config;
        serial = state.serial;
    }

    // Made apart from the co_await: GCC 12 destroys temporaries of an
    // awaited call's arguments twice.
    auto report_task = report(*client, capabilities);
    auto reported = co_await std::move(report_task);
    if (!reported)
        co_return reported;  // nothing has changed here

    Result<void> outcome;
    {
        auto guard = co_await acting_login(caller);
        if (!guard)
            co_return std::unexpected(guard.error());
        State& state = ***guard;
        // The server took it for a login that no longer stands; this one
        // starts from its own values.
        if (state.serial != serial)
            co_return std::unexpected(DaemonError::other(error::SourceError(std::string(kLoginChanged))));
        const daemon::Settings before = state.settings;
        state.settings.exit_node = capabilities.exit_node;
        state.settings.super_layer = capabilities.super_layer;
        state.settings.adv_routes = capabilities.routes;
        outcome = state.settings.save(dirs_);
        if (outcome && host) {
            auto apply = [self = shared_from_this(), capabilities] {
                return self->setup_nat(capabilities.exit_node, capabilities.super_layer);
            };
            outcome = co_await router::off_runtime(std::move(apply));
        }
        if (!outcome) {
            // Back to the values the server had before.
            state.settings = before;
            if (auto saved = state.settings.save(dirs_); !saved)
                kLog.error("restore settings failed", logger::field("error", saved.error().debug()));
            if (host) {
                auto reapply = [self = shared_from_this(), before] {
                    return self->setup_nat(before.exit_node, before.super_layer);
                };
                // The reply carries the first failure; one here would go unseen.
                auto reapplied = co_await router::off_runtime(std::move(reapply));
                if (!reapplied)
                    kLog.error("restore nat failed", logger::field("error", reapplied.error().debug()));
            }
        }
        publish_status(&state);
    }
    if (!outcome) {
        // The server took the new values: it gets the old ones back, with no
        // lock of the login state held.
        auto restore_task = report(*client, std::move(confirmed));
        auto restored = co_await std::move(restore_task);
        if (!restored)
            kLog.error("restore capabilities failed", logger::field("error", restored.error().debug()));
    }
    co_return outcome;
}
#pragma GCC diagnostic pop

runtime::Task<Result<void>> Daemon::set_capabilities(std::optional<bool> exit_node,
                                                     std::optional<SuperLayerMode> super_layer, Uid caller) {
    const logger::Span span(kLog, "set_capabilities");
    auto wanted = [exit_node, super_layer](const daemon::Settings& settings) {
        return ClientCapabilities{exit_node.value_or(settings.exit_node), super_layer.value_or(settings.super_layer),
                                  settings.adv_routes};
    };
    auto changed = change_capabilities(caller, std::move(wanted), true);
    co_return co_await std::move(changed);
}

runtime::Task<Result<void>> Daemon::set_super_layer_routes(std::vector<std::string> routes, Uid caller) {
    const logger::Span span(kLog, "set_super_layer_routes");
    // Every route is checked before anything else; the valid ones are kept as
    // the client sent them.
    for (const std::string& route : routes) {
        auto parsed = util::parse_cidr(route);
        if (!parsed)
            co_return std::unexpected(DaemonError::other(error::SourceError(parsed.error())));
    }
    auto wanted = [routes = std::move(routes)](const daemon::Settings& settings) {
        return ClientCapabilities{settings.exit_node, settings.super_layer, routes};
    };
    auto changed = change_capabilities(caller, std::move(wanted), false);
    co_return co_await std::move(changed);
}

}  // namespace tarnwick
