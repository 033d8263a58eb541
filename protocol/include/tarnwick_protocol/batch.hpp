#pragma once
// A batch of outgoing frames travels as two halves that share one completion flag:
// - SendBuffVec owns the buffers and goes to the ordered send task;
// - ProcessBuffVec refers to the same buffers (without owning them) and goes to
//   a sealing thread, which rewrites them in place.
// Dropping the ProcessBuffVec marks the batch done (seq_cst exchange) and wakes
// whoever waits; whether every frame was sealed travels with the flag. The send
// side touches the buffers only after it has seen the batch done, and leaves
// its list unchanged until then. It may drop its SendBuffVec at any time
// (a task aborted, a queue drained, the runtime stopped): buffers of a batch
// that is not done yet are parked with the flag and released only once the
// sealing side has let go of them.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "tarnwick_identity/id.hpp"
#include "tarnwick_protocol/buff.hpp"

namespace tarnwick_protocol {

using tarnwick_identity::id::DeviceID;

class BatchCompletion {
public:
    // True once the ProcessBuffVec was dropped.
    bool is_done() const { return done_.load(std::memory_order_seq_cst); }
    // True when the sealing side marked every frame sealed; meaningful once done.
    bool is_sealed() const { return sealed_.load(std::memory_order_seq_cst); }
    // Blocks the calling thread until done (for thread-based waiters).
    void wait() const { done_.wait(false, std::memory_order_seq_cst); }
    // Runs `waker` once when the batch is done: at once on the calling thread
    // if it already is, else on the thread that drops the ProcessBuffVec.
    // A later call replaces a waker that has not run yet.
    void on_done(std::function<void()> waker);

private:
    friend class ProcessBuffVec;
    friend struct SendBuffVec;
    void mark_sealed() { sealed_.store(true, std::memory_order_seq_cst); }
    void complete();
    // Keeps the buffers of a dropped send half until the batch is done
    // (drops them at once when it already is).
    void keep_until_done(std::vector<Buff> buffs);

    std::atomic<bool> done_{false};
    std::atomic<bool> sealed_{false};
    std::mutex waker_mutex_;  // guards waker_ and parked_
    std::function<void()> waker_;
    std::vector<Buff> parked_;
};

// The owning half. Moving it keeps the buffers in place (the vector's element
// block moves with it); destroying or assigning over it before the batch is
// done parks the buffers with the completion flag instead of freeing them.
struct SendBuffVec {
    std::vector<Buff> buffs;
    std::shared_ptr<BatchCompletion> completion;
    DeviceID peer;

    SendBuffVec() = default;
    SendBuffVec(std::vector<Buff> b, std::shared_ptr<BatchCompletion> c, DeviceID p)
        : buffs(std::move(b)), completion(std::move(c)), peer(p) {}
    SendBuffVec(SendBuffVec&& other) noexcept
        : buffs(std::move(other.buffs)), completion(std::move(other.completion)), peer(other.peer) {}
    SendBuffVec& operator=(SendBuffVec&& other) noexcept;
    SendBuffVec(const SendBuffVec&) = delete;
    SendBuffVec& operator=(const SendBuffVec&) = delete;
    ~SendBuffVec() { release(); }

private:
    void release() noexcept;
};

class ProcessBuffVec {
public:
    ProcessBuffVec(std::shared_ptr<BatchCompletion> completion, Buff* first, std::size_t count, DeviceID peer)
        : completion_(std::move(completion)), first_(first), count_(count), peer_(peer) {}
    ProcessBuffVec(ProcessBuffVec&& other) noexcept;
    ProcessBuffVec& operator=(ProcessBuffVec&& other) noexcept;
    ProcessBuffVec(const ProcessBuffVec&) = delete;
    ProcessBuffVec& operator=(const ProcessBuffVec&) = delete;
    // Marks the batch done and releases this share of the flag.
    ~ProcessBuffVec();

    std::span<Buff> buffs() const { return {first_, count_}; }
    std::size_t size() const { return count_; }
    const DeviceID& peer() const { return peer_; }
    // Records that every frame of the batch was sealed and framed.
    void mark_sealed() {
        if (completion_)
            completion_->mark_sealed();
    }

private:
    void release();
    std::shared_ptr<BatchCompletion> completion_;
    Buff* first_ = nullptr;
    std::size_t count_ = 0;
    DeviceID peer_;
};

// Makes both halves of one batch for `peer` with a fresh, not-done flag.
std::pair<ProcessBuffVec, SendBuffVec> make_batch(DeviceID peer, std::vector<Buff> buffs);

}  // namespace tarnwick_protocol
