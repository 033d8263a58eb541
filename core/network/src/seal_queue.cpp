#include "tarnwick_core/network/seal_queue.hpp"

#include <algorithm>
#include <utility>

namespace tarnwick_core::network {

namespace {
// A running thread comes back for more within a few frames' sealing time; a new
// thread is worth its wake-up only when at least this many batches per running
// thread are waiting.
constexpr std::size_t kBacklogPerThread = 2;
}  // namespace

SealQueue::SealQueue(std::size_t capacity, std::size_t threads)
    : capacity_(std::max<std::size_t>(1, capacity)), threads_(std::max<std::size_t>(1, threads)) {}

bool SealQueue::push(tarnwick_protocol::ProcessBuffVec batch) {
    bool wake = false;
    {
        std::unique_lock lock(mutex_);
        while (!closed_ && queue_.size() >= capacity_) {
            ++waiting_producers_;
            room_.wait(lock);
            --waiting_producers_;
        }
        if (closed_)
            return false;  // `batch` is dropped by the caller's frame: done, not sealed
        queue_.push_back(std::move(batch));
        const std::size_t running = threads_ - std::min(threads_, sleeping_ - std::min(sleeping_, woken_));
        const std::size_t can_wake = sleeping_ - std::min(sleeping_, woken_);
        if (can_wake > 0 && (running == 0 || queue_.size() > running * kBacklogPerThread)) {
            ++woken_;
            wake = true;
        }
    }
    if (wake)
        work_.notify_one();
    return true;
}

std::size_t SealQueue::pop_some(std::vector<tarnwick_protocol::ProcessBuffVec>& out, std::size_t limit) {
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

void SealQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    work_.notify_all();
    room_.notify_all();
}

}  // namespace tarnwick_core::network
