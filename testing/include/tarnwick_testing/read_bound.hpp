#pragma once
// ReadBound: stops a device's reads when a test runs past its bound, so no
// blocking read outlives the test. `Io` is anything with a const `stop()` that
// ends a blocked read (the TAP device's IO).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnwick_testing {

template <class Io>
class ReadBound {
public:
    ReadBound(const Io& io, std::chrono::seconds limit)
        : thread_([this, io, limit] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; }))
                  io.stop();
          }) {}
    ReadBound(const ReadBound&) = delete;
    ReadBound& operator=(const ReadBound&) = delete;
    ~ReadBound() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace tarnwick_testing
