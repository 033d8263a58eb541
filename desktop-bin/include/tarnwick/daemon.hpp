// Daemon: the daemon's one service object, shared (std::shared_ptr) by the local
// API, the stop socket and the program. It owns the service directories and the
// netfilter backend, and keeps the device identity, the logged-in State and the
// control-plane client, each behind one of the runtime's asynchronous
// read-write locks, plus a task list behind an asynchronous mutex.
//
// Lock order for an operation holding several: the login lock (login() holds
// it throughout, except root's own), the change-report lock (capability and super-layer
// changes), login state, task list, identity. The control-plane client's lock
// is held only to copy or replace the client, and when taken under the
// login-state lock it comes last. No caller holds the login-state lock while
// it waits for an operation that takes it, nor while it waits for the control
// server. Root's operations take the login-state lock ahead of the waiting
// operations of other accounts, so that root's logout and forced login act
// after the current holder whatever another account has queued. The host
// gate (tarnwick/daemon/host_gate.hpp) comes after all of these: it is held
// only on the own thread of a job that changes the host.
//
// Every operation ends in a value or a DaemonError; none is retried here.
// Every operation that changes the daemon takes the local account it acts
// for (root for the daemon's own work) and judges it under the login-state
// lock, against the login that stands then (refusal.hpp): another account's
// request fails with daemon::forbidden, whatever it found when it arrived.
// The status views answer with the records of tarnwick/daemon/status.hpp.
#pragma once

#include "dir/dir.hpp"
#include "os/sock_diag.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "tarnwick/daemon/auto_retry.hpp"
#include "tarnwick/daemon/host_gate.hpp"
#include "tarnwick/daemon/host_settings.hpp"
#include "tarnwick/daemon/refusal.hpp"
#include "tarnwick/daemon/settings.hpp"
#include "tarnwick/daemon/status.hpp"
#include "tarnwick/daemon/token.hpp"
#include "tarnwick/error.hpp"
#include "tarnwick_config/config.hpp"
#include "tarnwick_core/config/client.hpp"
#include "tarnwick_core/config/ip.hpp"
#include "tarnwick_core/path.hpp"
#include "tarnwick_desktop/app.hpp"
#include "tarnwick_desktop/network.hpp"
#include "tarnwick_desktop/network/routes.hpp"
#include "tarnwick_desktop/router/netfilter.hpp"
#include "tarnwick_desktop/router/rp_filter.hpp"
#include "tarnwick_identity/id.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_protocol/net_id.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick {

using tarnwick_core::config::IpNetwork;
using tarnwick_identity::id::DeviceID;
using tarnwick_protocol::NetId;

template <class T>
using Result = std::expected<T, DaemonError>;

// A local account (a uid), as the kernel names the caller of a local API request.
using os::sock_diag::Uid;

// What tests change; the defaults are the production values.
struct DaemonOptions {
    // The netfilter programs the automatic backend choice runs.
    tarnwick_desktop::router::Programs programs;
    // Absolute path of `sysctl`.
    std::string sysctl = "/usr/sbin/sysctl";
    // The host settings the daemon changes through sysctl; none: the program
    // at `sysctl`. Tests record the host-wide ones instead.
    std::shared_ptr<daemon::HostSettings> host_settings;
    // The file where the host values the daemon replaces (IPv4 forwarding, an
    // exit node's reverse-path filters) are kept with what they were and the
    // boot, so that a daemon started after a kill in the same boot puts them
    // back when it is created (the program's: "host-values.json" in the data
    // directory, the unit's state directory, which a stop before a restart
    // keeps); empty: they are held in memory only. A daemon with such a file
    // is the host's: at creation it also removes the exit-node-use netfilter
    // rules and the policy rules of ours that an earlier run left
    // (Netfilter::disable_exit_node, os::route::linux::remove_rules), since
    // no login and none of its networks is up yet.
    std::filesystem::path host_values;
    // Where an older daemon kept that record, in the runtime directory (the
    // program's: "host-values.json" beside the stop socket); a record found
    // there is of this boot, since a reboot empties the directory: its values
    // go back with the others and the file is removed. Empty: none.
    std::filesystem::path earlier_host_values;
    // The file that names the current boot.
    std::filesystem::path boot_id{daemon::kBootIdFile};
    // Options of every login's App (socket port, bring-up pause, core options).
    tarnwick_desktop::app::Options app;
    // The clock of the daemon's own waits (the health check's retries). Must
    // outlive the Daemon.
    const runtime::Clock* clock = &runtime::SteadyClock::instance();
    // Names the local account holding the overlay's fixed port when a login
    // cannot bind it. Must outlive the Daemon.
    os::sock_diag::Lookup* accounts = &os::sock_diag::kernel();
    // Called by a forced login on the fixed port once the login it replaces
    // has let go of the port, before its own socket binds it (tests take the
    // port there, as another program may). None: nothing.
    std::function<void(std::uint16_t port)> port_released;
    // Called by a login once its State has taken a standing login's place,
    // under the login-state lock and before the replaced login is stopped,
    // on a thread of its own (tests hold the swap there). None: nothing.
    std::function<void()> replacing;
    // Called by a login on the fixed port when it asks for the port's turn
    // (`bind` false) and once it has it, right before it looks for its end and
    // binds (`bind` true), with the login's account (tests hold a login
    // there). None: nothing.
    std::function<void(Uid owner, bool bind)> at_port;
    // Called when a change or put-back of the host (the program's stop, a
    // logout, a login's set-up) finds another under way and is about to wait
    // for its end, on its own thread (tests release the one under way
    // there). None: nothing.
    std::function<void()> host_change_waits;
};

