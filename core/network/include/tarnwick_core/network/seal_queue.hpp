#pragma once
// SealQueue: hands batches from the thread that reads frames to the sealing
// threads (Network::process_buff_vec).
//
// A queue that wakes a thread per item spends more on futex calls than on
// sealing when batches are single frames. Here a sealing thread takes several
// batches per visit, and a push wakes a sleeping thread only when the threads
// already running (or already woken) are not enough for what is queued.
//
//   SealQueue queue(1024, threads);
//   producer:        queue.push(std::move(process_half));   // waits while full
//   sealing thread:  std::vector<ProcessBuffVec> work;
//                    while (queue.pop_some(work, 16)) { for (auto& b : work) net.process_buff_vec(std::move(b)); work.clear(); }
//
// close() ends the input: pushes fail (the batch is dropped, which marks it done
// and not sealed), and pop_some gives 0 once the queue is drained.
//
// BasicSealQueue<Item> is the same queue for an item that carries a batch with
// what its sealing needs besides (the TAP pipeline's batch and framed path).

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "tarnwick_protocol/batch.hpp"

namespace tarnwick_core::network {

template <class Item>
class BasicSealQueue {
public:
    // `capacity` batches at most; `threads` sealing threads will pop.
    BasicSealQueue(std::size_t capacity, std::size_t threads)
        : capacity_(std::max<std::size_t>(1, capacity)), threads_(std::max<std::size_t>(1, threads)) {}
    BasicSealQueue(const BasicSealQueue&) = delete;
    BasicSealQueue& operator=(const BasicSealQueue&) = delete;

    // Waits for room, then queues the batch; false (batch dropped) once closed.
    bool push(Item batch);
    // push() for a thread that must not wait: false (batch dropped) when the
    // queue is full or closed.
    bool try_push(Item batch);
    // Waits for work, then moves up to `limit` batches (fewer while other threads
    // sleep, so that work spreads) to the end of `out`. 0 once closed and drained.
    std::size_t pop_some(std::vector<Item>& out, std::size_t limit);
    void close();

private:
    // A running thread comes back for more within a few frames' sealing time; a
    // new thread is worth its wake-up only when at least this many batches per
    // running thread are waiting.
    static constexpr std::size_t kBacklogPerThread = 2;

    const std::size_t capacity_;
    const std::size_t threads_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::deque<Item> queue_;
    std::size_t sleeping_ = 0;  // sealing threads waiting for work
    std::size_t woken_ = 0;     // of those, woken and not yet running
    std::size_t waiting_producers_ = 0;
    bool closed_ = false;

    bool push(Item batch, bool wait);
};

using SealQueue = BasicSealQueue<tarnwick_protocol::ProcessBuffVec>;

template <class Item>
bool BasicSealQueue<Item>::push(Item batch) {
    return push(std::move(batch), true);
}

template <class Item>
bool BasicSealQueue<Item>::try_push(Item batch) {
    return push(std::move(batch), false);
}

template <class Item>
bool BasicSealQueue<Item>::push(Item batch, bool wait) {
    bool wake = false;
    {
        std::unique_lock lock(mutex_);
        while (wait && !closed_ && queue_.size() >= capacity_) {
            ++waiting_producers_;
            room_.wait(lock);
            --waiting_producers_;
        }
        if (closed_ || queue_.size() >= capacity_)
            return false;  // `batch` is dropped by the caller's frame: done, not sealed
        queue_.push_back(std::move(batch));
        const std::size_t can_wake = sleeping_ - std::min(sleeping_, woken_);
        const std::size_t running = threads_ - std::min(threads_, can_wake);
        if (can_wake > 0 && (running == 0 || queue_.size() > running * kBacklogPerThread)) {
            ++woken_;
            wake = true;
        }
    }
    if (wake)
        work_.notify_one();
    return true;
}

template <class Item>
std::size_t BasicSealQueue<Item>::pop_some(std::vector<Item>& out, std::size_t limit) {
    bool room = false;
    std::size_t taken = 0;
    {
        std::unique_lock lock(mutex_);
        while (queue_.empty() && !closed_) {
            ++sleeping_;
            work_.wait(lock);
            --sleeping_;
            if (woken_ > 0)
                --woken_;
        }
        // Leave a share for the threads that are on their way.
        const std::size_t share = (queue_.size() + woken_) / (woken_ + 1);
        taken = std::min({limit, queue_.size(), std::max<std::size_t>(1, share)});
        for (std::size_t i = 0; i < taken; ++i) {
            out.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        room = taken > 0 && waiting_producers_ > 0;
    }
    if (room)
        room_.notify_all();
    return taken;
}

template <class Item>
void BasicSealQueue<Item>::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    work_.notify_all();
    room_.notify_all();
}

extern template class BasicSealQueue<tarnwick_protocol::ProcessBuffVec>;

}  // namespace tarnwick_core::network
