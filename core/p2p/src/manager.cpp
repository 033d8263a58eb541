// The P2P manager: the login's candidate set, server probing, UPnP task and
// agent table, and the routing of received binding messages.

#include "tarnwick_core/p2p/manager.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "logger/logger.hpp"
#include "tarnwick_core/p2p/gather.hpp"
#include "tarnwick_core/p2p/upnp/upnp.hpp"
#include "tarnwick_core/p2p/upnp_candidates.hpp"
#include "p2p_log.hpp"

namespace tarnwick_core::p2p {

using tarnwick_identity::id::DeviceID;

// geo and overlay are shared pointers passed on to each agent, so one update here reaches the
// agents without a walk through the table. The two locks guard only tasks and agents; the other
// members are assigned in create, before the manager is handed out.
struct P2PManager::State {
    std::optional<runtime::Executor> executor;  // none for a test double
    std::shared_ptr<const tarnwick_identity::Identity> identity;
    std::shared_ptr<transport::DatagramSocket> socket;
    candidate::LocalCandidates local = candidate::LocalCandidates::from({});
    SharedGeoPtr geo = std::make_shared<SharedGeo>();
    std::shared_ptr<OverlaySubnets> overlay = std::make_shared<OverlaySubnets>();
    std::optional<server::ServerGather> server;
    // Not owned: a clock taken from the settings must outlive the manager and the agents that
    // receive this pointer.
    const runtime::Clock* agent_clock = &runtime::SteadyClock::instance();
    std::function<void(const DeviceID&)> on_path_recompute;

    std::mutex tasks_lock;
    std::vector<runtime::TaskHandle> tasks;  // the UPnP task