// What an automatic login does (Daemon::auto_start): the login from the saved
// login record, or with the start configuration's key when the record cannot
// be used, then the networks joined as Daemon::auto_connect joins them.
struct AutoStart {
    // The start configuration's key, for the login when the record cannot be
    // used; none: no such fall-back.
    struct Key {
        std::uint64_t user_id = 0;
        std::string key;
        std::optional<std::string> url;
    };
    std::optional<Key> key;
    // Joined first, then the saved networks of the login.
    std::vector<NetId> networks;
    // The exit node to route through again once its network is up (one that
    // a forced login ended before it failed).
    std::optional<std::pair<NetId, DeviceID>> exit_node;
};

// One connected network of a login: its shared host-side network and the
// tasks started for it at connect (its route follower).
struct NetworkEntry {
    std::shared_ptr<tarnwick_desktop::network::DesktopNetwork> network;
    std::vector<runtime::TaskHandle> tasks;
};

// The exit node in use: its device id and the IPv4 gateway of the default route.
struct ExitNodeEntry {
    DeviceID id;
    boost::asio::ip::address_v4 gateway;
    NetId network;  // whose default route goes through the gateway
};

// The logged-in state. Held only inside the Daemon's login-state lock.
// Dropping it stops nothing: disconnect stops networks one by one, and logout
// and a forced re-login call stop().
struct State {
    std::shared_ptr<tarnwick_desktop::app::App> app;
    std::unordered_map<NetId, NetworkEntry> networks;
    tarnwick_config::Config config;
    daemon::Settings settings;
    // The default route permission (initially true) and the per-network ones
    // (initially empty), shared with every network of the login.
    std::shared_ptr<tarnwick_desktop::network::RoutePermissions> permissions;
    std::optional<ExitNodeEntry> exit_node;
    // Whether a network of this login put the overlay's policy rules into the
    // host; a disconnect leaves them for the next network, stop() removes them.
    bool policy_rules = false;
    // The local account that made this login (root for the daemon's own).
    Uid owner = os::sock_diag::kRoot;
    // Tells this login from any other (one number per login of the daemon),
    // so that work begun under it applies only while it still stands.
    std::uint64_t serial = 0;
    // The networks the start-up's auto connect still means to join for this
    // login (Daemon::auto_connect): a network leaves once it is up, whoever
    // connected it, and when the user disconnects it; an auto connect attempt
    // goes ahead only for a network still here.
    std::vector<NetId> auto_connect_pending;

    // Brings network `id` up with `address` (Connected when already up).
    [[nodiscard]] runtime::Task<Result<std::shared_ptr<tarnwick_desktop::network::DesktopNetwork>>> create_network(
        NetId id, std::vector<IpNetwork> address, const DaemonOptions& options);
    // Stops network `id` when connected; success when it is not.
    [[nodiscard]] runtime::Task<Result<void>> disconnect(NetId id);
    // Stops every connected network; the table is empty afterwards.
    [[nodiscard]] runtime::Task<Result<void>> disconnect_all();
    // disconnect_all, then App::stop, then the policy rules go. The App is
    // stopped even when stopping a network failed (that error is still
    // returned), so no App is left running without an owner.
    [[nodiscard]] runtime::Task<Result<void>> stop();
};

class Daemon : public std::enable_shared_from_this<Daemon> {
public:
    // Named for `new`, which C++ reserves. Chooses the netfilter backend
    // automatically (new_netfilter) and initialises it; either failure is
    // DaemonError::Netfilter. Before the initialisation, everything of ours
    // that an earlier run left in either backend goes (remove_all of each
    // whose program is on the host; a failure is ERROR "remove netfilter
    // rules failed" and the start goes on). Runs host programs on the calling thread, as
    // it does the route netlink exchange that removes an earlier run's policy
    // rules (see DaemonOptions::host_values).
    [[nodiscard]] static Result<std::shared_ptr<Daemon>> new_(dir::Dir dirs, DaemonOptions options = {});
    // Over a given backend (tests).
    [[nodiscard]] static std::shared_ptr<Daemon> with_netfilter(
        dir::Dir dirs, std::unique_ptr<tarnwick_desktop::router::Netfilter> netfilter, DaemonOptions options = {});

    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    const dir::Dir& dirs() const { return dirs_; }
    const DaemonOptions& options() const { return options_; }
    tarnwick_desktop::router::Netfilter& netfilter() const { return *netfilter_; }
    // The login state, for readers outside the operations (the stop socket
    // checks auto connect). Never held while waiting for an operation.
    const runtime::AsyncRwLock<std::optional<State>>& state() const { return state_; }

