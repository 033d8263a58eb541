#pragma once
// TaskList: the handles of an object's background tasks, in start order, behind
// a short-held mutex (held only to append or to abort, never across a wait).

#include <mutex>
#include <utility>
#include <vector>

#include "runtime/task.hpp"

namespace tarnwick_core {

class TaskList {
public:
    void append(runtime::TaskHandle handle) {
        std::lock_guard lock(mutex_);
        handles_.push_back(std::move(handle));
    }
    // Aborts every task in list order; the handles stay in the list.
    void abort_all() const {
        std::lock_guard lock(mutex_);
        for (const auto& h : handles_)
            h.abort();
    }
    // Takes every handle out, aborting each in list order; the list is empty afterwards.
    void drain_and_abort() {
        std::vector<runtime::TaskHandle> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(handles_);
        }
        for (const auto& h : taken)
            h.abort();
    }
    std::vector<runtime::TaskHandle> snapshot() const {
        std::lock_guard lock(mutex_);
        return handles_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return handles_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<runtime::TaskHandle> handles_;
};

}  // namespace tarnwick_core
