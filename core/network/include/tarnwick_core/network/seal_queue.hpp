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

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "tarnwick_protocol/batch.hpp"

namespace tarnwick_core::network {

class SealQueue {
public:
    // `capacity` batches at most; `threads` sealing threads will pop.
    SealQueue(std::size_t capacity, std::size_t threads);
    SealQueue(const SealQueue&) = delete;
    SealQueue& operator=(const SealQueue&) = delete;

    // Waits for room, then queues the batch; false (batch dropped) once closed.
    bool push(tarnwick_protocol::ProcessBuffVec batch);
    // Waits for work, then moves up to `limit` batches (fewer while other threads
    // sleep, so that work spreads) to the end of `out`. 0 once closed and drained.
    std::size_t pop_some(std::vector<tarnwick_protocol::ProcessBuffVec>& out, std::size_t limit);
    void close();

private:
    const std::size_t capacity_;
    const std::size_t threads_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::deque<tarnwick_protocol::ProcessBuffVec> queue_;
    std::size_t sleeping_ = 0;  // sealing threads waiting for work
    std::size_t woken_ = 0;     // of those, woken and not yet running
    std::size_t waiting_producers_ = 0;
    bool closed_ = false;
};

}  // namespace tarnwick_core::network