    // --- login and logout ---------------------------------------------------
    // Loads or creates the user's identity and logs in with it, for the local
    // account `caller` (root for the daemon's own logins), which becomes the
    // login's owner. A login while one stands is refused (AlreadyLogin) unless
    // forced by root or the standing login's owner, and then creates nothing
    // when the caller has no identity for that user yet. Each account signs
    // only with identities of its own (identity_dir), whatever user the token
    // claims. The saved settings go with the account whose login saved them:
    // a login of another account (or over settings whose account cannot be
    // told) removes them once it stands and starts from the defaults. A
    // forced login that fails gives the standing login back the exit node it
    // ended, or says in its error that it could not. A logout of root or of
    // `caller` that acts after `logouts_seen` (logouts_so_far when the user
    // asked; none: now) ends the login ("login ended by a logout"); another
    // account's logout does not. Root's login asked for by the user (forced,
    // or while none stands) does not wait for another account's login under
    // way: it ends it, with the same answer. A login whose host set-up
    // (NAT, forwarding) fails does not stand: no record, no State, the login
    // standing before kept. On the fixed port every login first waits,
    // bounded, for the daemon's own earlier sockets to close. While a forced
    // login on the fixed port has stopped the login it replaces, the device
    // is the new login's caller's (device_owner): the replaced account is
    // refused as any other.
    [[nodiscard]] runtime::Task<Result<void>> login(daemon::Token token, std::optional<std::string> url, bool force,
                                                    Uid caller = os::sock_diag::kRoot,
                                                    std::optional<std::uint64_t> logouts_seen = std::nullopt);
    // How many logouts have acted so far. A request to log in takes it when
    // it arrives, so that a logout acting while it waits for its turn (behind
    // another login) ends it too.
    std::uint64_t logouts_so_far() const;
    // The failure of a login asked for when logouts_so_far() was
    // `logouts_seen`, for `caller`, that a logout of root or of `caller` has
    // ended since ("login ended by a logout"); nothing while it may go on.
    // The local API asks it when a waiting login's turn comes.
    std::optional<DaemonError> login_ended(std::uint64_t logouts_seen, Uid caller) const;
    // The identity of the per-user name for local account `account`
    // (identity_dir / identity.secret), created when absent. Refused
    // (Identity "unsafe directory ..." or "unsafe identity file ...") when
    // another account could write the directory, one above it, or the file.
    // Synchronous.
    [[nodiscard]] Result<std::shared_ptr<const tarnwick_identity::Identity>> get_identity(
        const std::string& name, Uid account = os::sock_diag::kRoot) const;
    // Where `account` keeps the identity of per-user name `name`: root in
    // data dir / name, any other account apart in data dir / "accounts" /
    // uid / name, so that no account can make or use a name ahead of another.
    std::filesystem::path identity_dir(const std::string& name, Uid account) const;
    [[nodiscard]] runtime::Task<Result<void>> login_with_identity(
        std::shared_ptr<const tarnwick_identity::Identity> identity, daemon::Token token,
        std::optional<std::string> url, bool force, Uid owner = os::sock_diag::kRoot);
    // The account that made the login that stands, nothing while logged out.
    // Never waits (read from what the State's writers publish).
    std::optional<Uid> login_owner() const;
    // The account whose saved login the daemon keeps while none stands: the
    // owner the login record names (root when it names none, and when the
    // record is there but cannot be read); nothing without a record. Reads
    // the record (synchronous).
    std::optional<Uid> saved_login_owner() const;
    // The account that holds the device: the standing login's owner, the
    // caller of a forced login that has stopped the login it replaces, or
    // while none stands the saved login's. While a saved login is kept, only its
    // account and root may log in (AlreadyLogin for any other account), so
    // that a restart that left the daemon logged out does not hand the
    // device, and the saved settings with it, to the first account that asks.
    std::optional<Uid> device_owner() const;
    // The automatic login from the login record at start-up (the program's),
    // owned by the account the record names (root when it names none). Not
    // forced: a login that stands (made through the API meanwhile) refuses it.
    // An automatic login: it does not stand once the automatic logins were
    // ended (end_auto_start) after it began.
    [[nodiscard]] runtime::Task<Result<void>> try_login();

    // --- automatic logins -----------------------------------------------------
    // The automatic login of `plan` and its auto connect, in a task of the
    // daemon's (the start-up's, and the one that brings back a standing login
    // that a failed forced login ended); it replaces one already running. A
    // login that fails because the control server is out of reach, or because
    // another socket holds the overlay's fixed port, is tried again after a
    // growing pause (1 s doubling to 60 s) until it succeeds, a login stands,
    // or end_auto_start ends it; WARN "auto login failed, retrying" once per
    // streak with the error (naming the port and the account holding it) and
    // the pause, DEBUG "auto login retry failed" after. A record that cannot
    // be used gives WARN "auto login failed, fallback to default state" and
    // the start configuration's key is tried (none: logged out).
    // A refusal of the start configuration's key goes to `refused` (when it is
    // valid) and ends the task. The task runs on `ex`.
    void begin_auto_start(const runtime::Executor& ex, AutoStart plan, runtime::Sender<DaemonError> refused = {});
    // The body of that task, for callers that run it themselves (tests):
    // returns once the login ended its tries and each network was tried once;
    // an error only when the server refused the key.
    [[nodiscard]] runtime::Task<Result<void>> auto_start(AutoStart plan);
    // Ends the automatic logins' retries: a pending retry never runs, and an
    // automatic login under way does not stand (it stops what it made). The
    // auto connect's network retries are the login's and end with it (and
    // with set_auto_connect(false)). Logout, a login through the API, the
    // program's stop and turning auto connect off call it.
    void end_auto_start();
    // Ends the login: its networks and App stop, what it set on the host for
    // forwarding and an exit node goes back, the daemon's tasks end, and
    // auth.token and settings.json are deleted (one already gone is no failure).
    // The files are moved out of the way first: where they cannot be (a
    // read-only state folder) nothing ends (SaveSettings). A host that cannot
    // be put back (netfilter, IPv4 forwarding) does not keep the login: it
    // ends all the same, answering Other "logged out, but the host was not
    // put back: ..." with what stayed.
    // The automatic logins end too (end_auto_start). While no login stands it
    // ends the saved login: the record and the settings are deleted all the
    // same, and what a login left on the host (forwarding) goes back.
    // A login of the caller's account under way when the logout acts does not
    // stand (it fails with "login ended by a logout"), root's ending every
    // login under way; nor does a connect under way. With no login standing,
    // none saved and no forced login holding the device (device_owner), any
    // account may log out: it then ends only its own logins under way.
    [[nodiscard]] runtime::Task<Result<void>> logout(Uid caller = os::sock_diag::kRoot);
    // The stop socket's check: logged in with auto connect off (under the
    // login-state read lock, released before returning).
    [[nodiscard]] runtime::Task<bool> stop_request_allowed();
    // The orderly stop of the process (SIGTERM, SIGINT): every network and the
    // App of the login stop and the daemon's tasks end; unlike logout, the login
    // record and the settings stay; IPv4 forwarding and an exit node's
    // reverse-path values go back as at logout; the netfilter rules and chains
    // of ours go, logged in or not.
    [[nodiscard]] runtime::Task<Result<void>> stop_for_exit();

