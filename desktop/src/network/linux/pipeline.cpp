// The pipeline behind the TAP reader: sorting, sealing threads, the ordered
// send task and the flooding task.

#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "crash_report/crash_report.hpp"
#include "logger/logger.hpp"
#include "pipeline_state.hpp"
#include "runtime/time.hpp"
#include "tarnwick_core/ethernet.hpp"
#include "../../desktop_log.hpp"

namespace tarnwick_desktop::network::linux {

namespace detail {

bool ByteBudget::acquire(std::size_t n) {
    std::unique_lock lock(mutex_);
    ++waiters_;
    room_.wait(lock, [&] { return closed_ || fits(n); });
    --waiters_;
    if (closed_)
        return false;
    held_ += n;
    return true;
}

bool ByteBudget::try_acquire(std::size_t n) {
    std::lock_guard lock(mutex_);
    if (closed_ || !fits(n))
        return false;
    held_ += n;
    return true;
}

void ByteBudget::release(std::size_t n) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        held_ -= n;
        wake = waiters_ > 0;
    }
    if (wake)
        room_.notify_all();
}

void ByteBudget::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    room_.notify_all();
}

std::size_t ByteBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

void Shared::network_stopped() {
    stopping.store(true, std::memory_order_seq_cst);
    (void)wake_tx.try_send(Wake{});
    if (on_stop)
        on_stop();
}

Shared::~Shared() {
    for (std::thread& t : threads) {
        if (t.joinable())
            t.detach();
    }
}

Running::Running(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->running;
}

Running::~Running() {
    {
        std::lock_guard lock(shared_->mutex);
        --shared_->running;
    }
    shared_->ended.notify_all();
}

namespace {

// Waits until the batch is done: true, or false when the network stopped first.
runtime::Task<bool> wait_done(const std::shared_ptr<tarnwick_protocol::BatchCompletion>& completion,
                              const Network& network, const Shared& shared, runtime::Receiver<Wake>& wake_rx) {
    if (completion->is_done())
        co_return true;
    completion->on_done([tx = shared.wake_tx] { (void)tx.try_send(Wake{}); });
    for (;;) {
        if (completion->is_done())
            co_return true;
        if (network.is_stopped() || shared.stopping.load(std::memory_order_seq_cst))
            co_return false;
        std::optional<Wake> woken = co_await wake_rx.recv();
        if (!woken)
            co_return completion->is_done();
    }
}

runtime::Task<void> flood_task(Network network, runtime::Receiver<FloodItem> rx,
                               [[maybe_unused]] std::unique_ptr<Running> running) {
    for (;;) {
        std::optional<FloodItem> item = co_await rx.recv();
        if (!item)
            break;
        for (Buff& frame : item->frames) {
            auto done = co_await network.process_local_frame_buff(std::move(frame));
            if (!done)
                kLog.error("process_local_frame_buff", logger::field("error", done.error().to_string()));
        }
    }
}

void seal_loop(Network network, const std::shared_ptr<SealQueue>& queue) {
    std::vector<ProcessItem> work;
    work.reserve(kSealTake);
    while (queue->pop_some(work, kSealTake) > 0) {
        for (ProcessItem& item : work) {
            // The batch is marked done when process_buff_vec lets go of it,
            // after the path is written into the item's Framed.
            network.process_buff_vec(std::move(item.batch), item.framed->path);
        }
        work.clear();
    }
}

// Ends with the network's stop (Network::stop aborts the network's tasks, and
// with this one its frame and the guard in it).
struct StopGuard {
    std::weak_ptr<Shared> shared;
    StopGuard(const StopGuard&) = delete;
    StopGuard& operator=(const StopGuard&) = delete;
    explicit StopGuard(std::weak_ptr<Shared> s) : shared(std::move(s)) {}
    ~StopGuard() {
        if (auto s = shared.lock())
            s->network_stopped();
    }
};

runtime::Task<void> stop_guard([[maybe_unused]] std::unique_ptr<StopGuard> guard) {
    for (;;)
        co_await runtime::sleep(std::chrono::hours(24));
}

}  // namespace

runtime::Task<void> send_task(Network network, runtime::Receiver<SendItem> rx, runtime::Receiver<Wake> wake_rx,
                              std::shared_ptr<Shared> shared, [[maybe_unused]] std::unique_ptr<Running> running) {
    for (;;) {
        std::optional<SendItem> item = co_await rx.recv();
        if (!item)
            break;
        // The item keeps the batch's flag; no copy of it outlives the item, so
        // the flag goes with the last buffers of a batch given up.
        const bool done = co_await wait_done(item->batch.completion, network, *shared, wake_rx);
        if (done && item->batch.completion->is_sealed() && item->framed->path) {
            const std::size_t frames = item->batch.buffs.size();
            auto sent = co_await network.send_data_buff_vec(std::move(item->batch), *item->framed->path);
            (void)sent;  // transport errors drop the batch's rest, without a log
            shared->stats.frames_sent.fetch_add(frames, std::memory_order_relaxed);
            shared->stats.batches_sent.fetch_add(1, std::memory_order_relaxed);
        } else {
            // Not done: dropping parks the buffers until the sealing thread lets go.
            item.reset();
            shared->stats.batches_dropped.fetch_add(1, std::memory_order_relaxed);
        }
        // After the send: a batch the reader sends itself from now on leaves behind this one.
        shared->queued_sends.fetch_sub(1, std::memory_order_release);
    }
}

}  // namespace detail

