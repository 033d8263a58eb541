// What this device offers the other members: the exit-node offer, the
// super-layer mode and the advertised routes. Each change is reported to the
// control server first, through the login's own client and with no lock of
// the login state held (a slow server holds up nobody else), and saved and
// applied to the host only once the server confirmed it: a change cut
// half-way (the program's stop) or refused leaves settings and host at the
// last confirmed values. Changes are reported one at a time, each from the
// values the one before left; a report ends as soon as the login it was made
// for ends or is replaced.
//
// A report that went out and was not confirmed may still have reached the
// server: the device it was made for is written to the file
// "capabilities.unconfirmed" in the data directory before it goes, and
// leaves it once the server confirmed the values the device keeps. While
// such a device's login stands its saved values are reported again at once;
// otherwise (the process stopped or killed, the login ended) its next login
// reports them (report_unconfirmed). So does a login that stands with
// values its server may hold otherwise for the device: the settings a logout
// deleted while they offered something (settings_go), or kept settings that
// a login through the API (possibly a new device, or a registration) takes.
#include "ops_inner.hpp"

#include "crash_report/crash_report.hpp"
#include "runtime/select.hpp"
#include "tarnwick/daemon/host_settings.hpp"
#include "tarnwick/util/cidr.hpp"
#include "tarnwick/util/file.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <unistd.h>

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

// Returns once the login `serial` no longer stands.
runtime::Task<void> login_ends(runtime::WatchReceiver<std::uint64_t> standing, std::uint64_t serial) {
    for (;;) {
        if (standing.borrow() != serial)
            co_return;
        const bool sent = co_await standing.changed();
        if (!sent)
            co_return;  // the Daemon is going
    }
}

// A change whose login was replaced while the server was asked.
constexpr std::string_view kLoginChanged = "the login changed while the change was reported";

// The devices with a report that may have reached the server unconfirmed,
// one id (10 hex digits) per line; lines that are no id are skipped.
std::vector<DeviceID> unconfirmed_devices(const std::filesystem::path& data_dir) {
    std::vector<DeviceID> out;
    auto text = util::read_file(data_dir / daemon::kUnconfirmedFile);
    if (!text)
        return out;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (auto id = DeviceID::parse(line); id && std::find(out.begin(), out.end(), *id) == out.end())
            out.push_back(*id);
    }
    return out;
}

std::expected<void, std::error_code> write_unconfirmed(const std::filesystem::path& data_dir,
                                                       const std::vector<DeviceID>& devices) {
    const std::filesystem::path path = data_dir / daemon::kUnconfirmedFile;
    if (devices.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(std::error_code(errno, std::system_category()));
        return {};
    }
    std::string text;
    for (const DeviceID& id : devices)
        text += id.to_string() + "\n";
    return util::replace_file(path, text, 0600);
}

// `device` joins the file (already there: nothing is written).
std::expected<void, std::error_code> add_unconfirmed(const std::filesystem::path& data_dir, DeviceID device) {
    auto devices = unconfirmed_devices(data_dir);
    if (std::find(devices.begin(), devices.end(), device) != devices.end())
        return {};
    devices.push_back(device);
    return write_unconfirmed(data_dir, devices);
}

// `device` joins the file, or SaveSettings with why it could not: what is
// reported or withdrawn next counts on it.
Result<void> mark_or_fail(const std::filesystem::path& data_dir, DeviceID device) {
    if (auto written = add_unconfirmed(data_dir, device); !written)
        return std::unexpected(DaemonError::save_settings(written.error()));
    return {};
}

// `device` leaves the file: the server confirmed the values it keeps.
void confirmed(const std::filesystem::path& data_dir, DeviceID device) {
    auto devices = unconfirmed_devices(data_dir);
    if (std::erase(devices, device) == 0)
        return;
    if (auto written = write_unconfirmed(data_dir, devices); !written)
        kLog.warn("clear unconfirmed report failed", logger::field("error", error::io_error_text(written.error())));
}

}  // namespace

DeviceID daemon_detail::device_of(const State& state) {
    return state.app->core().topology().identity().id();
}