    // --- networks -----------------------------------------------------------
    // A disconnect of the network (or of all, or a logout) that acts while
    // the connect is under way ends it: it fails with "connect ended by a
    // disconnect" and leaves the network neither up nor saved; a new login
    // ends it the same way ("connect ended by a new login"). Ended while it
    // waits for the server, it answers at once, that call cancelled, and the
    // end is told before the check of the caller (whose login may be gone). A network
    // whose device rule cannot be installed (Netfilter) or whose settings
    // cannot be saved goes down again and leaves the list: that error,
    // nothing left but a device rule, which matches no device then.
    [[nodiscard]] runtime::Task<Result<void>> connect(NetId network, Uid caller = os::sock_diag::kRoot);
    // The start-up's auto connect for the login that stands: `networks` are
    // joined in order as connect() joins them, and one that fails is tried
    // again after a growing pause (AutoRetry: 1 s doubling to 60 s) until it
    // is up, the user disconnects it, or the login ends. The attempts run in
    // a task of the login, aborted by logout, by the next login and by
    // stop_for_exit; this returns once each network was tried once (or the
    // login ended). The first failure of a network logs WARN "auto connect
    // failed" with the network and the error; nothing when logged out.
    [[nodiscard]] runtime::Task<void> auto_connect(std::vector<NetId> networks);
    [[nodiscard]] runtime::Task<Result<std::vector<IpNetwork>>> prepare_config(NetId network);
    [[nodiscard]] runtime::Task<Result<void>> do_connect(NetId network, std::vector<IpNetwork> address,
                                                         Uid caller = os::sock_diag::kRoot);
    // The saved list is written first: one that cannot be (an unwritable or
    // full state folder) leaves every network up and listed (SaveSettings).
    // An exit node in use on a network that goes whose rules cannot be taken
    // away is said in the answer (Other "disconnected, but the host was not
    // put back: ..."), the network down and the list saved all the same.
    [[nodiscard]] runtime::Task<Result<void>> disconnect(NetId network, Uid caller = os::sock_diag::kRoot);
    [[nodiscard]] runtime::Task<Result<void>> disconnect_all(Uid caller = os::sock_diag::kRoot);

    // --- exit node, capabilities, forwarding ---------------------------------
    // A network that is not connected is refused (NonExistNetId), nothing
    // changed; so is a change whose reverse-path value cannot be recorded.
    [[nodiscard]] runtime::Task<Result<void>> set_exit_node(NetId network, DeviceID exit_node,
                                                            Uid caller = os::sock_diag::kRoot);
    // Ends the exit node in use, if any: the default routes and the entry go
    // whatever follows; a netfilter rule or reverse-path value that could not
    // be taken off the host is named in the answer, Other "exit node ended,
    // but the host was not put back: <step failed>" (exit_node_host_off).
    [[nodiscard]] runtime::Task<Result<void>> disable_exit_node(Uid caller = os::sock_diag::kRoot);
    // A capability or advertised-route change is reported to the control
    // server first, with no login-state lock held, and saved and applied to
    // the host only once the server confirmed it and only while the login it
    // was made for still stands; a change that answers failure (refused,
    // cut, or the login gone meanwhile) leaves settings and host at the last
    // confirmed values. One change is reported at a time (root's before the
    // waiting ones of other accounts). A local failure after the server
    // confirmed (the settings file, the netfilter rules, IPv4 forwarding that
    // cannot be written) puts settings and host back and reports the old
    // values again. A report ends at once when its login ends or is replaced;
    // one that may have reached the server unconfirmed is followed by the
    // values the device keeps (report_unconfirmed).
    [[nodiscard]] runtime::Task<Result<void>> set_capabilities(std::optional<bool> exit_node,
                                                               std::optional<daemon::SuperLayerMode> super_layer,
                                                               Uid caller = os::sock_diag::kRoot);
    [[nodiscard]] runtime::Task<Result<void>> set_super_layer_routes(std::vector<std::string> routes,
                                                                     Uid caller = os::sock_diag::kRoot);
    // Applies the exit-node offer and the mode to the host (synchronous).
    [[nodiscard]] Result<void> setup_nat(bool exit_node, daemon::SuperLayerMode mode);
    [[nodiscard]] Result<void> enable_ip_forwarding();

