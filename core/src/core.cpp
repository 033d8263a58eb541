// Tarnwick and its state: building the core, joining networks, the key upload
// and the receive pipeline.

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/cancellation_state.hpp>

#include "crash_report/crash_report.hpp"
#include "logger/logger.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "tarnwick_core/config/network.hpp"
#include "tarnwick_core/ethernet.hpp"
#include "tarnwick_core/tarnwick.hpp"
#include "tarnwick_core/topology_tasks.hpp"
#include "tarnwick_inner.hpp"
#include "tarnwick_protocol/packet.hpp"
#include "core_log.hpp"

namespace tarnwick_core::tarnwick {

namespace {

// Receive errors that only mean "nothing usable this time".
bool is_quiet_recv_error(const std::error_code& ec) {
    if (ec.category() != std::system_category() && ec.category() != std::generic_category())
        return false;
    const int e = ec.value();
    return e == ECONNRESET || e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT;
}

// A short name for the kind of an operating-system error, for the log.
std::string_view error_kind(const std::error_code& ec) {
    switch (ec.value()) {
        case ECONNREFUSED:
            return "ConnectionRefused";
        case ECONNRESET:
            return "ConnectionReset";
        case ENETUNREACH:
            return "NetworkUnreachable";
        case EHOSTUNREACH:
            return "HostUnreachable";
        case EPERM:
        case EACCES:
            return "PermissionDenied";
        case EINTR:
            return "Interrupted";
        case ENOMEM:
        case ENOBUFS:
            return "OutOfMemory";
        case EINVAL:
            return "InvalidInput";
        case EBADF:
        case ENOTSOCK:
            return "InvalidHandle";
        default:
            return "Other";
    }
}

void log_network_not_found(const NetId& net) {
    kLog.debug("network not found", logger::field("network", net));
}
void log_network_locked(logger::RateLimit& limit) {
    logger::log_limited(kLog, limit, logger::Level::Warn, "network table is locked");
}

// Offered to each network's path worker without waiting.
void request_path_everywhere(const Inner& inner, const tarnwick_identity::id::DeviceID& peer) {
    for (const NetId& id : inner.networks.keys())
        if (auto net = inner.networks.get(id))
            net->request_paths({peer});
}

}  // namespace

// --- building the core ---------------------------------------------------------------

std::pair<Tarnwick, runtime::Task<void>> Tarnwick::auto_(runtime::Executor executor,
                                                         std::shared_ptr<const tarnwick_identity::Identity> identity,
                                                         std::shared_ptr<transport::DatagramSocket> socket,
                                                         std::shared_ptr<config::Configr> configr,
                                                         CoreOptions options) {
    // Relay link manager: made by the topology (options.topology.orb in tests).
    // The login's P2P manager: host candidates, server probing, UPnP, agents.
    // An agent whose pair in use failed or moved asks for its peer's path at
    // once, in every joined network. The core is built after the manager, so the request
    // reaches it through a slot filled below, before any agent exists (agents
    // come with a joined network's peers); held weakly, since the core owns the
    // manager.
    auto core_slot = std::make_shared<std::weak_ptr<Inner>>();
    if (!options.p2p_manager) {
        options.p2p.on_path_recompute =
            [core_slot, also = std::move(options.p2p.on_path_recompute)](const tarnwick_identity::id::DeviceID& peer) {
                if (also)
                    also(peer);
                if (auto inner = core_slot->lock())
                    request_path_everywhere(*inner, peer);
            };
    }
    std::shared_ptr<p2p::P2PManager> p2p =
        options.p2p_manager ? options.p2p_manager
                            : p2p::P2PManager::create(executor, identity, socket, std::move(options.p2p));
    auto topology = topology::Topology::create(executor, socket, identity, std::move(p2p), options.topology);

    const std::size_t workers = options.workers ? std::clamp<std::size_t>(*options.workers, 1, kMaxWorkers)
                                                : utils::worker_count(utils::parallel_num());
    const Backoff key_backoff = options.key_upload_backoff;
    const runtime::Duration key_attempt_timeout = options.key_upload_attempt_timeout;
    // Only the public key goes to the upload task, not the identity.
    std::vector<std::uint8_t> public_key;
    if (auto own = identity->public_identity())
        public_key.assign(own->derive_raw().begin(), own->derive_raw().end());
    if (!options.clock)
        options.clock = timer::steady();
    if (!options.network.clock)
        options.network.clock = options.clock;
    const std::shared_ptr<const runtime::Clock> clock = options.clock;
    auto inner =
        std::make_shared<Inner>(std::move(identity), std::move(socket), std::move(topology), std::move(options));
    *core_slot = inner;

    std::vector<Inner::WorkerSender> senders;
    senders.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        auto [tx, rx] = runtime::channel<ProcessContainer>(executor, kWorkerQueueSize);
        // Handles not kept: a worker ends when the receive loop is gone and its queue drained.
        crash_report::spawn_with_hub(executor, Inner::process_worker(inner, std::move(rx)), "process worker");
        senders.push_back(std::move(tx));
    }
    auto [dispatch_tx, dispatch_rx] =
        runtime::channel<runtime::OneshotReceiver<PacketsContainer>>(executor, kDispatchQueueSize);
    crash_report::spawn_with_hub(executor, Inner::dispatch_packets(inner, std::move(dispatch_rx)), "packet dispatch");

