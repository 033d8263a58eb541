#include "runtime/task.hpp"

#include "remote_gates.hpp"
#include "runtime/report.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include <pthread.h>

#include <condition_variable>
#include <cstdio>

namespace runtime {
namespace detail {

class TaskRegistry;

struct TaskState : Waitable {
    explicit TaskState(Executor ex) : strand(boost::asio::make_strand(std::move(ex))) {}

    // Dropped (under mutex) when the task ends: a strand must not outlive its
    // io_context, while a handle may.
    std::optional<boost::asio::strand<Executor>> strand;
    // Bound to the task's completion handler; emitted only on the strand.
    boost::asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    std::atomic<bool> aborted{false};
    WaitList joiners;  // guarded by mutex

    TaskRegistry* registry = nullptr;
    std::list<std::weak_ptr<TaskState>>::iterator registry_pos;
};

// Per-execution-context list of live spawned tasks, so that a Runtime can
// abort them all when it stops.
class TaskRegistry : public boost::asio::execution_context::service {
public:
    using key_type = TaskRegistry;
    static inline boost::asio::execution_context::id id;

    explicit TaskRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

    void add(const std::shared_ptr<TaskState>& st) {
        std::lock_guard lock(mutex_);
        st->registry = this;
        st->registry_pos = live_.insert(live_.end(), st);
    }

    void remove(TaskState& st) {
        std::lock_guard lock(mutex_);
        live_.erase(st.registry_pos);
        if (live_.empty())
            idle_.notify_all();
    }

    // The io_context is going away: tasks that never ended give up their strands.
    void shutdown() override {
        std::vector<std::shared_ptr<TaskState>> left;
        {
            std::lock_guard lock(mutex_);
            for (auto& w : live_)
                if (auto st = w.lock())
                    left.push_back(std::move(st));
        }
        for (auto& st : left) {
            std::optional<boost::asio::strand<Executor>> strand;
            std::lock_guard lock(st->mutex);
            strand.swap(st->strand);
        }
    }

    // Aborts all live tasks (again, for tasks started meanwhile) until none is
    // left or the time is up. Gives true when none is left.
    bool abort_all_and_wait(std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex_);
        while (!live_.empty()) {
            std::vector<std::shared_ptr<TaskState>> tasks;
            for (auto it = live_.begin(); it != live_.end();) {
                // A task whose start was dropped unrun has no state left: forget it.
                if (auto st = it->lock()) {
                    tasks.push_back(std::move(st));
                    ++it;
                } else {
                    it = live_.erase(it);
                }
            }
            if (tasks.empty())
                break;
            lock.unlock();
            for (auto& st : tasks)
                TaskHandle(st).abort();
            tasks.clear();
            lock.lock();
            auto step = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
            idle_.wait_until(lock, step, [this] { return live_.empty(); });
            if (std::chrono::steady_clock::now() >= deadline)
                break;
        }
        return live_.empty();
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::list<std::weak_ptr<TaskState>> live_;
};

namespace {

struct TaskCompletion {
    std::shared_ptr<TaskState> st;

    void operator()(std::exception_ptr e) const {
        // Runs on the task's strand, before the coroutine's frame is gone.
        if (e) {
            if (runtime::is_cancellation(e))
                st->aborted = true;
            else
                runtime::report_failure(e);
        }
        st->signal.slot().clear();
        std::optional<boost::asio::strand<Executor>> strand;  // released outside the lock
        {
            Wakeups wake;
            std::lock_guard lock(st->mutex);
            st->finished = true;
            strand.swap(st->strand);
            wake.wake_all(st->joiners);
        }
        if (st->registry)
            st->registry->remove(*st);
    }
};

}  // namespace
}  // namespace detail

bool is_cancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == boost::asio::error::operation_aborted;
    } catch (const boost::asio::multiple_exceptions& err) {
        // Every branch of a `||` race ended, e.g. all were aborted together.
        return is_cancellation(err.first_exception());
    } catch (...) {
        return false;
    }
}

void report_failure(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& err) {
        std::fprintf(stderr, "task ended with an exception: %s\n", err.what());
    } catch (...) {
        std::fprintf(stderr, "task ended with an unknown exception\n");
    }
}

void TaskHandle::abort() const {
    if (!state_ || state_->finished)
        return;
    std::optional<boost::asio::strand<Executor>> strand;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->finished || !state_->strand)
            return;
        strand = state_->strand;
    }
    boost::asio::post(*strand, [st = state_] {
        if (!st->finished)
            st->signal.emit(boost::asio::cancellation_type::terminal);
    });
}

bool TaskHandle::is_finished() const {
    return !state_ || state_->finished;
}

bool TaskHandle::is_aborted() const {
    return state_ && state_->aborted;
}

Task<void> TaskHandle::join() const {
    auto st = state_;
    if (!st || st->finished)
        co_return;
    auto node = std::make_shared<detail::WaitNode>();
    co_await detail::async_wait(st, st->joiners, node, [&st](detail::Wakeups&) { return st->finished.load(); });
}

namespace {

// The executor of a task with a TaskLocal: its strand, with the local entered
// around every function it runs. Properties are those of the strand.
class LocalExecutor {
public:
    using Strand = boost::asio::strand<Executor>;

    LocalExecutor(Strand strand, std::shared_ptr<TaskLocal> local) noexcept
        : strand_(std::move(strand)), local_(std::move(local)) {}

    const Strand& strand() const noexcept { return strand_; }