namespace {

using detail::Room;

// Charges the frames' buffers to the network's byte budget, waiting for room
// (or not); none once the pipeline closes, or when it would have to wait.
std::optional<detail::Charge> take_charge(Pipeline::State& s, const std::vector<Buff>& frames, Room room) {
    std::size_t bytes = 0;
    for (const Buff& f : frames)
        bytes += f.capacity();
    if (!(room == Room::Wait ? s.shared->budget->acquire(bytes) : s.shared->budget->try_acquire(bytes)))
        return std::nullopt;
    return std::optional<detail::Charge>(std::in_place, s.shared->budget, bytes);
}

// A batch left behind for want of room, by a submission that must not wait:
// true while the pipeline is open (it goes on), like a successful submission.
bool refused(const Pipeline::State& s) {
    s.shared->stats.batches_dropped.fetch_add(1, std::memory_order_relaxed);
    return !s.shared->closing.load(std::memory_order_seq_cst);
}

// A batch of at most this many bytes (an acknowledgement, a ping, a DNS query)
// is sealed by the thread that submits it: sealing it costs well under a
// microsecond, while handing it to a sealing thread costs that thread's
// wake-up and a second wake-up of the send task, and adds both to the round
// trip. Larger batches go to the sealing threads, which seal in parallel,
// unless the submitter seals them itself (Bulk::Here).
constexpr std::size_t kSealInlineBytes = 512;

}  // namespace

bool detail::seals_at_once(const std::vector<Buff>& frames) {
    std::size_t bytes = 0;
    for (const Buff& f : frames) {
        bytes += f.len();
        if (bytes > kSealInlineBytes)
            return false;  // a segmentation batch stops at its first frame
    }
    return true;
}

namespace {

// Queues both halves of one batch: the sealing half first (or seals it at
// once), so that every batch the send task meets is sealed or queued for it.
bool send_batch(Pipeline::State& s, const tarnwick_identity::id::DeviceID& peer, std::vector<Buff> frames,
                detail::Charge charge, Room room, detail::Bulk bulk = detail::Bulk::ToSealers) {
    const bool here = bulk == detail::Bulk::Here || detail::seals_at_once(frames);
    auto [process, send] = tarnwick_protocol::make_batch(peer, std::move(frames));
    auto framed = std::make_shared<detail::Framed>();
    if (here) {
        if (s.shared->closing.load(std::memory_order_seq_cst))
            return false;  // closed: like a push into the closed queue
        s.network.process_buff_vec(std::move(process), framed->path);
        // Run to completion: with nothing queued for the send task, this batch
        // is next in line, and the calling thread sends it without waking the
        // task. What the socket cannot take now goes the queued way.
        if (framed->path && send.completion->is_sealed() &&
            s.shared->queued_sends.load(std::memory_order_acquire) == 0) {
            const std::size_t frames = send.buffs.size();
            if (s.network.try_send_data_buff_vec(send, *framed->path)) {
                s.shared->stats.frames_sent.fetch_add(frames, std::memory_order_relaxed);
                s.shared->stats.batches_sent.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
            // Partly sent: the rest is counted by the send task.
            s.shared->stats.frames_sent.fetch_add(frames - send.buffs.size(), std::memory_order_relaxed);
        }
    } else if (room == Room::NoWait) {
        // Dropped here, the sealing half is done and not sealed: the send task
        // gives up its other half, as for a failed sealing.
        if (!s.seal->try_push(detail::ProcessItem{std::move(process), framed}))
            return refused(s);
    } else if (!s.seal->push(detail::ProcessItem{std::move(process), framed})) {
        return false;
    }
    s.shared->queued_sends.fetch_add(1, std::memory_order_acq_rel);
    detail::SendItem item{std::move(send), std::move(framed), std::move(charge)};
    const bool queued = room == Room::Wait ? s.send_tx.blocking_send(std::move(item)).has_value()
                                           : s.send_tx.try_send(std::move(item)).has_value();
    if (!queued) {
        s.shared->queued_sends.fetch_sub(1, std::memory_order_release);
        return room == Room::Wait ? false : refused(s);
    }
    return true;
}

}  // namespace

std::expected<Pipeline, SpawnError> Pipeline::start(Network network, std::size_t threads, Options options) {
    auto [wake_tx, wake_rx] = runtime::channel<detail::Wake>(1);
    auto shared = std::make_shared<detail::Shared>(options.memory_budget, wake_tx, std::move(options.on_stop));
    auto seal = std::make_shared<detail::SealQueue>(options.slots, threads);
    auto [send_tx, send_rx] = runtime::channel<detail::SendItem>(options.slots);
    auto [flood_tx, flood_rx] = runtime::channel<detail::FloodItem>(options.slots);
    auto state = std::make_shared<State>(State{network, shared, detail::SealInput(seal), send_tx, flood_tx, nullptr});
    Pipeline pipeline(state);
    const runtime::Executor executor = network.executor();

    (void)crash_report::spawn_with_hub(
        executor, detail::flood_task(network, std::move(flood_rx), std::make_unique<detail::Running>(shared)),
        "tap flood");
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            auto running =
                std::make_shared<std::unique_ptr<detail::Running>>(std::make_unique<detail::Running>(shared));
            // Plain, unnamed threads: each takes a hub of its own from the
            // main hub on its first event (crash_report/hub.hpp).
            std::thread sealer([network, seal, running] {
                const std::unique_ptr<detail::Running> mine = std::move(*running);
                detail::seal_loop(network, seal);
            });
            std::lock_guard lock(shared->mutex);
            shared->threads.push_back(std::move(sealer));
        } catch (const std::system_error&) {
            // What started ends as its queue and channels close.
            pipeline.close();
            return std::unexpected(SpawnError{SpawnError::Kind::ThreadSpawn, "failed to spawn thread"});
        }
    }
    (void)crash_report::spawn_with_hub(executor,
                                       detail::send_task(network, std::move(send_rx), std::move(wake_rx), shared,
                                                         std::make_unique<detail::Running>(shared)),
                                       "tap send");
    network.append_task(detail::stop_guard(std::make_unique<detail::StopGuard>(shared)), "tap stop guard");
    return pipeline;
}

