#include "daemon_inner.hpp"

#include "tarnwick/daemon/log.hpp"
#include "logger/logger.hpp"
#include "os/route_linux.hpp"
#include "tarnwick_desktop/router/iptables.hpp"
#include "tarnwick_desktop/router/nft.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <exception>
#include <utility>
#include <unistd.h>

namespace tarnwick {

namespace router = tarnwick_desktop::router;

namespace {

// The policy rules of ours that an earlier run left (killed, or stopped while
// its rules stood): none of this daemon's networks is up yet, and the first
// bring-up puts them back. Another program's rules at our priorities stay.
// Runs the route netlink exchange to its end on the calling thread (every
// answer it waits for is bounded), as creation runs the host programs.
void remove_left_policy_rules() {
    boost::asio::io_context io;
    std::expected<void, os::route::Error> removed;
    bool failed = false;
    boost::asio::co_spawn(io, os::route::linux::remove_rules(),
                          [&removed, &failed](std::exception_ptr thrown, std::expected<void, os::route::Error> result) {
                              failed = thrown != nullptr;
                              removed = std::move(result);
                          });
    io.run();
    if (failed)
        kLog.error("remove policy rules failed", logger::field("error", "unexpected exception"));
    else if (!removed)
        kLog.error("remove policy rules failed", logger::field("error", removed.error().to_string()));
}

// The exit-node-use rules that an earlier run left (killed while it used an
// exit node): no login stands yet, so no exit node is in use, and rule 8000
// must not send another host's connections to the main table on their mark.
void remove_left_exit_node_rules(router::Netfilter& netfilter) {
    if (auto removed = netfilter.disable_exit_node(); !removed)
        kLog.error("remove exit node rules failed", logger::field("error", removed.error().debug()));
}

// Everything of ours that an earlier run left in either backend (killed while
// it offered an exit node, forwarded, or used one; or run with the other
// backend, when the host had only that one then): no login stands yet, so
// nothing of it is wanted, and the backend chosen now sets up what a login
// asks for again. A backend whose program is not on the host has nothing.
void remove_left_netfilter_rules(const router::Programs& programs) {
    router::Nft nft(programs.nft);
    router::Iptables iptables(programs.iptables);
    const std::pair<router::Netfilter*, const std::string*> backends[] = {{&nft, &programs.nft},
                                                                          {&iptables, &programs.iptables}};
    for (const auto& [backend, program] : backends) {
        if (::access(program->c_str(), X_OK) != 0)
            continue;
        if (auto removed = backend->remove_all(); !removed)
            kLog.error("remove netfilter rules failed", logger::field("error", removed.error().debug()));
    }
}

}  // namespace

Daemon::Daemon(dir::Dir dirs, std::unique_ptr<router::Netfilter> netfilter, DaemonOptions options)
    : dirs_(std::move(dirs)),
      netfilter_(std::move(netfilter)),
      options_(std::move(options)),
      host_gate_(options_.host_change_waits) {
    if (!options_.host_settings)
        options_.host_settings = std::make_shared<daemon::SysctlProgram>(options_.sysctl);
    if (options_.host_values.empty()) {
        forwarding_ = std::make_shared<daemon::IpForwarding>(options_.host_settings);
        rp_filter_ = std::make_shared<router::RpFilter>(options_.sysctl);
        return;
    }
    auto kept = std::make_shared<daemon::HostValuesFile>(options_.host_values, options_.boot_id);
    forwarding_ = std::make_shared<daemon::IpForwarding>(
        options_.host_settings,
        [kept](const std::optional<std::string>& value) { return kept->keep_ip_forward(value); });
    rp_filter_ = std::make_shared<router::RpFilter>(
        options_.sysctl, [kept](const router::RpFilter::Remembered& values) { return kept->keep_rp_filter(values); });
    // A daemon that was killed could not put back what it had changed: its
    // values go back now, before this one changes anything (otherwise this one
    // would take the changed values for the host's own).
    daemon::HostValues left = kept->left();
    const bool earlier = !options_.earlier_host_values.empty() && options_.earlier_host_values != options_.host_values;
    if (earlier) {
        // An older daemon's record fills in what the one above lacks: that one
        // is a newer daemon's, and an older daemon run after it could only
        // have recorded the values the newer one had changed.
        const daemon::HostValues older = daemon::read_host_values(options_.earlier_host_values);
        if (!left.ip_forward)
            left.ip_forward = older.ip_forward;
        left.rp_filter.insert(older.rp_filter.begin(), older.rp_filter.end());
    }
    if (!left.empty()) {
        kLog.info("restore host values left by an earlier run");
        // Adopted first, so that the file above holds them all before the
        // older record goes.
        if (left.ip_forward)
            forwarding_->adopt(*left.ip_forward);
        if (!left.rp_filter.empty())
            rp_filter_->adopt(left.rp_filter);
    }
    if (earlier && ::unlink(options_.earlier_host_values.c_str()) != 0 && errno != ENOENT)
        kLog.warn("remove host values file failed", logger::field("path", options_.earlier_host_values.string()),
                  logger::field("error", error::io_error_text(std::error_code(errno, std::system_category()))));
    if (left.ip_forward)
        (void)forwarding_->restore();  // a failure is logged
    if (!left.rp_filter.empty()) {
        if (auto restored = rp_filter_->restore(); !restored)
            kLog.error("restore rp_filter failed", logger::field("error", restored.error().to_string()));
    }
    remove_left_exit_node_rules(*netfilter_);
    remove_left_policy_rules();
}

DaemonError daemon_detail::host_change_superseded() {
    return DaemonError::other(
        error::SourceError(std::string("the host was not changed: a stop, logout or login put it back first")));
}

Result<std::shared_ptr<Daemon>> Daemon::new_(dir::Dir dirs, DaemonOptions options) {
    auto netfilter = router::new_netfilter(router::kSelectAutomatic, options.programs);
    if (!netfilter)
        return std::unexpected(DaemonError::netfilter(error::SourceError::from(netfilter.error())));
    remove_left_netfilter_rules(options.programs);
    // A backend whose initialisation fails is final: the other one is not tried.
    if (auto init = (*netfilter)->init(); !init)
        return std::unexpected(DaemonError::netfilter(error::SourceError::from(init.error())));
    return with_netfilter(std::move(dirs), std::move(*netfilter), std::move(options));
}

std::shared_ptr<Daemon> Daemon::with_netfilter(dir::Dir dirs, std::unique_ptr<router::Netfilter> netfilter,
                                               DaemonOptions options) {
    return std::shared_ptr<Daemon>(new Daemon(std::move(dirs), std::move(netfilter), std::move(options)));
}

runtime::Task<Result<tarnwick_config::Config>> Daemon::config() {
    auto guard = co_await config_.read();
    if (!guard->has_value())
        co_return std::unexpected(DaemonError::not_login());
    tarnwick_config::Config copy = **guard;
    guard.unlock();
    co_return copy;
}

void Daemon::publish_status(const State* state) {
    std::shared_ptr<const StatusSnapshot> snapshot;
    if (state != nullptr) {
        auto s = std::make_shared<StatusSnapshot>();
        s->client = state->app->core().topology().identity().id();
        for (const auto& [id, entry] : state->networks)
            s->networks.emplace_back(id, entry.network);
        s->settings = state->settings;
        if (state->exit_node)
            s->exit_node = state->exit_node->id;
        s->owner = state->owner;
        snapshot = std::move(s);
    }
    std::lock_guard lock(status_mutex_);
    status_ = std::move(snapshot);
    // A report under way for a login that no longer stands ends now.
    const std::uint64_t serial = state != nullptr ? state->serial : 0;
    if (standing_.borrow() != serial)
        standing_.send(serial);
}

std::optional<Uid> Daemon::login_owner() const {
    std::lock_guard lock(status_mutex_);
    if (!status_)
        return std::nullopt;
    return status_->owner;
}

std::optional<Uid> Daemon::saved_login_owner() const {
    auto auth = daemon::read_auth(dirs_.data_dir());
    if (auth)
        return auth->owner_uid.value_or(os::sock_diag::kRoot);
    if (const auto io = auth.error().io_error(); io && *io == std::errc::no_such_file_or_directory)
        return std::nullopt;
    // A record that cannot be read may still be root's: only root may take over.
    return os::sock_diag::kRoot;
}

std::optional<Uid> Daemon::device_owner() const {
    if (auto owner = login_owner())
        return owner;
    {
        std::lock_guard lock(auto_mutex_);
        if (replacing_for_)
            return replacing_for_;
    }
    return saved_login_owner();
}

std::optional<DaemonError> Daemon::refusal(const std::optional<State>& state, Uid caller) const {
    if (caller == os::sock_diag::kRoot)
        return std::nullopt;
    if (state) {
        if (caller == state->owner)
            return std::nullopt;
        return daemon::forbidden(std::string(daemon::kForbiddenText));
    }
    {
        // A forced login has stopped the login it replaces: the device is its
        // caller's until it stands or fails, whatever record is still on disk.
        std::lock_guard lock(auto_mutex_);
        if (replacing_for_)
            return caller == *replacing_for_ ? std::nullopt
                                             : std::optional(daemon::forbidden(std::string(daemon::kForbiddenText)));
    }
    // No login stands: the saved login keeps the device for its account.
    const auto saved = saved_login_owner();
    if (!saved || caller == *saved)
        return std::nullopt;
    return daemon::forbidden(daemon::saved_login_text(*saved));
}

runtime::Task<runtime::AsyncRwLock<std::optional<State>>::WriteGuard> Daemon::write_state(Uid caller) {
    if (caller == os::sock_diag::kRoot)
        co_return co_await state_.write_first();
    co_return co_await state_.write();
}

runtime::Task<runtime::AsyncRwLock<std::optional<State>>::ReadGuard> Daemon::read_state(Uid caller) {
    if (caller == os::sock_diag::kRoot)
        co_return co_await state_.read_first();
    co_return co_await state_.read();
}

runtime::Task<Result<runtime::AsyncRwLock<std::optional<State>>::WriteGuard>> Daemon::acting_state(Uid caller) {
    auto guard = co_await write_state(caller);
    if (auto refused = refusal(*guard, caller))
        co_return std::unexpected(std::move(*refused));
    co_return std::move(guard);
}

runtime::Task<Result<runtime::AsyncRwLock<std::optional<State>>::WriteGuard>> Daemon::acting_login(Uid caller) {
    auto guard = co_await acting_state(caller);
    if (guard && !(*guard)->has_value())
        co_return std::unexpected(DaemonError::not_login());
    co_return std::move(guard);
}

Daemon::ConnectTicket::ConnectTicket(const Daemon& daemon, NetId network) : daemon_(&daemon) {
    std::lock_guard lock(daemon.auto_mutex_);
    entry_ = daemon.connects_.insert(daemon.connects_.end(), ConnectUnderWay{network, std::nullopt});
}

Daemon::ConnectTicket::ConnectTicket(ConnectTicket&& o) noexcept
    : daemon_(std::exchange(o.daemon_, nullptr)), entry_(o.entry_) {}

Daemon::ConnectTicket::~ConnectTicket() {
    if (!daemon_)
        return;
    std::lock_guard lock(daemon_->auto_mutex_);
    daemon_->connects_.erase(entry_);
}

std::optional<Daemon::ConnectEnd> Daemon::ConnectTicket::ended() const {
    std::lock_guard lock(daemon_->auto_mutex_);
    return entry_->ended;
}

void Daemon::end_connects(std::optional<NetId> network, ConnectEnd why) {
    std::lock_guard lock(auto_mutex_);
    for (ConnectUnderWay& c : connects_)
        if (!c.ended && (!network || c.network == *network))
            c.ended = why;
    connect_ends_.send(connect_ends_.borrow() + 1);
}

runtime::Task<void> Daemon::until_connect_ended(const ConnectTicket& ticket) {
    // Subscribed before the first look: an end between the two still wakes it.
    runtime::WatchReceiver<std::uint64_t> ends = connect_ends_.subscribe();
    for (;;) {
        if (ticket.ended())
            co_return;
        if (!co_await ends.changed())
            co_return;  // the Daemon is going
    }
}

DaemonError Daemon::connect_ended(ConnectEnd why) {
    return DaemonError::other(error::SourceError(why == ConnectEnd::NewLogin ? "connect ended by a new login"
                                                                             : "connect ended by a disconnect"));
}

}  // namespace tarnwick
