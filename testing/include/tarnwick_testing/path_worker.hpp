#pragma once
// A recording path worker for network tests, plugged in through
// network::Options::path_worker: it records every recompute request it takes,
// in order, and can be held so that requests stay queued.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/watch.hpp"
#include "tarnwick_core/network/path_worker.hpp"

namespace tarnwick_testing {

using tarnwick_core::network::PathRequest;

// Every recompute request taken, in order. Thread-safe.
class PathRequestLog {
public:
    void record(PathRequest request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    std::vector<PathRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<PathRequest> requests_;
};

struct RecordingPathWorker {
    std::shared_ptr<PathRequestLog> log = std::make_shared<PathRequestLog>();
    // When set, the worker takes nothing until this value becomes true (a gate
    // closed for good holds the queue for ever), so a test can fill the queue
    // and then see what it held.
    std::optional<runtime::WatchReceiver<bool>> gate;
    // When true, the worker never takes anything (tests of the queue's limit).
    bool hold = false;

    // The worker's body, to put in network::Options::path_worker.
    tarnwick_core::network::PathWorker body() const;
};

}  // namespace tarnwick_testing
