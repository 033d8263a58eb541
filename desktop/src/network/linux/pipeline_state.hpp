#pragma once
// Inside the packet pipeline: the items of its sealing queue and its two
// channels, the byte budget, the state its threads and tasks share, and the
// ordered send task. Tests reach it through the module's source directory.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_core/network/seal_queue.hpp"
#include "tarnwick_core/path.hpp"
#include "tarnwick_desktop/network/linux.hpp"
#include "tarnwick_protocol/batch.hpp"

namespace tarnwick_desktop::network::linux::detail {

// Bytes of buffer storage the pipeline holds. acquire() waits until the
// amount fits; a single amount larger than the whole budget is let through
// when nothing else is held, so no read can wait forever.
class ByteBudget {
public:
    explicit ByteBudget(std::size_t limit) : limit_(limit) {}
    // False when the budget was closed (the pipeline is closing).
    bool acquire(std::size_t n);
    // acquire() for a thread that must not wait: false when it would wait, or
    // once closed.
    bool try_acquire(std::size_t n);
    void release(std::size_t n);
    void close();
    std::size_t held() const;

private:
    bool fits(std::size_t n) const { return held_ == 0 || held_ + n <= limit_; }

    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::size_t limit_;
    std::size_t held_ = 0;
    std::size_t waiters_ = 0;
    bool closed_ = false;
};

// An amount taken from the budget; given back when the item holding it goes.
class Charge {
public:
    Charge() = default;
    Charge(std::shared_ptr<ByteBudget> budget, std::size_t n) : budget_(std::move(budget)), n_(n) {}
    Charge(Charge&& other) noexcept : budget_(std::move(other.budget_)), n_(std::exchange(other.n_, 0)) {}
    Charge& operator=(Charge&& other) noexcept {
        if (this != &other) {
            reset();
            budget_ = std::move(other.budget_);
            n_ = std::exchange(other.n_, 0);
        }
        return *this;
    }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { reset(); }

private:
    void reset() {
        if (budget_ && n_ > 0)
            budget_->release(n_);
        budget_.reset();
        n_ = 0;
    }
    std::shared_ptr<ByteBudget> budget_;
    std::size_t n_ = 0;
};

// The path a batch was framed for: written by the sealing thread before it
// marks the batch done, read by the send task after it saw the batch done.
struct Framed {
    std::optional<tarnwick_core::path::Path> path;
};

struct ProcessItem {
    tarnwick_protocol::ProcessBuffVec batch;
    std::shared_ptr<Framed> framed;
};

using SealQueue = tarnwick_core::network::BasicSealQueue<ProcessItem>;

// Batches a sealing thread takes per visit to the queue at most.
inline constexpr std::size_t kSealTake = 16;

// The pipeline's hold on the sealing queue: the queue closes when the last
// pipeline handle goes (as a channel does with its last sender), so that the
// sealing threads end.
class SealInput {
public:
    explicit SealInput(std::shared_ptr<SealQueue> queue) : queue_(std::move(queue)) {}
    SealInput(SealInput&&) noexcept = default;
    SealInput& operator=(SealInput&&) = delete;
    SealInput(const SealInput&) = delete;
    SealInput& operator=(const SealInput&) = delete;
    ~SealInput() {
        if (queue_)
            queue_->close();
    }
    SealQueue& operator*() const { return *queue_; }
    SealQueue* operator->() const { return queue_.get(); }

private:
    std::shared_ptr<SealQueue> queue_;
};

struct SendItem {
    tarnwick_protocol::SendBuffVec batch;
    std::shared_ptr<Framed> framed;
    Charge charge;
};

struct FloodItem {
    std::vector<Buff> frames;
    Charge charge;
};

// A wake-up of the send task: a batch got done, or the network stopped.
struct Wake {};

// What the threads and tasks share (never the channel senders nor the sealing
// queue's input, so that they close when the pipeline's handles are gone).
struct Shared {
    explicit Shared(std::size_t budget_bytes, runtime::Sender<Wake> wake, std::function<void()> stop_hook)
        : budget(std::make_shared<ByteBudget>(budget_bytes)), wake_tx(std::move(wake)), on_stop(std::move(stop_hook)) {}

    Stats stats;
    std::shared_ptr<ByteBudget> budget;
    runtime::Sender<Wake> wake_tx;
    std::function<void()> on_stop;
    std::atomic<bool> stopping{false};  // the network stopped
    std::atomic<bool> closing{false};   // no more input
    // Items given to the send task that it has not finished with. At 0 nothing
    // is ahead of a new batch, and the submitting thread may send it itself.
    std::atomic<std::size_t> queued_sends{0};

    // The network stopped: the send task stops waiting, the reads stop.
    void network_stopped();

    // Threads and tasks still running, for Pipeline::finish.
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
    // The pipeline's threads. Nothing joins them in production; finish() does,
    // so that a program that waits for its pipeline also waits for the threads'
    // own cleanup (their sealing contexts). The rest are detached here.
    std::vector<std::thread> threads;
    ~Shared();
};

// Counts one running thread or task for as long as it lives (made before the
// thread or task starts, handed to it).
class Running {
public:
    explicit Running(std::shared_ptr<Shared> shared);
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running();

private:
    std::shared_ptr<Shared> shared_;
};

// The ordered send task: takes batches in queue order, waits for each one's
// sealing without spinning (the sealing side's completion wakes it), gives it
// up when the network stops, and sends a sealed batch to the endpoint of the
// path it was framed for.
runtime::Task<void> send_task(Network network, runtime::Receiver<SendItem> rx, runtime::Receiver<Wake> wake_rx,
                              std::shared_ptr<Shared> shared, [[maybe_unused]] std::unique_ptr<Running> running);

class ReaderRole;  // reader.hpp

// What a submission does when the budget, a queue or a channel is full: the
// "tap-read" thread waits for room; the receive thread, reading in the reader's
// place, never waits and drops the batch instead (counted in batches_dropped;
// it reads only while the pipeline is idle, so this takes a race).
enum class Room : std::uint8_t { Wait, NoWait };

}  // namespace tarnwick_desktop::network::linux::detail

namespace tarnwick_desktop::network::linux {

struct Pipeline::State {
    Network network;
    std::shared_ptr<detail::Shared> shared;
    detail::SealInput seal;
    runtime::Sender<detail::SendItem> send_tx;
    runtime::Sender<detail::FloodItem> flood_tx;
    // The TAP reader's role, for a pipeline that reads a device (set before the
    // pipeline is shared, never changed after).
    std::shared_ptr<detail::ReaderRole> reader;
};

namespace detail {

// Whether a batch of these frames is small enough to be sealed by the thread
// that submits it (an acknowledgement, a ping, a DNS query).
bool seals_at_once(const std::vector<Buff>& frames);

// Who seals a batch too large to be sealed at once: the sealing threads, or the
// submitting thread itself. Handing a batch of a segmentation-offload read to a
// sealing thread costs more CPU than sealing it (the thread's wake-up, the send
// task's wake-up, the frames' bytes moving between cores: on a virtual machine
// about 3 us per frame against under 1 us of sealing), so the TAP reader seals
// its reads itself while it keeps up with the device (kBacklogReads).
enum class Bulk : std::uint8_t { ToSealers, Here };

// Pipeline::submit with the choice of waiting for room and of who seals bulk.
bool submit(Pipeline::State& s, std::vector<Buff> frames, Room room, Bulk bulk = Bulk::ToSealers);

struct PipelineAccess {
    static Pipeline::State& state(const Pipeline& pipeline) { return *pipeline.state_; }
};

}  // namespace detail

}  // namespace tarnwick_desktop::network::linux