    // --- settings, overrides, route permissions ------------------------------
    // Off also ends what the start-up still means to do: the automatic logins'
    // retries (end_auto_start, logged out or not) and the login's pending auto
    // connect. While no login stands and the start-up's automatic login of
    // the saved record is under way, the value is for that login: it is
    // written to the saved settings, which the login takes when it stands,
    // and acts at the next start like the standing login's; on lets the
    // retries go on. Otherwise without a login: NotLogin, nothing stored (off
    // still ends the start configuration key's retries). A value the login
    // cannot save is not kept in its settings either, and off that cannot
    // be saved ends nothing.
    [[nodiscard]] runtime::Task<Result<void>> set_auto_connect(bool auto_connect, Uid caller = os::sock_diag::kRoot);
    [[nodiscard]] runtime::Task<Result<void>> set_override_paths(
        NetId network, std::unordered_map<DeviceID, tarnwick_core::path::PathMeta> paths,
        Uid caller = os::sock_diag::kRoot);
    [[nodiscard]] runtime::Task<Result<void>> set_route_permission(std::optional<NetId> network_id,
                                                                   std::optional<bool> permission,
                                                                   Uid caller = os::sock_diag::kRoot);

    // --- status views ---------------------------------------------------------
    // Never fails: while a writer keeps the login state past four quick tries,
    // the status the writers last published answers (see publish_status).
    [[nodiscard]] runtime::Task<daemon::DaemonStatus> healthz();
    // Nothing when not logged in.
    [[nodiscard]] runtime::Task<std::optional<std::vector<daemon::NetworkStatus>>> list();
    [[nodiscard]] runtime::Task<Result<std::vector<NetId>>> get_available_networks();
    [[nodiscard]] runtime::Task<Result<daemon::P2PStatusMap>> get_p2p_status();
    [[nodiscard]] runtime::Task<Result<std::vector<daemon::OrbGroupStatus>>> get_own_orb_status();
    [[nodiscard]] runtime::Task<Result<daemon::DeviceStatus>> get_peer_status(DeviceID id);
    [[nodiscard]] runtime::Task<Result<void>> debug_restart_p2p(DeviceID id, Uid caller = os::sock_diag::kRoot);
    // A copy of the control-plane client, or NotLogin while there is none.
    [[nodiscard]] runtime::Task<Result<tarnwick_config::Config>> config();
    // The device id of the identity held (the last login's, kept after a
    // logout), or nothing before the first login. Waits only for the identity's
    // read lock, so a metrics scrape never waits behind the login state.
    [[nodiscard]] runtime::Task<std::optional<DeviceID>> device_id() const {
        auto guard = co_await identity_.read();
        if (!*guard)
            co_return std::nullopt;
        co_return (*guard)->id();
    }

    // The status that healthz shows while the login state is busy. Every
    // operation that changes the State calls this under its write lock, after
    // the change (null State: logged out).
    void publish_status(const State* state);

private:
    Daemon(dir::Dir dirs, std::unique_ptr<tarnwick_desktop::router::Netfilter> netfilter, DaemonOptions options);

    dir::Dir dirs_;
    runtime::AsyncRwLock<std::shared_ptr<const tarnwick_identity::Identity>> identity_;
    runtime::AsyncRwLock<std::optional<State>> state_;
    runtime::AsyncRwLock<std::optional<tarnwick_config::Config>> config_;
    // One login() at a time: the start-up's automatic login runs beside the
    // API's, and two logins in flight together would each find no login
    // standing and the later one would replace the other. Root's own logins
    // do not take it: they end the others (root_login_begins), and a login
    // that stood first is judged again at the swap.
    runtime::AsyncMutex logins_;
    runtime::AsyncMutex tasks_mutex_;
    std::vector<runtime::TaskHandle> tasks_;  // guarded by tasks_mutex_
    std::unique_ptr<tarnwick_desktop::router::Netfilter> netfilter_;
    DaemonOptions options_;
    // The host's state, not a login's: IPv4 forwarding with the value it had
    // before we turned it on, and the reverse-path values an exit node loosened.
    std::shared_ptr<daemon::IpForwarding> forwarding_;
    std::shared_ptr<tarnwick_desktop::router::RpFilter> rp_filter_;
    // Every job that changes or puts back the host runs through it; the
    // program's stop, a logout and a login supersede the changes decided
    // before them.
    daemon::HostGate host_gate_;

    // The login state's write lock for an operation of `caller` that changes
    // the daemon, or daemon::forbidden when `caller` may not change it now
    // (refusal).
    [[nodiscard]] runtime::Task<Result<runtime::AsyncRwLock<std::optional<State>>::WriteGuard>> acting_state(
        Uid caller);
    // The one rule, judged under the login-state lock with `state` the login
    // that stands: root and the login's owner pass; while none stands, root
    // and the saved login's account pass, and anyone when none is saved (the
    // operation then answers as it does without a login).
    std::optional<DaemonError> refusal(const std::optional<State>& state, Uid caller) const;
    // acting_state for an operation that needs a login: NotLogin while none stands.
    [[nodiscard]] runtime::Task<Result<runtime::AsyncRwLock<std::optional<State>>::WriteGuard>> acting_login(
        Uid caller);

    // The login-state lock for an operation of `caller`: root's goes ahead
    // of the waiting operations of other accounts.
    [[nodiscard]] runtime::Task<runtime::AsyncRwLock<std::optional<State>>::WriteGuard> write_state(Uid caller);
    [[nodiscard]] runtime::Task<runtime::AsyncRwLock<std::optional<State>>::ReadGuard> read_state(Uid caller);