    runtime::Task<void> receive_loop = Inner::run(inner, std::move(senders), std::move(dispatch_tx));

    Tarnwick core(inner, std::move(configr));
    if (core.configr_ && !public_key.empty()) {
        // Among the topology's tasks: it ends when the core stops.
        inner->topology.append_task(update_identity(core.configr_, std::move(public_key), std::weak_ptr<Inner>(inner),
                                                    key_backoff, key_attempt_timeout, clock),
                                    "encryption key upload");
    }
    {
        std::lock_guard lock(core.options_->mutex);
        core.options_->value.orb = true;
    }
    {
        std::lock_guard lock(core.options_->mutex);
        core.options_->value.p2p = true;
    }
    // The topology's relay-status sync, relay configuration and candidate upload.
    if (core.configr_) {
        const topology::Configuration tasks{inner->topology, core.configr_, clock};
        tasks.enable_orb();
        tasks.enable_p2p();
    }
    {
        std::lock_guard lock(core.options_->mutex);
        core.options_->value.acl = true;
    }
    return {std::move(core), std::move(receive_loop)};
}

const topology::Topology& Tarnwick::topology() const {
    return inner_->topology;
}

Switches Tarnwick::switches() const {
    std::lock_guard lock(options_->mutex);
    return options_->value;
}

// --- networks -------------------------------------------------------------------------

std::expected<network::Network, error::Error> Tarnwick::connect(NetId id) const {
    auto joined = network::Network::connect(id, inner_->identity, inner_->topology, inner_->options.network);
    if (!joined)
        return std::unexpected(std::move(joined.error()));
    if (configr_) {
        const Switches on = switches();
        const network::Configuration configuration{*joined, configr_};
        configuration.enable_network();
        if (on.orb)
            configuration.enable_orb();
        if (on.p2p)
            configuration.enable_p2p();
        if (on.acl)
            configuration.enable_acl();
    }
    // A network joined again under the same id replaces the old one, whose tasks
    // would otherwise keep running with nobody able to stop them.
    if (auto replaced = inner_->networks.insert(id, *joined))
        replaced->stop();
    return joined;
}

std::optional<network::Network> Tarnwick::get_network(NetId id) const {
    return inner_->networks.get(id);
}

std::optional<network::Network> Tarnwick::remove_network(NetId id) const {
    return inner_->networks.remove(id);
}

// --- key upload -------------------------------------------------------------------------

