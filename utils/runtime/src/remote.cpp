#include "runtime/remote.hpp"

#include "remote_gates.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace runtime {
namespace detail {

// How many gates of one execution context are alive, and how many of them
// still hold one of its executors.
struct GateTally {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t live = 0;
    std::size_t armed = 0;
};

struct RemoteGate {
    explicit RemoteGate(std::shared_ptr<GateTally> t) : tally(std::move(t)) {
        std::lock_guard lock(tally->mutex);
        ++tally->live;
    }
    // The executor goes before the gate counts as gone: a strand's executor
    // reaches into its context when destroyed, and the runtime's stop goes on
    // to destroy the context once no gate is counted.
    ~RemoteGate() {
        disarm();
        std::lock_guard lock(tally->mutex);
        --tally->live;
        tally->changed.notify_all();
    }
    RemoteGate(const RemoteGate&) = delete;
    RemoteGate& operator=(const RemoteGate&) = delete;

    void arm(const Executor& ex) {
        {
            std::lock_guard lock(tally->mutex);
            ++tally->armed;
        }
        std::lock_guard lock(mutex);
        executor.emplace(ex);
    }
    // Lets the executor go (destroyed here, on the calling thread), once.
    void disarm() {
        std::optional<Executor> gone;
        {
            std::lock_guard lock(mutex);
            gone.swap(executor);
        }
        if (!gone)
            return;
        gone.reset();
        std::lock_guard lock(tally->mutex);
        --tally->armed;
        tally->changed.notify_all();
    }

    std::mutex mutex;
    std::optional<Executor> executor;  // empty once the execution context shut down
    std::shared_ptr<GateTally> tally;
};

// Closes every gate of one execution context when the context shuts down:
// services shut down before the context's queues and strands are torn down,
// and a gate's executor must go before they do.
class RemoteGates : public boost::asio::execution_context::service {
public:
    using key_type = RemoteGates;
    static inline boost::asio::execution_context::id id;

    explicit RemoteGates(boost::asio::execution_context& ctx) : service(ctx) {}

    std::shared_ptr<RemoteGate> open(const Executor& ex) {
        auto gate = std::make_shared<RemoteGate>(tally_);
        gate->arm(ex);
        std::lock_guard lock(mutex_);
        if (closed_) {
            gate->disarm();
            return gate;
        }
        std::erase_if(gates_, [](const std::weak_ptr<RemoteGate>& g) { return g.expired(); });
        gates_.push_back(gate);
        return gate;
    }

    bool wait_released(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(tally_->mutex);
        return tally_->changed.wait_until(lock, deadline, [this] { return tally_->live == 0; });
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<RemoteGate>> gates;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            gates.swap(gates_);
        }
        for (auto& weak : gates) {
            if (auto gate = weak.lock())
                gate->disarm();
        }
        // A gate whose last holder is letting it go on another thread right now
        // was out of reach above; its executor must still go before the
        // context's strands do (bounded: the destructor does nothing else).
        std::unique_lock lock(tally_->mutex);
        if (!tally_->changed.wait_for(lock, std::chrono::seconds(5), [this] { return tally_->armed == 0; }))
            std::fprintf(stderr, "runtime shut down with a library callback still holding its executor\n");
    }

    std::shared_ptr<GateTally> tally_ = std::make_shared<GateTally>();
    std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::weak_ptr<RemoteGate>> gates_;
};

bool wait_remotes_released(boost::asio::execution_context& ctx, std::chrono::steady_clock::time_point deadline) {
    if (!boost::asio::has_service<RemoteGates>(ctx))
        return true;
    return boost::asio::use_service<RemoteGates>(ctx).wait_released(deadline);
}

}  // namespace detail

Remote remote(const Executor& ex) {
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    return Remote(boost::asio::use_service<detail::RemoteGates>(ctx).open(ex));
}

bool Remote::post(std::move_only_function<void()> work) const {
    if (gate_) {
        std::lock_guard lock(gate_->mutex);
        if (gate_->executor) {
            // The queued work keeps the gate, so that the runtime's stop,
            // which waits for gates, also waits for it to have run.
            boost::asio::post(*gate_->executor, [gate = gate_, w = std::move(work)]() mutable {
                w();
                w = nullptr;
            });
            return true;
        }
    }
    // Neither run nor destroyed here: the caller's thread may be one on which
    // what the work holds must not be destroyed (a library's own callback
    // thread, whose queue the work may hold the last reference to).
    std::thread([w = std::move(work)]() mutable { w = nullptr; }).detach();
    return false;
}

}  // namespace runtime