runtime::Task<std::optional<Result<void>>> Daemon::report_while_standing(tarnwick_config::Config client,
                                                                         ClientCapabilities capabilities,
                                                                         std::uint64_t serial) {
    runtime::WatchReceiver<std::uint64_t> standing = standing_.subscribe();
    if (standing.borrow() != serial)
        co_return std::nullopt;
    using namespace runtime::operators;
    // The call is cancelled when the login goes first.
    auto race = report(std::move(client), std::move(capabilities)) || login_ends(standing, serial);
    auto won = co_await std::move(race);
    if (won.index() == 1)
        co_return std::nullopt;
    co_return std::get<0>(std::move(won));
}

void Daemon::report_unconfirmed(const runtime::Executor& ex, bool kept) {
    (void)crash_report::spawn_with_hub(ex, report_unconfirmed_task(shared_from_this(), kept), "report capabilities");
}

bool Daemon::mark_unconfirmed(DeviceID device) {
    if (auto written = add_unconfirmed(dirs_.data_dir(), device); !written) {
        kLog.warn("mark unconfirmed report failed", logger::field("error", error::io_error_text(written.error())));
        return false;
    }
    return true;
}

bool daemon_detail::offers(const daemon::Settings& settings) {
    return settings.exit_node || settings.super_layer != SuperLayerMode::Off || !settings.adv_routes.empty();
}

Result<void> Daemon::settings_go(const State& state) {
    if (!daemon_detail::offers(state.settings))
        return {};
    return mark_or_fail(dirs_.data_dir(), daemon_detail::device_of(state));
}

Result<void> Daemon::saved_settings_go() {
    if (!daemon_detail::offers(daemon::Settings::load(dirs_)))
        return {};
    const std::optional<DeviceID> device = saved_device();
    if (!device)
        return {};  // no device to name: none of ours told the server anything
    return mark_or_fail(dirs_.data_dir(), *device);
}

runtime::Task<void> Daemon::report_unconfirmed_task(std::shared_ptr<Daemon> self, bool kept) {
    // The daemon's own work: ahead of the changes other accounts queued.
    auto one_at_a_time = co_await self->reports_.lock_first();
    ClientCapabilities values;
    std::optional<tarnwick_config::Config> client;
    std::uint64_t serial = 0;
    DeviceID device;
    {
        auto guard = co_await self->read_state(os::sock_diag::kRoot);
        if (!guard->has_value())
            co_return;  // the device's next login reports them
        const State& state = **guard;
        device = daemon_detail::device_of(state);
        const auto devices = unconfirmed_devices(self->dirs_.data_dir());
        if (!kept && std::find(devices.begin(), devices.end(), device) == devices.end())
            co_return;
        values = ClientCapabilities{state.settings.exit_node, state.settings.super_layer, state.settings.adv_routes};
        client = state.config;
        serial = state.serial;
    }
    auto report_task = self->report_while_standing(*client, values, serial);
    auto reported = co_await std::move(report_task);
    if (!reported)
        co_return;  // the next login of the device reports them
    if (!*reported) {
        kLog.warn("report capabilities failed", logger::field("error", reported->error().debug()));
        co_return;
    }
    confirmed(self->dirs_.data_dir(), device);
}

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
    // before we turned it on (a failure fails the change, which puts the
    // rules back).
    return forwarding_->restore();
}

Result<void> Daemon::gated_setup_nat(daemon::HostGate::Ticket ticket, bool exit_node, SuperLayerMode mode) {
    auto done = host_gate_.change(ticket, [&] { return setup_nat(exit_node, mode); });
    if (!done)
        return std::unexpected(daemon_detail::host_change_superseded());
    return std::move(*done);
}