    mutable std::shared_mutex agents_lock;  // short-held: lookups, inserts, queueing calls
    std::unordered_map<DeviceID, std::shared_ptr<Agent>> agents;
};

namespace {

// A list in the settings wins, even an empty one. Otherwise addresses are gathered with the
// socket's port, or with 0 when there is no socket or it reports no port.
std::vector<candidate::Candidate> host_candidates(const std::shared_ptr<transport::DatagramSocket>& socket,
                                                  const ManagerSettings& settings) {
    if (settings.host_candidates)
        return *settings.host_candidates;
    const std::uint16_t port = socket ? socket->local_port().value_or(0) : 0;
    return gather::get_local_candidate(port, kMaxHostCandidates);
}

// The location table from the control server's answer, bad entries logged and skipped.
candidate::GeoTable geo_table(const std::vector<config::client::EndpointStatus>& statuses) {
    candidate::GeoTable table;
    for (const auto& status : statuses) {
        // The error_code overload reports a malformed address instead of throwing, so a bad entry
        // costs only itself and the rest still load.
        boost::system::error_code ec;
        const auto ip = boost::asio::ip::make_address(status.address, ec);
        if (ec) {
            kLog.warn("invalid geo address", logger::field("address", status.address));
            continue;
        }
        if (!status.location) {
            kLog.warn("endpoint has no location", logger::field("address", status.address));
            continue;
        }
        // If an address is listed twice, the later location wins.
        table.insert_or_assign(ip, *status.location);
    }
    return table;
}

}  // namespace

P2PManager::P2PManager() : state_(std::make_shared<State>()) {}
P2PManager::~P2PManager() = default;

// The socket may be null, which makes the port 0. identity may be null only if both server probing
// and UPnP are off, since each of them reads its id here.
std::shared_ptr<P2PManager> P2PManager::create(runtime::Executor executor,
                                               std::shared_ptr<const tarnwick_identity::Identity> identity,
                                               std::shared_ptr<transport::DatagramSocket> socket,
                                               ManagerSettings settings) {
    std::shared_ptr<P2PManager> manager(new P2PManager());
    State& st = *manager->state_;
    st.executor = executor;
    st.identity = identity;
    st.socket = socket;
    st.agent_clock = settings.agent_clock ? settings.agent_clock : &runtime::SteadyClock::instance();
    st.on_path_recompute = std::move(settings.on_path_recompute);
    const std::uint16_t port = socket ? socket->local_port().value_or(0) : 0;
    // Must come before the two blocks below. It replaces the whole candidate object, and both the
    // server probing and the UPnP sink are built from st.local; built earlier, they would feed a
    // list the manager no longer reads.
    st.local = candidate::LocalCandidates::from(host_candidates(socket, settings));

    if (settings.server_probing)
        st.server =
            server::ServerGather::create(executor, identity->id(), st.local, socket, std::move(settings.server));
    if (settings.upnp) {
        upnp::UpnpTaskConfig config{upnp::mapping_description(identity->id().to_string()), port,
                                    std::move(settings.upnp_settings)};
        st.tasks.push_back(
            upnp::spawn_upnp_task(executor, std::move(config), candidate::upnp_candidate_sink(st.local)));
    }
    return manager;
}

// Lookup and insertion happen under one exclusive lock, so two calls for the same peer cannot both
// create an agent. A known peer has its agent restarted and returned. A new peer needs an executor
// and an identity; without them the result is null and nothing is stored.
std::shared_ptr<Agent> P2PManager::add_peer(const tarnwick_identity::PublicIdentity& peer) {
    State& st = *state_;
    const DeviceID id = peer.id();
    std::unique_lock lock(st.agents_lock);
    if (auto it = st.agents.find(id); it != st.agents.end()) {
        // Queued, never waited for; a full queue drops it like any event.
        (void)it->second->restart();
        return it->second;
    }
    if (!st.executor || !st.identity)
        return nullptr;
    AgentOptions options;
    options.clock = st.agent_clock;
    options.overlay_subnets = st.overlay;
    // The callback captures its own copy of the function and the id, not the manager, so it does
    // not depend on the manager's lifetime.
    if (st.on_path_recompute)
        options.on_path_recompute = [recompute = st.on_path_recompute, id] {
            recompute(id);
        };
    auto agent = std::make_shared<Agent>(
        Agent::create(*st.executor, st.identity, peer, st.socket, st.local, st.geo, std::move(options)));
    st.agents.emplace(id, agent);
    return agent;
}

// The returned shared pointer keeps the agent alive after the lock is released, even if stop
// empties the table meanwhile.
std::shared_ptr<Agent> P2PManager::agent(const DeviceID& id) const {
    std::shared_lock lock(state_->agents_lock);
    auto it = state_->agents.find(id);
    return it == state_->agents.end() ? nullptr : it->second;
}

candidate::CandidateSet P2PManager::local_candidates() const {
    candidate::CandidateSet out;
    for (auto& c : state_->local.get())
        if (!state_->overlay->contains(c.address.address()))
            out.insert(std::move(c));
    return out;
}

void P2PManager::set_geo(const std::vector<config::client::EndpointStatus>& statuses) {
    candidate::GeoTable table = geo_table(statuses);
    State& st = *state_;
    // Held across both updates, so two concurrent calls cannot leave the agents' table and the
    // candidates' table with different answers. The table is needed twice, hence a copy first and
    // the move last.
    std::unique_lock lock(st.geo->lock);
    st.geo->table = table;
    st.local.set_geo(std::move(table));
}

// Ends the server probing first, then the UPnP task, then the agents. Tasks and agents are removed
// as they are stopped, so a second call finds none of them and only repeats the stop on the
// server.
void P2PManager::stop() {
    State& st = *state_;
    if (st.server)
        st.server->stop();
    {
        std::lock_guard lock(st.tasks_lock);
        for (const auto& task : st.tasks)
            task.abort();
        st.tasks.clear();
    }
    std::unordered_map<DeviceID, std::shared_ptr<Agent>> stopped;
    {
        std::unique_lock lock(st.agents_lock);
        for (const auto& [id, agent] : st.agents)
            agent->stop();
        stopped.swap(st.agents);
    }
    // The handles go outside the lock; peers may still hold them.
}

void P2PManager::handle_server_answer(const message::BindMessage& msg, const SocketAddr& source) {
    // Without server probing there is nobody to match the answer, and it is dropped.
    if (state_->server)
        (void)state_->server->handle_input(msg, source);
}

// Decodes the message, then routes it by the device id of the binding: a zero id leads to the
// server probing, any other id to that device's agent.
void P2PManager::handle_input(const SocketAddr& source, const tarnwick_protocol::Binding& binding) {
    auto msg = message::BindMessage::read(binding.message.span());
    if (!msg)
        return;  // not a binding message: dropped without a log
    if (binding.device.is_zero()) {
        // A P2P server's answer carries no usable signature; the server probing
        // matches it by transaction id and source. Requests never come from a server.
        if (std::holds_alternative<message::BindResponse>(msg->body))
            handle_server_answer(*msg, source);
        return;
    }
    // agent() has released the table lock by the time it returns, so handling the message does not
    // hold up other lookups or inserts.
    auto target = agent(binding.device);
    if (!target) {
        kLog.tracef("unknown peer {}, ignore", binding.device.to_string());
        return;
    }
    // The spans point into binding, which belongs to the caller, so the agent is given copies. The
    // raw bytes travel with the decoded message because it cannot reproduce them: read accepts
    // keys in any order and skips unknown ones.
    const auto bytes = binding.message.span();
    const auto signature = binding.signature.span();
    (void)target->handle_input(std::move(*msg), source, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                               std::vector<std::uint8_t>(signature.begin(), signature.end()));
}

const candidate::LocalCandidates& P2PManager::shared_local_candidates() const {
    return state_->local;
}

// Empty unless server probing was switched on in the settings given to create.
const std::optional<server::ServerGather>& P2PManager::server() const {
    return state_->server;
}

const std::shared_ptr<OverlaySubnets>& P2PManager::overlay_subnets() const {
    return state_->overlay;
}

std::size_t P2PManager::agent_count() const {
    std::shared_lock lock(state_->agents_lock);
    return state_->agents.size();
}

}  // namespace tarnwick_core::p2p