    // What ended a connect under way.
    enum class ConnectEnd : std::uint8_t { Disconnect, NewLogin };
    struct ConnectUnderWay {
        NetId network;
        std::optional<ConnectEnd> ended;
    };
    // A connect under way, from before its fetch until it ends: registered
    // with the daemon while it lives, so that a disconnect of its network (or
    // of all, a logout) or a new login can end it. Move-only.
    class ConnectTicket {
    public:
        ConnectTicket(const Daemon& daemon, NetId network);
        ConnectTicket(ConnectTicket&& o) noexcept;
        ConnectTicket& operator=(ConnectTicket&&) = delete;
        ~ConnectTicket();
        // What ended it, nothing while it may go on.
        std::optional<ConnectEnd> ended() const;

    private:
        const Daemon* daemon_;
        std::list<ConnectUnderWay>::iterator entry_;
    };
    // Ends the connects under way of `network` (none: of every network), as
    // `why` says. Called under the login-state write lock.
    void end_connects(std::optional<NetId> network, ConnectEnd why = ConnectEnd::Disconnect);
    // Returns once `ticket` is ended (or the Daemon goes); raced against a
    // connect's call to the server, which it then cancels.
    [[nodiscard]] runtime::Task<void> until_connect_ended(const ConnectTicket& ticket);
    // The answer of a connect that `why` ended.
    static DaemonError connect_ended(ConnectEnd why);

    // do_connect; with `pending_only`, only while `network` is still in the
    // login's auto_connect_pending (success without a change otherwise).
    [[nodiscard]] runtime::Task<Result<void>> join_network(NetId network, std::vector<IpNetwork> address,
                                                           bool pending_only, Uid caller,
                                                           ConnectTicket ticket);
    // One attempt of the auto connect for `network`, and its outcome.
    [[nodiscard]] runtime::Task<std::pair<daemon::AutoRetry::Outcome, std::optional<DaemonError>>> auto_connect_once(
        NetId network, bool first);
    // The auto connect's task (holding `self`): the attempts of `networks`
    // until none is left; `first_pass` is told once each was tried once.
    runtime::Task<void> keep_connecting(std::shared_ptr<Daemon> self, std::vector<NetId> networks,
                                        runtime::OneshotSender<bool> first_pass);

    // AlreadyLogin while a login stands, unless `force` comes from root or the
    // standing login's owner; while none stands, for an account other than
    // root and the saved login's (device_owner).
    [[nodiscard]] runtime::Task<Result<void>> refuse_over_login(bool force, Uid caller);

    // A login of the automatic logins started at generation `ticket`; none: a
    // login the user asked for (through the API), which ends them.
    using AutoTicket = std::optional<std::uint64_t>;
    // Where a login stands against the user's later word, for automatic and
    // requested logins alike: the logouts made before it began and, for an
    // automatic login, its generation. A login stands only while its ticket
    // is still wanted when it swaps its State in (checked under the
    // login-state lock, which logout holds when it ends the logins under way).
    struct LoginTicket {
        std::uint64_t logouts = 0;
        AutoTicket automatic;
        Uid owner = os::sock_diag::kRoot;  // whose logout (besides root's) ends it
        // Root's logins that had begun (see root_login_begins) when it began:
        // one of them beginning later ends another account's login.
        std::uint64_t root_logins = 0;
        // Only a forced login replaces the login standing at its swap.
        bool force = false;
    };
    LoginTicket login_ticket(AutoTicket automatic, Uid owner) const;
    [[nodiscard]] runtime::Task<Result<void>> login_as(daemon::Token token, std::optional<std::string> url,
                                                       bool force, Uid caller, AutoTicket ticket,
                                                       std::optional<std::uint64_t> logouts_seen = std::nullopt);
    [[nodiscard]] runtime::Task<Result<void>> login_with_identity_as(
        std::shared_ptr<const tarnwick_identity::Identity> identity, daemon::Token token,
        std::optional<std::string> url, bool force, Uid owner, LoginTicket ticket);
    [[nodiscard]] runtime::Task<Result<void>> try_login_as(AutoTicket ticket);
    // The login of `ticket`, in a task of its own, so that the automatic
    // login's task can be aborted at any time: a login stopped half-way would
    // leave its App running with no owner; a login no longer wanted ends by
    // itself at the swap (ended).
    [[nodiscard]] runtime::Task<Result<void>> automatic_login(AutoTicket ticket, std::optional<AutoStart::Key> key);
    // The current generation of the automatic logins.
    std::uint64_t auto_generation() const;
    // True while the automatic logins of `ticket` were not ended (always for
    // a login the user asked for).
    bool auto_wanted(const AutoTicket& ticket) const;
    // True once a logout of root or of the ticket's owner acted since
    // `ticket` was taken.
    bool logged_out_since(const LoginTicket& ticket) const;
    // The failure of the login of `ticket` once it may no longer stand: the
    // automatic logins ended, a logout of root or of its account acted, or
    // (for another account's login) a login of root's began since.
    // Said at INFO when `log`.
    std::optional<DaemonError> ended(const LoginTicket& ticket, bool log = true) const;
    // Root's login asked for by the user (forced, or while none stands) acts:
    // every login of another account under way does not stand, as after
    // root's logout, so that root's never waits for another account's server.
    void root_login_begins();
    // A logout of `caller` acts: the logins under way that it ends (see
    // logged_out_since) no longer stand, and their server calls end.
    void logout_acts(Uid caller);
    // Returns once the login of `ticket` is ended (ended() says why): raced
    // against its server calls, so that an ended login makes no further call.
    runtime::Task<void> until_ended(LoginTicket ticket);
    // A login's control-plane client (Prepare and Register when its
    // credential is not a device token), or the login's end when that comes
    // first: the call under way is then cancelled and nothing follows.
    [[nodiscard]] runtime::Task<Result<tarnwick_config::Config>> connect_unless_ended(
        tarnwick_config::Credential credential, std::shared_ptr<const tarnwick_identity::Identity> identity,
        std::optional<std::string> url, LoginTicket ticket);
    // The settings of `state` are about to go with its login (a logout): when
    // they hold capability values other than the defaults, the server still
    // holds those for the device, which is marked in
    // "capabilities.unconfirmed" so that its next login reports the values it
    // then keeps. SaveSettings when the mark cannot be written.
    [[nodiscard]] Result<void> settings_go(const State& state);
    // settings_go for the saved settings while no login stands (a logout of
    // the saved login, a login that drops another account's settings): the
    // device is the one the login record names.
    [[nodiscard]] Result<void> saved_settings_go();
    // The device of the login record's identity; none when the record or the
    // identity cannot be read.
    std::optional<DeviceID> saved_device() const;
    // Waits (bounded, 5 s) until every socket of the daemon's earlier Apps on
    // the fixed port `port` is closed and the port can be bound again: an App
    // stopped a moment ago (a logout, a replaced login, a login ended before
    // it stood) still lets go of it as its tasks unwind. True when none is
    // left open.
    [[nodiscard]] runtime::Task<bool> own_port_released(std::uint16_t port);
    // Keeps `socket` (a new App's, on the fixed port) among the daemon's own.
    void own_socket(std::weak_ptr<const void> socket);
    // True while a socket kept by own_socket is open.
    bool own_socket_open() const;
    // After a login's host set-up or record failed before its swap: the host
    // follows the login standing (`standing`'s offer and mode; ERROR "restore
    // nat failed" when that fails), or with none, nothing forwards, as after
    // a logout. `ticket`: the login's own (HostGate).
    runtime::Task<void> put_host_back(const std::optional<State>& standing, daemon::HostGate::Ticket ticket);
    // A login's host set-up: setup_nat, except that with nothing to forward
    // IPv4 forwarding that an earlier login left on and that cannot be put
    // back is only logged (restore keeps it for the next try): a switch that
    // cannot be written refuses no login that does not need it.
    [[nodiscard]] Result<void> login_nat(bool exit_node, daemon::SuperLayerMode mode);
    // setup_nat under the host gate (synchronous): Other
    // (host_change_superseded) and nothing done when `ticket` was superseded.
    [[nodiscard]] Result<void> gated_setup_nat(daemon::HostGate::Ticket ticket, bool exit_node,
                                               daemon::SuperLayerMode mode);
    // Whether the start-up's automatic login of the saved record is under
    // way (trying, or waiting to try again).
    bool record_login_under_way() const;
    // auto_start for generation `ticket`.
    [[nodiscard]] runtime::Task<Result<void>> auto_start_as(AutoStart plan, std::uint64_t ticket);