Result<void> Daemon::login_nat(bool exit_node, SuperLayerMode mode) {
    if (exit_node || mode != SuperLayerMode::Off)
        return setup_nat(exit_node, mode);
    auto rules = netfilter_->disable_forwarding();
    if (!rules)
        return std::unexpected(DaemonError::netfilter(error::SourceError::from(rules.error())));
    // Forwarding an earlier login left on is not this login's: a value that
    // cannot be put back yet (logged) is tried again at the next end of a
    // login, and refuses no login that forwards nothing.
    (void)forwarding_->restore();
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
    ClientCapabilities before_change;  // what the server has, as far as we know
    std::optional<tarnwick_config::Config> client;
    std::uint64_t serial = 0;
    DeviceID device;
    {
        auto guard = co_await acting_login(caller);
        if (!guard)
            co_return std::unexpected(guard.error());
        const State& state = ***guard;
        before_change =
            ClientCapabilities{state.settings.exit_node, state.settings.super_layer, state.settings.adv_routes};
        capabilities = wanted(state.settings);
        client = state.config;
        serial = state.serial;
        device = daemon_detail::device_of(state);
    }

    // Written before the report goes: a cut from here on (the process
    // stopped or killed) is known at the device's next login. Nothing is
    // sent when it cannot be written.
    if (auto marked = mark_or_fail(dirs_.data_dir(), device); !marked)
        co_return marked;

    // Made apart from the co_await: GCC 12 destroys temporaries of an
    // awaited call's arguments twice.
    auto report_task = report_while_standing(*client, capabilities, serial);
    auto reported = co_await std::move(report_task);
    if (reported && !*reported) {
        // Refused, or past its deadline: the server may have taken it all
        // the same, so the values kept here go to it again, behind this.
        const runtime::Executor ex = co_await boost::asio::this_coro::executor;
        report_unconfirmed(ex);
        co_return std::move(*reported);  // nothing has changed here
    }

    Result<void> outcome;
    {
        auto guard = co_await acting_login(caller);
        if (!guard)
            co_return std::unexpected(guard.error());
        State& state = ***guard;
        // The server was asked for a login that no longer stands (or the
        // report ended with it); this one starts from its own values, which
        // its server gets again when the device is the same (the new
        // login's report_unconfirmed).
        if (state.serial != serial || !reported)
            co_return std::unexpected(DaemonError::other(error::SourceError(std::string(kLoginChanged))));
        const daemon::Settings before = state.settings;
        state.settings.exit_node = capabilities.exit_node;
        state.settings.super_layer = capabilities.super_layer;
        state.settings.adv_routes = capabilities.routes;
        outcome = state.settings.save(dirs_);
        // Decided under the lock: a stop, logout or login that comes after
        // finds it done, or it does nothing.
        const daemon::HostGate::Ticket ticket = host_gate_.ticket();
        if (outcome && host) {
            auto apply = [self = shared_from_this(), capabilities, ticket] {
                return self->gated_setup_nat(ticket, capabilities.exit_node, capabilities.super_layer);
            };
            outcome = co_await router::off_runtime(std::move(apply));
        }
        if (!outcome) {
            // Back to the values the server had before.
            state.settings = before;
            if (auto saved = state.settings.save(dirs_); !saved)
                kLog.error("restore settings failed", logger::field("error", saved.error().debug()));
            if (host) {
                auto reapply = [self = shared_from_this(), before, ticket] {
                    return self->gated_setup_nat(ticket, before.exit_node, before.super_layer);
                };
                // The reply carries the first failure; one here would go unseen.
                auto reapplied = co_await router::off_runtime(std::move(reapply));
                if (!reapplied)
                    kLog.error("restore nat failed", logger::field("error", reapplied.error().debug()));
            }
        }
        publish_status(&state);
    }
    if (outcome) {
        confirmed(dirs_.data_dir(), device);
        co_return outcome;
    }
    // The server took the new values: it gets the old ones back, with no
    // lock of the login state held.
    auto restore_task = report_while_standing(*client, std::move(before_change), serial);
    auto restored = co_await std::move(restore_task);
    if (restored && *restored) {
        confirmed(dirs_.data_dir(), device);
    } else if (restored) {
        kLog.error("restore capabilities failed", logger::field("error", restored->error().debug()));
        // The server may still hold the new values: the kept ones go to it
        // again, behind this, as after a report that answered failure.
        const runtime::Executor ex = co_await boost::asio::this_coro::executor;
        report_unconfirmed(ex);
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
