// The read-only status operations and the P2P restart.
#include "daemon_inner.hpp"

#include "runtime/time.hpp"
#include "tarnwick_core/orb/orb.hpp"

#include <chrono>

namespace tarnwick {

namespace daemon_detail {

// Copies addresses, paths and overrides out of the network, so the result stays valid after the
// caller lets go of its lock or pointer. It serves both the live state and healthz's published
// snapshot.
daemon::NetworkStatus network_status(NetId id, const tarnwick_desktop::network::DesktopNetwork& network) {
    daemon::NetworkStatus out;
    out.id = id;
    for (const auto& address : network.addresses())
        out.address.push_back(tarnwick_core::config::to_string(address));
    for (const auto& [peer, path] : network.network().paths())
        out.paths.emplace(peer, daemon::record(path));
    for (const auto& [peer, meta] : network.network().override_paths())
        out.override_paths.emplace(peer, daemon::record(meta));
    return out;
}

}  // namespace daemon_detail

namespace {

constexpr int kHealthTries = 4;
constexpr auto kHealthPause = std::chrono::milliseconds(500);

daemon::DaemonStatus logged_out_status() {
    daemon::DaemonStatus status;
    status.version = daemon::Version::current();
    return status;
}

daemon::DaemonStatus logged_in_status(DeviceID client,
                                      std::vector<daemon::NetworkStatus> networks, const daemon::Settings& settings,
                                      std::optional<DeviceID> exit_node) {
    daemon::DaemonStatus status;
    status.login = true;
    status.version = daemon::Version::current();
    status.client = daemon::ClientStatus{client};
    status.networks = std::move(networks);
    status.settings = daemon::record(settings);
    // Reads the mode back from the record set on the line before, so the settings have to be
    // converted first.
    status.super_layer = daemon::SuperLayerStatus{status.settings->super_layer, settings.adv_routes};
    status.exit_node = exit_node;
    return status;
}

// Dereferences the App, so the State must still have one; callers hold the state's guard while
// they ask.
DeviceID own_id(const State& state) {
    return state.app->core().topology().identity().id();
}

std::vector<daemon::NetworkStatus> networks_of(const State& state) {
    std::vector<daemon::NetworkStatus> out;
    out.reserve(state.networks.size());
    for (const auto& [id, entry] : state.networks)
        out.push_back(daemon_detail::network_status(id, *entry.network));
    return out;
}

}  // namespace

runtime::Task<daemon::DaemonStatus> Daemon::healthz() {
    // A few quick tries of the live state; while a writer keeps it (a connect
    // holds it for seconds), the status its writers last published answers,
    // so a busy daemon is not reported as logged out.
    for (int attempt = 1; attempt <= kHealthTries; ++attempt) {
        // The guard lives only inside this if, so the lock is not kept across the sleep below and
        // a waiting writer can get in between two tries.
        if (auto guard = state_.try_read()) {
            if (!(*guard)->has_value())
                co_return logged_out_status();
            const State& state = ***guard;
            // The state's exit node carries more than the status shows; only its id goes out.
            co_return logged_in_status(own_id(state), networks_of(state), state.settings,
                                       state.exit_node ? std::optional<DeviceID>(state.exit_node->id) : std::nullopt);
        }
        if (attempt < kHealthTries)
            co_await runtime::sleep(*options_.clock, kHealthPause);
    }
    std::shared_ptr<const StatusSnapshot> snapshot;
    {
        // The mutex covers just the copy of the pointer. The copy keeps the snapshot alive, so the
        // reads below need no lock even if a newer one is published meanwhile.
        std::lock_guard lock(status_mutex_);
        snapshot = status_;
    }
    if (!snapshot)
        co_return logged_out_status();
    std::vector<daemon::NetworkStatus> networks;
    // The snapshot points at the network objects, so addresses and paths are read now, while the
    // client, settings and exit node are those of the time it was published.
    for (const auto& [id, network] : snapshot->networks)
        networks.push_back(daemon_detail::network_status(id, *network));
    co_return logged_in_status(snapshot->client, std::move(networks), snapshot->settings, snapshot->exit_node);
}

// No value means logged out; an empty vector means logged in with no network connected. Unlike
// healthz, this waits for as long as a writer holds the state.
runtime::Task<std::optional<std::vector<daemon::NetworkStatus>>> Daemon::list() {
    auto guard = co_await state_.read();
    if (!guard->has_value())
        co_return std::nullopt;
    co_return networks_of(**guard);
}

runtime::Task<Result<std::vector<NetId>>> Daemon::get_available_networks() {
    auto config = co_await this->config();
    if (!config)
        co_return std::unexpected(config.error());
    auto provider = co_await config->network();
    auto stream = co_await provider->networks();
    // Only the first item of the stream is taken. A stream that ends before giving one yields an
    // empty list, not an error; an item that is itself an error becomes a core config error.
    auto first = co_await stream.recv();
    if (!first)
        co_return std::vector<NetId>{};
    if (!*first)
        co_return std::unexpected(DaemonError::core_config(error::SourceError::from(first->error())));
    co_return std::move(**first);
}

runtime::Task<Result<daemon::P2PStatusMap>> Daemon::get_p2p_status() {
    auto guard = co_await state_.read();
    if (!guard->has_value())
        co_return std::unexpected(DaemonError::not_login());
    // The guard is held until the result is made, so the App cannot be taken out of the state by a
    // logout in the middle of the read.
    co_return (*guard)->app->core().topology().p2p_status();
}

runtime::Task<Result<std::vector<daemon::OrbGroupStatus>>> Daemon::get_own_orb_status() {
    auto guard = co_await state_.read();
    if (!guard->has_value())
        co_return std::unexpected(DaemonError::not_login());
    // A topology without an orb gives an empty list, so only a missing login is an error here.
    const auto& orb = (*guard)->app->core().topology().orb();
    if (!orb)
        co_return std::vector<daemon::OrbGroupStatus>{};
    co_return orb->get_status();
}

runtime::Task<Result<daemon::DeviceStatus>> Daemon::get_peer_status(DeviceID id) {
    auto guard = co_await state_.read();
    if (!guard->has_value())
        co_return std::unexpected(DaemonError::not_login());
    const auto& topology = (*guard)->app->core().topology();
    daemon::DeviceStatus status;
    status.id = id;
    {
        // The map is a local copy, which is why the entry can be moved out of it. An id found in
        // neither map is no error: the status comes back with the id alone, and to_value writes
        // both parts as null.
        auto orb = topology.get_orb_status();
        if (auto it = orb.find(id); it != orb.end())
            status.orb = std::move(it->second);
    }
    {
        auto p2p = topology.p2p_status();
        if (auto it = p2p.find(id); it != p2p.end())
            status.p2p = std::move(it->second);
    }
    co_return status;
}

runtime::Task<Result<void>> Daemon::debug_restart_p2p(DeviceID id, Uid caller) {
    auto guard = co_await state_.read();
    // The caller is checked before the login, so a refused account gets the refusal even when
    // nobody is logged in. A read guard is enough, since the State itself is not replaced.
    if (auto refused = refusal(*guard, caller))
        co_return std::unexpected(std::move(*refused));
    if (!guard->has_value())
        co_return std::unexpected(DaemonError::not_login());
    (*guard)->app->core().topology().restart_agent(id);
    co_return Result<void>{};
}

}  // namespace tarnwick