    // Takes the exit-node rules and loosened reverse-path values off the host
    // (failures logged at ERROR). Rules left: Netfilter (its text followed by
    // "; restore rp_filter failed: <error>" when the value stayed too); only
    // the value left loose: Other "restore rp_filter failed: <error>".
    [[nodiscard]] runtime::Task<Result<void>> exit_node_host_off();
    // Releases the forwarding rules of the TAP devices of `networks`
    // (Netfilter::release); each failure is logged at ERROR and its text
    // ("release forwarding rules failed: <error>") returned.
    [[nodiscard]] runtime::Task<std::vector<std::string>> release_forwarding(std::vector<NetId> networks);
    // Puts back every reverse-path value still loosened; a failure is logged
    // at ERROR and its text ("restore rp_filter failed: <error>") returned.
    [[nodiscard]] runtime::Task<std::optional<std::string>> restore_rp_filter();
    // Ends the exit node of `state`: every network's default route is cleared,
    // the entry goes, and exit_node_host_off.
    [[nodiscard]] runtime::Task<Result<void>> end_exit_node(State& state);
    // An exit node that a forced login ended, and the login it was ended in.
    struct EndedExitNode {
        std::weak_ptr<tarnwick_desktop::app::App> app;
        ExitNodeEntry entry;
    };
    // A forced login's first step: the standing login's exit node, if any,
    // ends as disable_exit_node ends it (the login itself runs on). What was
    // ended, for restore_exit_node.
    runtime::Task<std::optional<EndedExitNode>> end_standing_exit_node(Uid caller);
    // Sets up again the exit node that a forced login ended, when the login
    // it was ended in still stands with the network connected and no exit
    // node chosen since; otherwise nothing to do.
    [[nodiscard]] runtime::Task<Result<void>> restore_exit_node(EndedExitNode ended);
    // Routes `state`'s network `network` (connected) through `exit_node` at
    // `gateway`: its default route, the netfilter exit-node rules and loose
    // reverse-path filtering. The exit node in use until now (`state`'s)
    // gives way first and comes back when this fails.
    [[nodiscard]] runtime::Task<Result<void>> route_through_exit_node(State& state, NetId network, DeviceID exit_node,
                                                                      boost::asio::ip::address_v4 gateway);
    // The steps of a login after the refusal check and the forced login's
    // end of the standing exit node: client, App, settings, record, swap.
    // `replaced` tells whether it stopped the standing login to free the
    // overlay's fixed port (the login is then brought back when this fails).
    [[nodiscard]] runtime::Task<Result<void>> login_steps(std::shared_ptr<const tarnwick_identity::Identity> identity,
                                                          daemon::Token token, std::optional<std::string> url,
                                                          Uid owner, LoginTicket ticket, bool& replaced);
    // While no login stands: writes `auto_connect` to the saved login's
    // settings (see set_auto_connect); NotLogin without a login record.
    // Called under the login-state lock.
    [[nodiscard]] Result<void> save_waiting_auto_connect(bool auto_connect);
    // The capabilities a change wants, from the login's settings when it acts.
    using CapabilitiesFrom = std::function<tarnwick_core::config::client::ClientCapabilities(const daemon::Settings&)>;
    // The steps of a capability or advertised-route change (see
    // set_capabilities); `host`: setup_nat follows the new values.
    [[nodiscard]] runtime::Task<Result<void>> change_capabilities(Uid caller, CapabilitiesFrom wanted, bool host);
    // Stops a login that a new one replaces (State::stop), with what its exit
    // node put on the host.
    runtime::Task<void> stop_replaced_login(State& old);
    // What a login put on the host beyond its networks goes when the login
    // ends (logout, the program's stop): the exit node's rules when
    // `exit_node`, the reverse-path values still loosened (those an earlier
    // end of an exit node could not put back too), the forwarding rules when
    // `forwarding_rules`,
    // and IPv4 forwarding goes back to the value found before it was turned
    // on. Failures are logged at ERROR; what stayed is returned, one text per
    // failed step (none: the host is back).
    runtime::Task<std::vector<std::string>> login_host_off(bool exit_node, bool forwarding_rules);