namespace detail {

bool submit(Pipeline::State& s, std::vector<Buff> frames, Room room, Bulk bulk) {
    if (frames.empty())
        return true;
    const auto header = tarnwick_core::ethernet::frame::EthernetHeader::parse(frames.front().bytes());
    if (!header) {
        kLog.error(fmt::format("invalid ethernet header: {}", header.error().debug()));
        return true;
    }
    std::optional<tarnwick_identity::id::DeviceID> peer;
    if (!header->dst.is_group()) {
        peer = s.network.lookup_mac(header->dst);
        if (!peer)
            return true;  // nobody announced that MAC: dropped without a word
    }
    std::optional<detail::Charge> charge = take_charge(s, frames, room);
    if (!charge)
        return room == Room::Wait ? false : refused(s);

    if (!peer) {
        const std::size_t n = frames.size();
        detail::FloodItem item{std::move(frames), std::move(*charge)};
        if (room == Room::NoWait) {
            if (!s.flood_tx.try_send(std::move(item)))
                return refused(s);
        } else if (!s.flood_tx.blocking_send(std::move(item))) {
            return false;
        }
        s.shared->stats.floods.fetch_add(n, std::memory_order_relaxed);
        return true;
    }
    return send_batch(s, *peer, std::move(frames), std::move(*charge), room, bulk);
}

}  // namespace detail

bool Pipeline::submit(std::vector<Buff> frames) const {
    return detail::submit(*state_, std::move(frames), Room::Wait);
}

bool Pipeline::submit_to(const tarnwick_identity::id::DeviceID& peer, std::vector<Buff> frames) const {
    if (frames.empty())
        return true;
    State& s = *state_;
    std::optional<detail::Charge> charge = take_charge(s, frames, Room::Wait);
    if (!charge)
        return false;
    return send_batch(s, peer, std::move(frames), std::move(*charge), Room::Wait);
}

void Pipeline::close() const {
    State& s = *state_;
    s.shared->closing.store(true, std::memory_order_seq_cst);
    s.shared->budget->close();
    s.seal->close();
    s.send_tx.close();
    s.flood_tx.close();
}

bool Pipeline::closing() const {
    const detail::Shared& s = *state_->shared;
    return s.closing.load(std::memory_order_seq_cst) || s.stopping.load(std::memory_order_seq_cst);
}

bool Pipeline::finish(std::chrono::milliseconds limit) const {
    close();
    detail::Shared& s = *state_->shared;
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(s.mutex);
        if (!s.ended.wait_for(lock, limit, [&] { return s.running == 0; }))
            return false;
        threads.swap(s.threads);
    }
    for (std::thread& t : threads)
        t.join();  // every one has left its loop: this waits only for its exit
    return true;
}

const Stats& Pipeline::stats() const {
    return state_->shared->stats;
}

}  // namespace tarnwick_desktop::network::linux