runtime::Task<void> Tarnwick::update_identity(std::shared_ptr<config::Configr> configr, std::vector<std::uint8_t> key,
                                              std::weak_ptr<Inner> core, Backoff backoff,
                                              runtime::Duration attempt_timeout,
                                              std::shared_ptr<const runtime::Clock> clock) {
    using namespace runtime::operators;
    auto client = co_await configr->client();
    // Peers cannot open this device's frames until the key is published, so a
    // failed upload is retried until it succeeds or the core goes away.
    timer::Retry retry(backoff);
    for (;;) {
        const runtime::TimePoint deadline = clock->now() + attempt_timeout;
        auto outcome = co_await (client->rotate_encryption_key(key, 0) || timer::sleep_until(clock, deadline));
        std::string failure;
        if (outcome.index() == 0) {
            const auto& uploaded = std::get<0>(outcome);
            if (uploaded)
                co_return;
            failure = uploaded.error().debug();
        } else {
            failure = "timed out";
        }
        // Each ERROR becomes a crash report: one per run of failures is enough.
        const logger::Level level = retry.failures() == 0 ? logger::Level::Error : logger::Level::Warn;
        kLog.log(level, "update encryption key failed", logger::field("error", failure));
        const runtime::TimePoint wake = retry.on_failure(clock->now());
        co_await timer::sleep_until(clock, wake);
        auto alive = core.lock();
        if (!alive || alive->topology.is_stopped())
            co_return;
    }
}

// --- receive pipeline -------------------------------------------------------------------

namespace {

// Lives in a worker's or the dispatch task's frame: an abort unwinds the frame
// with the task's cancellation state set, and the core learns that it stops.
class AbortNotice {
public:
    AbortNotice(std::atomic<bool>& stopping, boost::asio::cancellation_state state)
        : stopping_(stopping), state_(std::move(state)) {}
    AbortNotice(const AbortNotice&) = delete;
    AbortNotice& operator=(const AbortNotice&) = delete;
    ~AbortNotice() {
        if (state_.cancelled() != boost::asio::cancellation_type::none)
            stopping_.store(true, std::memory_order_release);
    }

private:
    std::atomic<bool>& stopping_;
    boost::asio::cancellation_state state_;
};

}  // namespace