    template <class Property>
    auto query(const Property& p) const noexcept(noexcept(boost::asio::query(std::declval<const Strand&>(), p)))
        -> decltype(boost::asio::query(std::declval<const Strand&>(), p)) {
        return boost::asio::query(strand_, p);
    }

    template <class Property>
    requires requires(const Strand& s, const Property& p) {
        { boost::asio::require(s, p) } -> std::convertible_to<Strand>;
    }
    LocalExecutor require(const Property& p) const {
        return LocalExecutor(boost::asio::require(strand_, p), local_);
    }

    template <class Property>
    requires requires(const Strand& s, const Property& p) {
        { boost::asio::prefer(s, p) } -> std::convertible_to<Strand>;
    }
    LocalExecutor prefer(const Property& p) const {
        return LocalExecutor(boost::asio::prefer(strand_, p), local_);
    }

    template <class F>
    void execute(F&& f) const {
        strand_.execute(Entered<std::decay_t<F>>{local_, std::forward<F>(f)});
    }

    friend bool operator==(const LocalExecutor& a, const LocalExecutor& b) noexcept {
        return a.strand_ == b.strand_ && a.local_ == b.local_;
    }
    friend bool operator!=(const LocalExecutor& a, const LocalExecutor& b) noexcept { return !(a == b); }

private:
    template <class F>
    struct Entered {
        std::shared_ptr<TaskLocal> local;
        F f;
        void operator()() {
            struct Guard {
                TaskLocal& local;
                void* previous;
                ~Guard() { local.leave(previous); }
            } guard{*local, local->enter()};
            std::move(f)();
        }
    };

    Strand strand_;
    std::shared_ptr<TaskLocal> local_;
};

// A task spawned from inside another task gets the parent's strand as its
// executor; every task gets its own strand on the underlying executor.
Executor without_strand(Executor ex) {
    if (auto* s = ex.target<LocalExecutor>())
        return s->strand().get_inner_executor();
    if (auto* s = ex.target<boost::asio::strand<Executor>>())
        return s->get_inner_executor();
    if (auto* s = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>())
        return s->get_inner_executor();
    return ex;
}

}  // namespace

TaskHandle spawn(Executor ex, Task<void> task) {
    return spawn(std::move(ex), std::move(task), nullptr);
}

TaskHandle spawn(Executor ex, Task<void> task, std::shared_ptr<TaskLocal> local) {
    ex = without_strand(std::move(ex));
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    auto& registry = boost::asio::use_service<detail::TaskRegistry>(ctx);
    auto st = std::make_shared<detail::TaskState>(ex);
    registry.add(st);
    // Start through a post: co_spawn would otherwise run the new task inline
    // up to its first suspension when called from a pool thread, inside the
    // caller's stack and on the caller's strand.
    auto strand = *st->strand;
    boost::asio::post(strand, [st, strand, task = std::move(task), local = std::move(local)]() mutable {
        const Executor run_on = local ? Executor(LocalExecutor(strand, std::move(local))) : Executor(strand);
        boost::asio::co_spawn(run_on, std::move(task),
                              boost::asio::bind_cancellation_slot(
                                  st->signal.slot(), boost::asio::bind_executor(strand, detail::TaskCompletion{st})));
    });
    return TaskHandle(std::move(st));
}

Task<void> yield_now() {
    Executor ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

namespace {

// A thread of the runtime: runs `io` until it is stopped.
std::thread run_thread(boost::asio::io_context& io, const char* name) {
    return std::thread([&io, name] {
        pthread_setname_np(pthread_self(), name);
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "runtime handler threw: %s\n", e.what());
            }
        }
    });
}

}  // namespace

Runtime::Runtime(std::size_t threads)
    : io_(static_cast<int>(threads ? threads : std::max(1u, std::thread::hardware_concurrency()))) {
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    work_.emplace(io_.get_executor());
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        threads_.push_back(run_thread(io_, "tarnwick-rt"));
}

Executor Runtime::lane_executor() {
    std::call_once(lane_started_, [this] {
        // A concurrency hint of one: the lane's only thread keeps what its
        // handlers start in its own queue and wakes nobody to take the reactor.
        lane_.emplace(1);
        lane_work_.emplace(lane_->get_executor());
        lane_thread_ = run_thread(*lane_, "tarnwick-lane");
    });
    return lane_ ? Executor(lane_->get_executor()) : executor();
}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    // No lane can start from here on: a call_once that finds it started does nothing.
    std::call_once(lane_started_, [] {});
    if (lane_) {
        auto& lane_tasks = boost::asio::use_service<detail::TaskRegistry>(*lane_);
        if (!lane_tasks.abort_all_and_wait(std::chrono::seconds(5)))
            std::fprintf(stderr, "runtime stopped with lane tasks that did not end after abort\n");
    }
    auto& registry = boost::asio::use_service<detail::TaskRegistry>(io_);
    if (!registry.abort_all_and_wait(std::chrono::seconds(5)))
        std::fprintf(stderr, "runtime stopped with tasks that did not end after abort\n");
    // A library's callbacks that the aborted tasks were waiting for (a call
    // cancelled by the abort) still hand their state back through a Remote:
    // let them do so while the pool runs, so that it is let go on the pool.
    if (!detail::wait_remotes_released(io_, std::chrono::steady_clock::now() + std::chrono::seconds(5)))
        std::fprintf(stderr, "runtime stopped with library callbacks still outstanding\n");
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable())
            t.join();
    if (lane_) {
        lane_work_.reset();
        lane_->stop();
        if (lane_thread_.joinable())
            lane_thread_.join();
    }
}

}  // namespace runtime
