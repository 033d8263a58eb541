// The topology: building it with its relay link manager and control-packet
// task, the core-wide peer table's read-copy-update (batch_add), the agents'
// state streams and stop.
//
// Two tables hold the same shared Peer objects: the topology's core-wide table
// (every device any network accepted since login; never shrinks) and each
// network's own table (exactly the peers of its latest configuration). Both are
// immutable maps swapped whole, so the packet paths never lock.

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "crash_report/crash_report.hpp"
#include "logger/logger.hpp"
#include "tarnwick_core/topology.hpp"
#include "control.hpp"
#include "tarnwick_core/orb/orb.hpp"
#include "topology_inner.hpp"
#include "topology_log.hpp"

namespace tarnwick_core::topology {

namespace {

// The peer's candidate hand-over: its configured candidates go to its agent,
// which decides whether they changed. (Here rather than in Peer, whose module
// sees the agent only as a declared type.) Queued without waiting; a full
// agent queue drops it and the next configuration pass hands them again.
void set_candidates(const peer::Peer& peer, p2p::candidate::CandidateSet candidates) {
    if (peer.agent)
        (void)peer.agent->set_remote_candidates(std::move(candidates));
}

bool same_key(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Datagrams per send_many call: small enough to live in the coroutine frame.
constexpr std::size_t kSendRound = 128;

}  // namespace

// GCC 12 reports -Wmismatched-new-delete for this coroutine's frame (Asio's
// awaitable frames pair their own operator new and delete); a false positive of
// its inlining, silenced for this one function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<std::expected<void, error::Error>> Topology::send_buff_vec(
    path::Path path, std::span<const tarnwick_protocol::Buff> buffs) const {
    if (!path.endpoint)
        co_return std::expected<void, error::Error>{};
    const std::shared_ptr<transport::DatagramSocket> socket = inner_->socket;
    std::array<transport::OutDatagram, kSendRound> out;
    std::size_t done = 0;
    while (done < buffs.size()) {
        const std::size_t n = std::min(kSendRound, buffs.size() - done);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = transport::OutDatagram{buffs[done + i].bytes(), *path.endpoint};
        const transport::SendManyResult sent =
            co_await socket->send_many(std::span<const transport::OutDatagram>(out.data(), n));
        if (sent.error)
            co_return std::unexpected(error::Error::IOError(sent.error));
        done += n;
    }
    co_return std::expected<void, error::Error>{};
}
#pragma GCC diagnostic pop

runtime::Task<std::vector<std::shared_ptr<peer::Peer>>> Topology::batch_add(
    std::vector<config::network::PeerInfo> infos) const {
    auto inner = inner_;  // the coroutine keeps the state alive
    // Held across the whole read-copy-update, so that two networks never interleave.
    auto guard = co_await inner->batch_lock.lock();
    const tarnwick_identity::Identity& own = *inner->identity;
    auto working = std::make_shared<PeerMap>(*inner->peers.load());
    std::vector<std::shared_ptr<peer::Peer>> accepted;
    accepted.reserve(infos.size());

    for (const auto& info : infos) {
        auto next = tarnwick_identity::PublicIdentity::create(info.public_key, info.encryption_key);
        if (!next) {
            kLog.warn("invalid public identity");
            continue;
        }
        // Filed under the id computed from the key, whatever id the entry names.
        const DeviceID id = next->id();
        if (id == own.id())
            continue;
        auto candidates = p2p::candidate::candidate_set(info.candidates);

        if (auto it = working->find(id); it != working->end()) {
            const std::shared_ptr<peer::Peer>& existing = it->second;
            const tarnwick_identity::PublicIdentity current = existing->identity();
            if (!same_key(current.sign_raw(), next->sign_raw())) {
                kLog.warnf("peer conflict detected, identity {} and {} has same id {}", next->debug(), current.debug(),
                           id.to_string());
                continue;
            }
            if (auto updated = existing->set_identity(own, *next); !updated) {
                kLog.error("update peer identity failed", logger::field("error", updated.error().debug()));
                continue;
            }
            set_candidates(*existing, std::move(candidates));
            accepted.push_back(existing);
            continue;
        }

        auto key = peer::derive_key(own, *next);
        if (!key) {
            kLog.error("failed to create peer", logger::field("error", key.error().debug()));
            continue;
        }
        // The device's agent is made here, once per login.
        auto agent = inner->p2p->add_peer(*next);
        auto made = std::make_shared<peer::Peer>(*next, *key, std::move(agent), id, info.device_type);
        set_candidates(*made, std::move(candidates));
        working->emplace(id, made);
        accepted.push_back(std::move(made));
    }

    inner->peers.store(std::move(working));
    co_return accepted;
}

const runtime::Executor& Topology::executor() const {
    return inner_->executor;
}
const tarnwick_identity::Identity& Topology::identity() const {
    return *inner_->identity;
}

const std::shared_ptr<const tarnwick_identity::Identity>& Topology::shared_identity() const {
    return inner_->identity;
}
const std::shared_ptr<transport::DatagramSocket>& Topology::socket() const {
    return inner_->socket;
}
std::shared_ptr<const PeerMap> Topology::peers() const {
    return inner_->peers.load();
}
const std::shared_ptr<p2p::P2PManager>& Topology::p2p() const {
    return inner_->p2p;
}
const std::shared_ptr<orb::OrbRelay>& Topology::orb() const {
    return inner_->orb;
}
bool Topology::is_stopped() const {
    return inner_->stopped.load(std::memory_order_acquire);
}

Topology Topology::create(runtime::Executor executor, std::shared_ptr<transport::DatagramSocket> socket,
                          std::shared_ptr<const tarnwick_identity::Identity> identity,
                          std::shared_ptr<p2p::P2PManager> p2p, Options options) {
    std::shared_ptr<orb::OrbRelay> relay = std::move(options.orb);
    if (!relay)
        relay = orb::OrbRelay::create(executor, identity, socket);
    Topology t;
    t.inner_ =
        std::make_shared<Inner>(executor, std::move(socket), std::move(identity), std::move(p2p), std::move(relay));
    auto [tx, rx] = runtime::channel<ControlPacket>(executor, kControlQueueSize);
    t.control_tx_ = std::make_shared<runtime::Sender<ControlPacket>>(std::move(tx));
    t.tasks_ = std::make_shared<TaskList>();
    // Only subscribers made by enable_p2p listen; the channel's first receiver goes at once.
    t.upload_trigger_ = std::make_shared<runtime::BroadcastSender<events::Unit>>(
        runtime::broadcast<events::Unit>(kUploadTriggerSlots).first);
    // The control-packet task is a plain task (no crash-reporting scope) and the
    // first handle of the list, so stop() aborts it first.
    runtime::Task<void> consumer = options.control_consumer ? options.control_consumer(std::move(rx))
                                                            : run_control_packets(t.inner_, std::move(rx));
    t.tasks_->append(runtime::spawn(executor, std::move(consumer)));
    return t;
}

std::optional<runtime::BroadcastReceiver<p2p::AgentState>> Topology::subscribe_p2p_state(const DeviceID& peer) const {
    {
        std::lock_guard lock(inner_->agent_states_mutex);
        auto it = inner_->agent_states.find(peer);
        if (it != inner_->agent_states.end())
            return it->second.resubscribe();
    }
    auto peers = inner_->peers.load();
    auto it = peers->find(peer);
    if (it == peers->end() || !it->second->agent)
        return std::nullopt;
    auto rx = it->second->agent->subscribe_state();
    {
        std::lock_guard lock(inner_->agent_states_mutex);
        inner_->agent_states.insert_or_assign(peer, rx.resubscribe());
    }
    return rx;
}

void Topology::append_task(runtime::Task<void> task, std::string name) const {
    tasks_->append(crash_report::spawn_with_hub(inner_->executor, std::move(task), std::move(name)));
}

void Topology::stop() const {
    // A second stop finds nothing to do.
    if (inner_->stopped.exchange(true, std::memory_order_acq_rel))
        return;
    if (inner_->p2p)
        inner_->p2p->stop();
    if (inner_->orb)
        inner_->orb->stop();
    tasks_->drain_and_abort();
}

}  // namespace tarnwick_core::topology