// GCC 12 reports -Wmismatched-new-delete for this coroutine's frame (Asio's
// awaitable frames pair their own operator new and delete; the frame is freed by
// the matching operator). A false positive of the compiler's inlining, silenced
// for this one function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<void> Inner::run(std::shared_ptr<Inner> self, std::vector<WorkerSender> workers,
                               DispatchSender dispatch, std::optional<RunToCompletion> inline_reads) {
    const std::size_t worker_total = workers.size();
    if (worker_total == 0) {
        kLog.error("process worker exited");
        co_return;
    }
    std::vector<bool> worker_gone(worker_total, false);
    bool dispatch_gone = false;
    std::size_t next = 0;
    std::uint64_t handed = 0;  // batches given to the dispatch task
    std::optional<BacklogRule> backlog;
    if (inline_reads)
        backlog.emplace(*inline_reads);
    timer::Retry pause(self->options.recv_error_backoff);
    const std::shared_ptr<const runtime::Clock> clock = self->options.clock;
    logger::RateLimit error_log(5, std::chrono::seconds(10));

    std::vector<Buff> buffs;
    buffs.reserve(kRecvBatch);
    std::array<std::size_t, kRecvBatch> lens{};
    std::vector<SocketAddr> sources;
    sources.reserve(kRecvBatch);

    buffs.resize(kRecvBatch);
    for (;;) {
        // Every slot holds an empty 2048-byte buffer before each read. Only the
        // buffers handed on with the previous batch are replaced: the others were
        // not touched by the read and are as good as new.
        for (Buff& b : buffs) {
            if (b.capacity() == 0)
                b = Buff::with_capacity(tarnwick_protocol::kRecvBuffSize);
            else
                b.set_len(0);
        }
        sources.clear();
        auto received = co_await self->socket->recv_many(std::span<Buff>(buffs), std::span<std::size_t>(lens), sources);
        if (!received) {
            const std::error_code ec = received.error();
            // Aborting the loop surfaces as an error of the pending receive.
            auto cancellation = co_await boost::asio::this_coro::cancellation_state;
            if (cancellation.cancelled() != boost::asio::cancellation_type::none)
                co_return;
            if (is_quiet_recv_error(ec))
                continue;
            logger::log_limited(kLog, error_log, logger::Level::Error, "receive packet failed",
                                logger::field("error", ec.message()), logger::field("kind", error_kind(ec)));
            // A persistent error (a closed socket, say) must not spin the loop.
            const runtime::TimePoint wake = pause.on_failure(clock->now());
            co_await timer::sleep_until(clock, wake);
            continue;
        }
        pause.on_success();
        const std::size_t n = std::min({*received, sources.size(), kRecvBatch});
        if (n == 0)
            continue;

        ProcessContainer batch;
        if (auto recycled = self->packet_vectors.take())
            batch.packets = std::move(*recycled);
        batch.packets.reserve(kRecvBatch);
        for (std::size_t i = 0; i < n; ++i)
            batch.packets.push_back(IncomingPacket{sources[i], std::move(buffs[i])});

        // Run to completion: a read with nothing ahead of it is opened, filtered
        // and written here. Handing it on costs two wake-ups (the worker's and
        // the dispatch task's) and more CPU per packet than it saves, unless the
        // loop falls behind the senders (BacklogRule) and the workers open in
        // parallel.
        const bool behind =
            !backlog || backlog->behind_after(n, [&self] { return self->socket->receive_queue_fill(); });
        if (!behind && self->dispatched.load(std::memory_order_acquire) == handed) {
            PacketsContainer result;
            if (auto recycled = self->results.take())
                result = std::move(*recycled);
            self->preprocess_into(batch.packets, result);
            batch.packets.clear();
            self->packet_vectors.give(std::move(batch.packets));
            co_await deliver(self, result);
            self->recycle_result(std::move(result));
            continue;
        }
        auto reply = self->make_reply();
        batch.reply = std::move(reply.first);
        runtime::OneshotReceiver<PacketsContainer> reply_rx = std::move(reply.second);

        // Round robin over the workers; a worker that has ended is reported once
        // and its turns go to the next live one. A queue with room takes the
        // batch without a wait (and without the allocations of one).
        bool queued = false;
        for (std::size_t tried = 0; tried < worker_total && !queued; ++tried) {
            const std::size_t index = (next + tried) % worker_total;
            if (worker_gone[index])
                continue;
            auto offered = workers[index].try_send(std::move(batch));
            if (offered) {
                queued = true;
                break;
            }
            batch = std::move(offered.error().value);
            if (offered.error().is_full()) {
                auto sent = co_await workers[index].send(std::move(batch));
                if (sent) {
                    queued = true;
                    break;
                }
                batch = std::move(sent.error().value);
            }
            // An orderly stop: this loop aborted while it waits for room, or
            // the runtime's stop aborting the worker first. No worker failed.
            auto cancellation = co_await boost::asio::this_coro::cancellation_state;
            if (cancellation.cancelled() != boost::asio::cancellation_type::none ||
                self->stopping.load(std::memory_order_acquire))
                co_return;
            worker_gone[index] = true;
            kLog.error("process worker exited", logger::field("worker", index));
        }
        next = (next + 1) % worker_total;
        if (!queued)
            continue;  // no worker left: the batch is released

        if (!dispatch_gone) {
            // Counted before the dispatch task can see it.
            ++handed;
            auto offered = dispatch.try_send(std::move(reply_rx));
            if (!offered) {
                bool taken = false;
                if (offered.error().is_full()) {
                    auto sent = co_await dispatch.send(std::move(offered.error().value));
                    taken = sent.has_value();
                }
                if (!taken) {
                    --handed;
                    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
                    if (cancellation.cancelled() != boost::asio::cancellation_type::none ||
                        self->stopping.load(std::memory_order_acquire))
                        co_return;
                    dispatch_gone = true;
                    kLog.error("dispatch worker exited");
                }
            }
        }
    }
}
#pragma GCC diagnostic pop

