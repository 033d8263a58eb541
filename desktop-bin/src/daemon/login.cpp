// Login: the user's identity, the control-plane client, the App, the login
// record and the swap of the State.
#include "daemon_inner.hpp"

#include "tarnwick/daemon/log.hpp"
#include "dir/dir.hpp"
#include "logger/logger.hpp"
#include "logger/pipeline.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "tarnwick/config/connector.hpp"
#include "tarnwick/notify.hpp"
#include "tarnwick/util/file.hpp"
#include "tarnwick_config/session.hpp"
#include "tarnwick_core/transport.hpp"
#include "tarnwick_desktop/router/netfilter.hpp"
#include "tarnwick_identity/utils.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <filesystem>
#include <fmt/format.h>

namespace tarnwick {

namespace {

constexpr std::string_view kIdentityFile = "identity.secret";
// Under the data directory: one folder per local account other than root,
// named by its uid, holding that account's per-user directories.
constexpr std::string_view kAccountsDir = "accounts";

// The per-user name and the credential of a token; a session token that
// cannot be decoded is DaemonError::Config.
struct UserAndCredential {
    std::string user;
    tarnwick_config::Credential credential;
};

Result<UserAndCredential> user_and_credential(const daemon::Token& token) {
    using tarnwick_config::Credential;
    if (const auto* device = std::get_if<daemon::Token::Device>(&token.value))
        return UserAndCredential{std::to_string(device->user_id), Credential::DeviceToken(device->device_token)};
    if (const auto* key = std::get_if<daemon::Token::ConfigKey>(&token.value))
        return UserAndCredential{std::to_string(key->user_id), Credential::ConfigKey(key->config_key)};
    const auto& user = std::get<daemon::Token::User>(token.value);
    auto session = tarnwick_config::auth::session::SessionAuth::create(user.session_token);
    if (!session)
        return std::unexpected(DaemonError::config(error::SourceError::from(session.error())));
    return UserAndCredential{session->generate_storage_path(), Credential::UserToken(user.session_token)};
}

// True when the overlay socket's port is fixed, so a new App cannot bind it
// while the old one still holds it.
std::uint16_t fixed_port(const tarnwick_desktop::app::Options& options) {
    return options.port ? *options.port : tarnwick_core::port_from_env();
}

// True when a UDP socket can be bound to `port` on the any-address now.
bool udp_port_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;  // let the App's own bind report the problem
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

// Makes the identity directory `dir` below `data` (new levels 0700 whatever
// the umask) and refuses it, and the identity file in it, when another
// account could have put or changed what the daemon would sign with. Once the
// directory and those above it are private, nobody else can change the file
// between this check and the load.
std::expected<void, std::string> private_identity_dir(const std::filesystem::path& data,
                                                      const std::filesystem::path& dir) {
    if (auto made = util::create_private_dirs(data, dir); !made)
        return std::unexpected(fmt::format("{}: {}", dir.string(), error::io_error_text(made.error())));
    if (auto safe = dir::check_private(dir, ::geteuid()); !safe)
        return std::unexpected(safe.error().to_string());
    const std::filesystem::path file = dir / kIdentityFile;
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};  // nothing there yet, or what the load refuses itself
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return std::unexpected(fmt::format("unsafe identity file {}: owned by uid {}", file.string(), st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(
            fmt::format("unsafe identity file {}: writable by others (mode {:o})", file.string(), st.st_mode & 07777));
    return {};
}

// The failure of a login whose App could not bind the overlay's fixed port
// `port`: it names the local account whose socket holds the port, so that the
// user learns why the login (or the automatic one, tried again meanwhile)
// does not come up. Its debug form starts with "PortHeld" (port_held).
// When the daemon's own earlier socket is still open (`own_open`: it outlived
// the bounded wait for it), that is what holds the port, whatever account the
// kernel names: the daemon's own account is not another program.
DaemonError port_held(std::uint16_t port, const tarnwick_desktop::error::Error& cause,
                      os::sock_diag::Lookup& accounts, bool own_open) {
    const auto holder = own_open ? std::nullopt : os::sock_diag::udp_port_holder(accounts, port);
    std::string message =
        own_open ? fmt::format("cannot bind the overlay port {}: the daemon's own earlier socket on it was not "
                               "released in time",
                               port)
        : holder ? fmt::format("cannot bind the overlay port {}: it is held by local account {}", port, *holder)
                 : fmt::format("cannot bind the overlay port {}: it is in use, and the kernel's socket diagnostics "
                               "name no local account holding it",
                               port);
    std::string debug = fmt::format("PortHeld({:?})", message);
    return DaemonError::tarnwick_desktop(
        error::SourceError(std::move(message), std::move(debug), error::SourceError::from(cause)));
}

// Removes the settings file of another account's login (one that is not
// there is no failure); a failure is logged, since the login stands already.
void drop_settings_file(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / daemon::kSettingsFile;
    std::error_code ec;
    if (std::filesystem::remove(path, ec))
        kLog.info("settings of another account's login removed");
    else if (ec)
        kLog.error("remove settings failed", logger::field("path", path.string()),
                   logger::field("error", error::io_error_text(ec)));
}

// A login that finds `standing` in place at its swap replaces it only when
// forced by root or that login's owner: the check made when it began may have
// found none (root's login does not wait behind other logins).
bool replaces(const State& standing, bool force, Uid owner) {
    return force && (owner == os::sock_diag::kRoot || owner == standing.owner);
}

}  // namespace

bool daemon_detail::is_port_held(const DaemonError& e) {
    const auto source = e.source();
    return e.kind() == DaemonError::Kind::TarnwickDesktop && source && source->debug().starts_with("PortHeld(");
}

// The local account whose login wrote `settings`: the one the file names.
// A file written before owners were recorded is the login record's account's
// (the same login wrote both; a record without owner is root's), and root's
// when there is no record: daemons write the record first and remove it only
// with the settings, so only root can have left such a file in its private
// data directory. When a record is there but cannot be read, nobody can tell:
// none, and no login takes them over.
std::optional<Uid> daemon_detail::settings_owner(const daemon::Settings& settings,
                                                 const std::filesystem::path& data_dir) {
    if (settings.owner_uid)
        return *settings.owner_uid;
    auto auth = daemon::read_auth(data_dir);
    if (auth)
        return auth->owner_uid.value_or(os::sock_diag::kRoot);
    if (const auto io = auth.error().io_error(); io && *io == std::errc::no_such_file_or_directory)
        return os::sock_diag::kRoot;
    return std::nullopt;
}

runtime::Task<Result<void>> Daemon::login(daemon::Token token, std::optional<std::string> url, bool force,
                                          Uid caller, std::optional<std::uint64_t> logouts_seen) {
    auto task = login_as(std::move(token), std::move(url), force, caller, std::nullopt, logouts_seen);
    co_return co_await std::move(task);
}

runtime::Task<Result<void>> Daemon::login_as(daemon::Token token, std::optional<std::string> url, bool force,
                                             Uid caller, AutoTicket automatic,
                                             std::optional<std::uint64_t> logouts_seen) {
    // Held to the end: every event of the login, the registration's included,
    // happens inside it.
    const logger::Span span(kLog, "login");
    // Taken before the wait for its turn (or given, from when the user
    // asked): a logout that acts from then on ends this login.
    LoginTicket ticket = login_ticket(automatic, caller);
    if (logouts_seen)
        ticket.logouts = *logouts_seen;
    // A logout that acted while it waited for its turn ended it: it does not run.
    if (auto why = ended(ticket))
        co_return std::unexpected(std::move(*why));
    // Logins run one at a time, except root's own: it ends another account's
    // login under way (and the automatic ones) instead of waiting behind that
    // login's server, and a login that comes to stand first is judged at its
    // swap (replaces).
    runtime::AsyncMutex::Guard one_at_a_time;
    if (caller != os::sock_diag::kRoot || automatic) {
        auto turn = co_await logins_.lock();
        one_at_a_time = std::move(turn);
        if (auto why = ended(ticket))
            co_return std::unexpected(std::move(*why));
    }
    auto names = user_and_credential(token);
    if (!names)
        co_return std::unexpected(names.error());
    // A login that will be refused creates nothing: the standing login is
    // looked at before a user's directory is made (a refused login of a user
    // who has an identity still goes on to log its client id and be refused).
    auto refused = co_await refuse_over_login(force, caller);
    std::shared_ptr<const tarnwick_identity::Identity> identity;
    {
        std::error_code ec;
        if (!refused && !std::filesystem::exists(
                            std::filesystem::symlink_status(identity_dir(names->user, caller) / kIdentityFile, ec)))
            co_return std::unexpected(refused.error());
        auto loaded = get_identity(names->user, caller);
        if (!loaded)
            co_return std::unexpected(loaded.error());
        identity = std::move(*loaded);
        logger::set_client_id(identity->id());
    }
    auto task = login_with_identity_as(std::move(identity), std::move(token), std::move(url), force, caller, ticket);
    co_return co_await std::move(task);
}

runtime::Task<Result<void>> Daemon::refuse_over_login(bool force, Uid caller) {
    auto guard = co_await read_state(caller);
    if (!guard->has_value()) {
        // A saved login keeps the device for its account until it logs out;
        // a forced login that stopped the standing one holds it for its caller.
        const auto holder = device_owner();
        if (holder && caller != os::sock_diag::kRoot && caller != *holder)
            co_return std::unexpected(DaemonError::already_login());
        co_return Result<void>{};
    }
    // A forced login replaces the standing one only for root or its owner.
    if (!force || (caller != os::sock_diag::kRoot && caller != (*guard)->owner))
        co_return std::unexpected(DaemonError::already_login());
    co_return Result<void>{};
}

std::filesystem::path Daemon::identity_dir(const std::string& name, Uid account) const {
    if (account == os::sock_diag::kRoot)
        return dirs_.data_dir() / name;
    return dirs_.data_dir() / kAccountsDir / std::to_string(account) / name;
}

Result<std::shared_ptr<const tarnwick_identity::Identity>> Daemon::get_identity(const std::string& name,
                                                                                Uid account) const {
    const std::filesystem::path dir = identity_dir(name, account);
    if (auto safe = private_identity_dir(dirs_.data_dir(), dir); !safe)
        return std::unexpected(DaemonError::identity(error::SourceError(safe.error())));
    const std::filesystem::path path = dir / kIdentityFile;
    kLog.debugf("try load identity from {}", path.string());
    auto identity = tarnwick_identity::utils::load(tarnwick_identity::LoadConfig{}.with_fallback(path));
    if (!identity)
        return std::unexpected(DaemonError::identity(error::SourceError::from(identity.error())));
    return std::move(*identity).share();
}

std::optional<DeviceID> Daemon::saved_device() const {
    auto auth = daemon::read_auth(dirs_.data_dir());
    if (!auth)
        return std::nullopt;
    const auto text = util::read_file(identity_dir(auth->user_id, auth->owner_uid.value_or(os::sock_diag::kRoot)) /
                                      kIdentityFile);
    if (!text)
        return std::nullopt;
    auto identity = tarnwick_identity::utils::from_identity_json(*text);
    if (!identity)
        return std::nullopt;
    return identity->id();
}

// GCC 12 reports -Wmismatched-new-delete for this coroutine's frame (Asio's
// awaitable frames pair their own operator new and delete). A false positive
// of the compiler's inlining, silenced for the login's two coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<Result<void>> Daemon::login_with_identity(std::shared_ptr<const tarnwick_identity::Identity> identity,
                                                        daemon::Token token, std::optional<std::string> url,
                                                        bool force, Uid owner) {
    auto task = login_with_identity_as(std::move(identity), std::move(token), std::move(url), force, owner,
                                       login_ticket(std::nullopt, owner));
    co_return co_await std::move(task);
}

runtime::Task<Result<void>> Daemon::login_with_identity_as(std::shared_ptr<const tarnwick_identity::Identity> identity,
                                                           daemon::Token token, std::optional<std::string> url,
                                                           bool force, Uid owner, LoginTicket ticket) {
    const DeviceID id = identity->id();
    kLog.infof("client id: {}", id.to_string());
    {
        auto refused = co_await refuse_over_login(force, owner);
        if (!refused)
            co_return std::unexpected(refused.error());
    }
    ticket.force = force;
    // The user's own login takes over from the automatic ones: none of them
    // is tried again, and one under way does not stand. Root's also ends
    // every other account's login under way.
    if (!ticket.automatic) {
        end_auto_start();
        if (owner == os::sock_diag::kRoot)
            root_login_begins();
    }
    // The standing login's exit node ends before the new login contacts
    // anyone: its default route would carry the new control connection
    // through a device that goes with the old login.
    std::optional<EndedExitNode> ended_exit;
    if (force)
        ended_exit = co_await end_standing_exit_node(owner);

    bool replaced = false;
    auto steps = login_steps(std::move(identity), std::move(token), std::move(url), owner, ticket, replaced);
    auto result = co_await std::move(steps);
    // A login that a logout (or root's login) ended brings nothing back: the
    // user logged out, or root's login takes the device.
    if (!result && replaced && !ended(ticket, false)) {
        // The standing login was stopped to free the fixed port and the new
        // one did not come to stand: the old one comes back from its record
        // (still on disk: the new login writes its own only once it has its
        // socket), as it would after a restart, tried again while its port is
        // held, with its saved networks and the exit node it used.
        kLog.warn("forced login failed, the login it replaced is started again from its record",
                  logger::field("error", result.error().debug()));
        AutoStart plan;
        if (ended_exit)
            plan.exit_node = std::pair{ended_exit->entry.network, ended_exit->entry.id};
        const runtime::Executor ex = co_await boost::asio::this_coro::executor;
        begin_auto_start(ex, std::move(plan));
        co_return result;
    }
    if (result || !ended_exit)
        co_return result;
    // The new login failed: the standing one, when it still runs, gets its
    // exit node back, so that its traffic does not leave through the uplink
    // unnoticed; when that fails, the error says so.
    auto restored = co_await restore_exit_node(*ended_exit);
    if (restored)
        co_return result;
    kLog.error("restore exit node failed", logger::field("error", restored.error().debug()));
    co_return std::unexpected(DaemonError::other(error::SourceError(
        fmt::format("{}; the exit node {} in use was ended and could not be set up again: {}",
                    result.error().to_string(), ended_exit->entry.id.to_string(), restored.error().to_string()),
        result.error().source())));
}

runtime::Task<Result<void>> Daemon::login_steps(std::shared_ptr<const tarnwick_identity::Identity> identity,
                                                daemon::Token token, std::optional<std::string> url, Uid owner,
                                                LoginTicket ticket, bool& replaced) {
    const DeviceID id = identity->id();
    auto names = user_and_credential(token);
    if (!names)
        co_return std::unexpected(names.error());
    logger::set_user(names->user);

    // Ended while it registered: the call under way ends there, and nothing
    // more is asked or made.
    auto connecting = connect_unless_ended(names->credential, identity, url, ticket);
    auto client = co_await std::move(connecting);
    if (!client)
        co_return std::unexpected(std::move(client.error()));

    kLog.info("init Tarnwick service");

    // Set while this login has stopped the one it replaces and does not stand
    // yet: the device is its caller's meanwhile (refusal, device_owner).
    struct Claim {
        Daemon& daemon;
        bool held = false;
        void take(Uid owner) {
            std::lock_guard lock(daemon.auto_mutex_);
            daemon.replacing_for_ = owner;
            held = true;
        }
        ~Claim() {
            if (!held)
                return;
            std::lock_guard lock(daemon.auto_mutex_);
            daemon.replacing_for_.reset();
        }
    } claim{*this};
    const std::uint16_t port = fixed_port(options_.app);
    bool own_released = true;
    // The device of the login stopped below to free the fixed port.
    std::optional<DeviceID> replaced_device;
    if (port != 0) {
        {
            // The old App holds the fixed port: stop the old login first, or
            // the new socket cannot be bound.
            auto guard = co_await write_state(owner);
            if (auto why = ended(ticket))
                co_return std::unexpected(std::move(*why));
            if (guard->has_value()) {
                if (!replaces(**guard, ticket.force, owner))
                    co_return std::unexpected(DaemonError::already_login());
                std::optional<State> old = std::move(*guard);
                guard->reset();
                replaced_device = daemon_detail::device_of(*old);
                // Taken with the State, under its lock: the replaced account is
                // refused from here on, not let in as the saved login's.
                claim.take(owner);
                publish_status(nullptr);
                co_await stop_replaced_login(*old);
                // No login stands from here until the new one does (if it
                // does): what the old one turned on for forwarding goes as at a
                // logout, or a failure below would leave the host forwarding
                // for nobody.
                co_await login_host_off(false, true);
                replaced = true;
                old.reset();
            }
        }
    }

    const runtime::Executor executor = co_await boost::asio::this_coro::executor;
    auto configr = std::make_shared<tarnwick_config::Config>(*client);
    // One login at a time makes its App on the fixed port, from the wait for
    // the daemon's own sockets until its socket is known as the daemon's own:
    // a bind that fails there meets another program's socket.
    runtime::AsyncMutex::Guard port_turn;
    if (port != 0) {
        if (options_.at_port)
            options_.at_port(owner, false);
        auto asked = owner == os::sock_diag::kRoot ? port_turn_.lock_first() : port_turn_.lock();
        port_turn = co_await std::move(asked);
        // Every login on the fixed port waits for the daemon's own sockets to
        // go (a logout's, a replaced login's, or that of a login ended before
        // it stood): their Apps' tasks let go of them as they unwind.
        own_released = co_await own_port_released(port);
        if (replaced && options_.port_released)
            options_.port_released(port);
        if (options_.at_port)
            options_.at_port(owner, true);
        // A login ended meanwhile (root's, a logout) never binds the port.
        if (auto why = ended(ticket))
            co_return std::unexpected(std::move(*why));
    }
    auto app = co_await tarnwick_desktop::app::App::with_config(executor, identity, configr, options_.app);
    if (!app) {
        const std::error_code* io = app.error().io_error();
        if (port != 0 && io && *io == std::errc::address_in_use)
            co_return std::unexpected(port_held(port, app.error(), *options_.accounts, !own_released));
        co_return std::unexpected(DaemonError::tarnwick_desktop(error::SourceError::from(app.error())));
    }
    if (port != 0) {
        own_socket((*app)->core().topology().socket());
        port_turn.unlock();
    }
    kLog.info("Tarnwick init done");

    // The host set-up, the record, the settings and the swap happen under the
    // write lock, so that a logout (or another end of the login) either comes
    // first and this login does not stand, or comes after it and ends it.
    auto state_guard = co_await write_state(owner);
    // Nothing of a login that does not stand remains: no record, no State,
    // no client, and its App stopped (nothing would own it).
    if (auto why = ended(ticket)) {
        (*app)->stop();
        co_return std::unexpected(std::move(*why));
    }
    if (state_guard->has_value() && !replaces(**state_guard, ticket.force, owner)) {
        (*app)->stop();
        co_return std::unexpected(DaemonError::already_login());
    }
    daemon::Settings settings = daemon::Settings::load(dirs_);
    // Read before the record is replaced: it may be what names the settings'
    // owner. Another account's offer, mode, routes and networks are not taken
    // over: this login starts from the defaults, as after a logout.
    const bool theirs = daemon_detail::settings_owner(settings, dirs_.data_dir()) != owner;
    // The replaced login's device, whose offer the server still holds once
    // its settings are dropped: as at its logout, its next login withdraws it.
    // With none standing or stopped here, the saved login's (its record is
    // still the old one).
    std::optional<DeviceID> dropped;
    if (theirs) {
        if (daemon_detail::offers(settings))
            dropped = state_guard->has_value() ? daemon_detail::device_of(**state_guard)
                      : replaced_device        ? replaced_device
                                               : saved_device();
        settings = daemon::Settings{};
    }
    settings.owner_uid = owner;
    // The host follows the offer and mode first, before anything of the login
    // is written or swapped in: a login whose host set-up fails does not stand
    // (the backend's programs run off the runtime's threads).
    // A change of the host decided before (its waiter gone) ends before this
    // set-up, or does nothing.
    host_gate_.supersede();
    const daemon::HostGate::Ticket host_ticket = host_gate_.ticket();
    auto apply = [self = shared_from_this(), exit_node = settings.exit_node, mode = settings.super_layer,
                  host_ticket] {
        auto done = self->host_gate_.change(host_ticket, [&] { return self->login_nat(exit_node, mode); });
        return done ? std::move(*done) : Result<void>(std::unexpected(daemon_detail::host_change_superseded()));
    };
    auto nat = co_await tarnwick_desktop::router::off_runtime(std::move(apply));
    if (!nat) {
        (*app)->stop();
        auto back = put_host_back(*state_guard, host_ticket);
        co_await std::move(back);
        co_return std::unexpected(nat.error());
    }
    {
        // Root's logins keep the record as it always was: no owner means root.
        const daemon::Auth auth{url, names->user, client->device_token(),
                                owner == os::sock_diag::kRoot ? std::nullopt : std::optional<Uid>(owner)};
        if (auto written = daemon::write_auth(dirs_.data_dir(), auth); !written) {
            (*app)->stop();
            auto back = put_host_back(*state_guard, host_ticket);
            co_await std::move(back);
            co_return std::unexpected(DaemonError::save_settings(written.error()));
        }
        // Now that it is sure to stand (a refused login leaves the standing
        // login's settings alone).
        if (theirs) {
            if (dropped)
                (void)mark_unconfirmed(*dropped);
            drop_settings_file(dirs_.data_dir());
        }
    }

    State state{
        .app = std::move(*app),
        .networks = {},
        .config = *client,
        .settings = settings,
        .permissions = std::make_shared<tarnwick_desktop::network::RoutePermissions>(),
        .exit_node = std::nullopt,
        .policy_rules = false,
        .owner = owner,
        .serial = 0,
        .auto_connect_pending = {},
    };
    {
        std::lock_guard lock(auto_mutex_);
        state.serial = ++serials_;
    }

    std::optional<State> old = std::exchange(*state_guard, std::move(state));
    replaced = false;  // the new login stands: nothing to bring back
    if (old && options_.replacing) {
        auto hook = [replacing = options_.replacing] {
            replacing();
            return true;
        };
        (void)co_await tarnwick_desktop::router::off_runtime(std::move(hook));
    }
    if (old)
        co_await stop_replaced_login(*old);
    old.reset();
    {
        // The client is replaced only now that the login holds.
        auto config_guard = co_await config_.write();
        *config_guard = *client;
    }
    // A connect under way fetched its network's configuration through the
    // client replaced just now: the address the server gave the replaced
    // device is not this one's. It ends; a connect from now on fetches
    // through the new client.
    end_connects(std::nullopt, ConnectEnd::NewLogin);
    auto tasks_guard = co_await tasks_mutex_.lock();
    for (auto& task : tasks_)
        task.abort();
    tasks_.clear();
    publish_status(&**state_guard);
    {
        // The server may hold other values for this device than the ones it
        // keeps now when a login through the API (possibly a new device, or a
        // new registration) or a registration took kept settings: they go to
        // it once, as an unconfirmed report would. The record's own login
        // reports only what its device's mark asks for.
        const bool record_login = ticket.automatic && std::holds_alternative<daemon::Token::Device>(token.value);
        const bool kept = !record_login && daemon_detail::offers(settings);
        if (kept)
            (void)mark_unconfirmed(id);
        report_unconfirmed(executor, kept);
    }
    notify_status(fmt::format("Ready; {}", id.to_string()));
    auto identity_guard = co_await identity_.write();
    *identity_guard = std::move(identity);
    kLog.info("successful login");
    identity_guard.unlock();
    tasks_guard.unlock();
    state_guard.unlock();
    co_return Result<void>{};
}

runtime::Task<Result<tarnwick_config::Config>> Daemon::connect_unless_ended(
    tarnwick_config::Credential credential, std::shared_ptr<const tarnwick_identity::Identity> identity,
    std::optional<std::string> url, LoginTicket ticket) {
    using namespace runtime::operators;
    auto race = config::connect(std::move(credential), std::move(identity), std::move(url)) || until_ended(ticket);
    auto won = co_await std::move(race);
    if (won.index() == 0) {
        auto client = std::get<0>(std::move(won));
        if (!client)
            co_return std::unexpected(DaemonError::other(error::SourceError::from(client.error())));
        // Ended as the last answer came: nothing more is made.
        if (auto why = ended(ticket))
            co_return std::unexpected(std::move(*why));
        co_return std::move(*client);
    }
    if (auto why = ended(ticket))
        co_return std::unexpected(std::move(*why));
    co_return std::unexpected(DaemonError::other(error::SourceError("the daemon is stopping")));
}

runtime::Task<void> Daemon::put_host_back(const std::optional<State>& standing, daemon::HostGate::Ticket ticket) {
    if (!standing) {
        // No login stands: nothing forwards, as after a logout.
        co_await login_host_off(false, true);
        co_return;
    }
    auto apply = [self = shared_from_this(), exit_node = standing->settings.exit_node,
                  mode = standing->settings.super_layer,
                  ticket] { return self->gated_setup_nat(ticket, exit_node, mode); };
    auto back = co_await tarnwick_desktop::router::off_runtime(std::move(apply));
    if (!back)
        kLog.error("restore nat failed", logger::field("error", back.error().debug()));
}

runtime::Task<bool> Daemon::own_port_released(std::uint16_t port) {
    constexpr auto kStep = std::chrono::milliseconds(10);
    constexpr int kSteps = 500;
    // An App's socket object going away is not yet the port being free when
    // a packet thread still finishes a call on it: the port is asked too.
    const auto known = [this] {
        std::lock_guard lock(auto_mutex_);
        return !own_sockets_.empty();
    };
    for (int i = 0; i < kSteps && known() && (own_socket_open() || !udp_port_free(port)); ++i)
        co_await runtime::sleep(runtime::SteadyClock::instance(), kStep);
    std::lock_guard lock(auto_mutex_);
    std::erase_if(own_sockets_, [](const auto& s) { return s.expired(); });
    co_return own_sockets_.empty();
}

bool Daemon::own_socket_open() const {
    std::lock_guard lock(auto_mutex_);
    return std::ranges::any_of(own_sockets_, [](const auto& s) { return !s.expired(); });
}

void Daemon::own_socket(std::weak_ptr<const void> socket) {
    std::lock_guard lock(auto_mutex_);
    std::erase_if(own_sockets_, [](const auto& s) { return s.expired(); });
    own_sockets_.push_back(std::move(socket));
}
#pragma GCC diagnostic pop

}  // namespace tarnwick