    struct StatusSnapshot;
    mutable std::mutex status_mutex_;              // short-held, never across a wait
    std::shared_ptr<const StatusSnapshot> status_;  // guarded by status_mutex_

    // The automatic logins: their generation, moved on by end_auto_start and
    // by each begin_auto_start, and the task of the running one. The logouts
    // made so far and, per account, the count at its last logout, which end
    // the logins under way; the connects under way (changed under the
    // login-state write lock).
    mutable std::mutex auto_mutex_;  // short-held, never across a wait
    std::uint64_t auto_generation_ = 0;    // guarded by auto_mutex_
    runtime::TaskHandle auto_task_;        // guarded by auto_mutex_
    // The generation whose automatic login of the saved record is under way
    // (0: none).
    std::uint64_t record_login_generation_ = 0;  // guarded by auto_mutex_
    std::uint64_t logouts_ = 0;                  // guarded by auto_mutex_
    // One entry per account that logged out (local accounts are few).
    std::unordered_map<Uid, std::uint64_t> last_logout_;  // guarded by auto_mutex_
    mutable std::list<ConnectUnderWay> connects_;          // guarded by auto_mutex_
    // The caller of a forced login that has stopped the login it replaces
    // and has not come to stand yet: it holds the device meanwhile.
    std::optional<Uid> replacing_for_;  // guarded by auto_mutex_
    std::uint64_t serials_ = 0;         // guarded by auto_mutex_; the last State::serial given
    // Root's logins asked for by the user that began acting (root_login_begins).
    std::uint64_t root_logins_ = 0;  // guarded by auto_mutex_
    // The sockets of the Apps made on the fixed port, until they close.
    std::vector<std::weak_ptr<const void>> own_sockets_;  // guarded by auto_mutex_
    // One login at a time makes an App on the fixed port: held from its wait
    // for the daemon's own earlier sockets until its App's socket is kept
    // (own_socket) or it gave up, root's turn first. Root's login, which
    // waits in no line, thus never meets the socket of a login it ended
    // before that socket is known as the daemon's own.
    runtime::AsyncMutex port_turn_;
    // Moved on by every event that may end a login under way (a logout, the
    // automatic logins ended, root's login beginning): until_ended wakes.
    runtime::WatchSender<std::uint64_t> login_ends_ = runtime::watch<std::uint64_t>(0).first;
    // Moved on by end_connects: until_connect_ended wakes.
    runtime::WatchSender<std::uint64_t> connect_ends_ = runtime::watch<std::uint64_t>(0).first;
    // One capability or advertised-route change reported at a time, so that
    // each starts from the values the one before it left.
    runtime::AsyncMutex reports_;
    // The serial of the login that stands (0: none), sent by publish_status
    // when it changes: a report ends as soon as its login does.
    runtime::WatchSender<std::uint64_t> standing_ = runtime::watch<std::uint64_t>(0).first;
    // The report of `capabilities` through `client` for the login `serial`,
    // raced against that login's end: nothing when the login ended (or was
    // replaced) first, the call then cancelled. Taken under reports_.
    [[nodiscard]] runtime::Task<std::optional<Result<void>>> report_while_standing(
        tarnwick_config::Config client, tarnwick_core::config::client::ClientCapabilities capabilities,
        std::uint64_t serial);
    // When the device of the login that stands has a report that may have
    // reached its server unconfirmed (capabilities.unconfirmed), its saved
    // values are reported once more, in a task of its own (under reports_,
    // root's turn); confirmed, the device leaves the file, otherwise WARN
    // "report capabilities failed" and it stays for its next login. A login
    // calls it once it stands; a change whose report failed, at once.
    // With `kept`, a login that stands with values the server may not hold
    // for its device (another device's kept settings, a registration): they
    // are reported as if unconfirmed.
    void report_unconfirmed(const runtime::Executor& ex, bool kept = false);
    static runtime::Task<void> report_unconfirmed_task(std::shared_ptr<Daemon> self, bool kept);
    // Names `device` in "capabilities.unconfirmed" (a failure is logged:
    // false).
    bool mark_unconfirmed(DeviceID device);
};

}  // namespace tarnwick