std::pair<runtime::OneshotSender<PacketsContainer>, runtime::OneshotReceiver<PacketsContainer>> Inner::make_reply()
    const {
    using State = runtime::OneshotSender<PacketsContainer>::State;
    auto state = std::allocate_shared<State>(PoolAllocator<State>(reply_blocks));
    return {runtime::OneshotSender<PacketsContainer>(state), runtime::OneshotReceiver<PacketsContainer>(state)};
}

runtime::Task<void> Inner::process_worker(std::shared_ptr<Inner> self, runtime::Receiver<ProcessContainer> rx) {
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    const AbortNotice notice(self->stopping, cancellation);
    std::vector<ProcessContainer> taken;
    taken.reserve(kWorkerBatchTake);
    for (;;) {
        taken.clear();
        // What is queued already is taken without a wait.
        while (taken.size() < kWorkerBatchTake) {
            auto queued = rx.try_recv();
            if (!queued)
                break;
            taken.push_back(std::move(*queued));
        }
        if (taken.empty()) {
            const std::size_t n = co_await rx.recv_many(taken, kWorkerBatchTake);
            if (n == 0)
                co_return;
        }
        for (ProcessContainer& batch : taken) {
            PacketsContainer result;
            if (auto recycled = self->results.take())
                result = std::move(*recycled);
            self->preprocess_into(batch.packets, result);
            (void)batch.reply.send(std::move(result));  // a receiver that is gone drops it
            batch.packets.clear();
            self->packet_vectors.give(std::move(batch.packets));
        }
    }
}

PacketsContainer Inner::preprocess_remote_packets(std::vector<IncomingPacket>& packets) const {
    PacketsContainer result;
    preprocess_into(packets, result);
    return result;
}

void Inner::recycle_result(PacketsContainer&& result) const {
    for (auto& [net, groups] : result) {
        for (auto& [src, container] : groups) {
            container.buffs.clear();
            container.peer.reset();  // a recycled map keeps no peer alive
        }
    }
    results.give(std::move(result));
}

void Inner::preprocess_into(std::vector<IncomingPacket>& packets, PacketsContainer& result) const {
    using tarnwick_protocol::PacketKind;
    const std::shared_ptr<const topology::PeerMap> known = topology.peers();  // one snapshot per batch
    const std::size_t total = packets.size();

    // Phase 1: sort by kind and group data frames by (network, source peer).
    for (std::size_t index = 0; index < total; ++index) {
        IncomingPacket& packet = packets[index];
        Buff& buff = packet.buff;
        auto header = tarnwick_protocol::decode_header(buff);
        if (!header)
            continue;
        switch (header->kind) {
            case PacketKind::Handshake:
                logger::log_limited(kLog, handshake_log, logger::Level::Warn,
                                    "client should not receive handshake packet");
                continue;
            case PacketKind::HandshakeReply:
            case PacketKind::Binding:
                // Never waits: a full or closed queue drops the packet.
                (void)topology.control_sender().try_send(
                    topology::ControlPacket{packet.addr, header->kind, std::move(buff)});
                continue;
            case PacketKind::Data:
            case PacketKind::RelayData:
                break;
        }
        NetId net;
        if (header->kind == PacketKind::Data) {
            auto decoded = tarnwick_protocol::decode_data(buff);
            if (!decoded)
                continue;
            net = *decoded;
        } else {
            auto decoded = tarnwick_protocol::decode_multi_data(buff);
            if (!decoded)
                continue;
            net = decoded->net_id;
        }
        const DeviceID& src = header->src;
        // A group of this batch has its peer set; a group left from a recycled
        // map has none and is (re)started like a new one.
        Container* group = nullptr;
        auto by_net = result.find(net);
        if (by_net != result.end()) {
            auto found = by_net->second.find(src);
            if (found != by_net->second.end()) {
                group = &found->second;
                if (group->peer) {
                    group->buffs.push_back(std::move(buff));
                    continue;
                }
            }
        }
        auto peer = known->find(src);
        if (peer == known->end())
            continue;  // not a device any network accepted
        if (!group) {
            if (by_net == result.end()) {
                by_net = result.try_emplace(net).first;
                by_net->second.reserve(total);  // sized once, so grouping never rehashes
            }
            group = &by_net->second.try_emplace(src).first->second;
        }
        group->peer = peer->second;
        group->buffs.reserve(total - index);  // room for every later frame of the batch
        group->buffs.push_back(std::move(buff));
    }
    // Groups (and networks) of a recycled map that this batch did not use.
    for (auto by_net = result.begin(); by_net != result.end();) {
        PeerContainers& groups = by_net->second;
        std::erase_if(groups, [](const auto& group) { return !group.second.peer; });
        if (groups.empty())
            by_net = result.erase(by_net);
        else
            ++by_net;
    }

    // Phase 2: per network, keep members only, open, learn the MAC, filter.
    for (auto by_net = result.begin(); by_net != result.end();) {
        PeerContainers& groups = by_net->second;
        const TryRead found = networks.try_read(by_net->first, [&groups](const network::Network& network) {
            const auto members = network.members();
            for (auto group = groups.begin(); group != groups.end();) {
                if (!members->contains(group->first)) {
                    group = groups.erase(group);
                    continue;
                }
                Container& container = group->second;
                container.peer->decrypt_buffs(container.buffs);
                if (!container.buffs.empty()) {
                    if (auto eth = ethernet::frame::EthernetHeader::parse(container.buffs.front().bytes())) {
                        network.learn_mac(eth->src, group->first, *members);
                    }
                    // Only Normal devices pass the inbound ACL; others are trusted.
                    if (container.peer->device_type == config::network::DeviceType::Normal) {
                        network.decrypt_and_filter(container.buffs);
                    }
                }
                ++group;
            }
        });
        if (found == TryRead::Found) {
            ++by_net;
            continue;
        }
        if (found == TryRead::Absent)
            log_network_not_found(by_net->first);
        else
            log_network_locked(locked_log);
        by_net = result.erase(by_net);
    }
}

runtime::Task<void> Inner::dispatch_packets(std::shared_ptr<Inner> self, DispatchReceiver rx) {
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    const AbortNotice notice(self->stopping, cancellation);
    logger::RateLimit lost_log(1, std::chrono::seconds(10));
    for (;;) {
        // Results that are queued and ready are taken without a wait, so one
        // wake-up can deliver several batches.
        std::optional<runtime::OneshotReceiver<PacketsContainer>> pending = rx.try_recv();
        if (!pending) {
            auto next = co_await rx.recv();
            if (!next)
                co_return;
            pending = std::move(next);
        }
        std::optional<PacketsContainer> result;
        if (pending->is_ready()) {
            result = pending->try_recv();
        } else {
            auto answered = co_await pending->recv();
            result = std::move(answered);
        }
        pending.reset();
        if (!result) {
            // The batch's worker went away without answering. Only this batch is
            // lost; the batches behind it are still delivered in order.
            logger::log_limited(kLog, lost_log, logger::Level::Warn, "batch result lost");
            self->dispatched.fetch_add(1, std::memory_order_release);
            continue;
        }
        co_await deliver(self, *result);
        // After the listeners' writes: the receive loop may deliver the next
        // batch itself once it sees this.
        self->dispatched.fetch_add(1, std::memory_order_release);
        self->recycle_result(std::move(*result));
    }
}

runtime::Task<void> Inner::deliver(std::shared_ptr<Inner> self, PacketsContainer& result) {
    for (auto by_net = result.begin(); by_net != result.end(); ++by_net) {
        std::optional<network::Network> target;
        // The shard's lock cannot be held across the listener's wait (the task
        // may resume on another thread), so take a handle on the network.
        const TryRead found =
            self->networks.try_read(by_net->first, [&target](const network::Network& n) { target = n; });
        if (found == TryRead::Absent) {
            log_network_not_found(by_net->first);
            continue;
        }
        if (found == TryRead::Locked) {
            log_network_locked(self->locked_log);
            continue;
        }
        for (auto group = by_net->second.begin(); group != by_net->second.end(); ++group) {
            co_await target->dispatch_packets(group->first, std::move(group->second.buffs));
        }
    }
}

}  // namespace tarnwick_core::tarnwick
