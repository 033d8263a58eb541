// Tasks and the runtime that runs them.
//
// A task is a C++20 coroutine (`Task<T>`, an Asio awaitable) started with
// `spawn` on an executor of a `Runtime` (an io_context run by a thread pool).
// Each spawned task runs on its own strand: its code never runs on two
// threads at once, and the branches of a race written with `||` (see
// select.hpp) run on that same strand.
//
// Ownership: whoever starts a task keeps its `TaskHandle` and calls `abort()`
// when it stops. Destroying a handle WITHOUT abort() leaves the task running
// (detached). `ScopedTask` is a handle that aborts in its destructor.
#pragma once

#include "runtime/detail/wait.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace runtime {

using Executor = boost::asio::any_io_executor;
template <class T>
using Task = boost::asio::awaitable<T>;

namespace detail {
struct TaskState;
}

// Handle of a spawned task. Copies refer to the same task.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

    // Ends the task at its next suspension point (terminal cancellation); its
    // frame and everything it holds are released. Idempotent; no-op when empty
    // or finished.
    void abort() const;
    // True once the task has ended (returned, aborted or failed).
    bool is_finished() const;
    // True when the task ended because it was aborted.
    bool is_aborted() const;
    // Waits until the task has ended. An empty handle counts as ended.
    Task<void> join() const;

    bool valid() const { return state_ != nullptr; }
    explicit operator bool() const { return valid(); }

private:
    std::shared_ptr<detail::TaskState> state_;
};

// A task handle that aborts its task when destroyed or reassigned.
class ScopedTask {
public:
    ScopedTask() = default;
    ScopedTask(TaskHandle h) : handle_(std::move(h)) {}  // NOLINT(implicit)
    ScopedTask(ScopedTask&&) noexcept = default;
    ScopedTask& operator=(ScopedTask&& o) noexcept {
        if (this != &o) {
            handle_.abort();
            handle_ = std::move(o.handle_);
        }
        return *this;
    }
    ScopedTask(const ScopedTask&) = delete;
    ScopedTask& operator=(const ScopedTask&) = delete;
    ~ScopedTask() { handle_.abort(); }

    const TaskHandle& handle() const { return handle_; }
    // Gives up ownership: the task keeps running unless the returned handle aborts it.
    TaskHandle release() { return std::exchange(handle_, TaskHandle{}); }

private:
    TaskHandle handle_;
};

// Starts `task` on its own strand of `ex` (when `ex` is a strand, e.g. the
// calling task's executor, on a new strand of the executor underneath it).
// The task starts soon on a pool thread, never inside the caller; the
// returned handle may be dropped to detach it.
// A task that ends with an exception other than its own abort is reported on
// standard error.
TaskHandle spawn(Executor ex, Task<void> task);

// Context bound to one task: made current on whichever thread runs the
// task's code, for each stretch between two suspensions (e.g. the task's
// crash-reporting hub). enter() makes it current and gives what was current
// before; leave() restores that. Both run on the same thread, nested calls
// included, and must not throw.
class TaskLocal {
public:
    virtual ~TaskLocal() = default;
    virtual void* enter() noexcept = 0;
    virtual void leave(void* previous) noexcept = 0;
};

// spawn() with `local` entered around every run of the task's code. Tasks that
// this task starts with plain spawn() do not inherit it.
TaskHandle spawn(Executor ex, Task<void> task, std::shared_ptr<TaskLocal> local);

// Lets other work on the runtime run before the calling task continues.
Task<void> yield_now();

// Thread pool running one io_context.
class Runtime {
public:
    // `threads` == 0 means the number of processors (at least 1).
    explicit Runtime(std::size_t threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return io_.get_executor(); }
    std::size_t threads() const { return threads_.size(); }

    // The executor of the runtime's lane: a second io_context with one thread of
    // its own, started on first use. A task on the lane handles each event of
    // its sockets on the thread that waited for it. On the pool, a thread that
    // wakes from the reactor first wakes an idle thread to wait in its place, and
    // that wake-up (a futex and an interrupt to another core) precedes every
    // event's handler. For a loop whose latency is one event's, the overlay
    // socket's receive loop; all other work belongs on the pool. stop() aborts
    // the lane's tasks with the pool's; after stop() this gives the pool's
    // executor (stopped, like the pool).
    Executor lane_executor();

    // Runs `task` to completion on the pool and gives its result (rethrowing
    // its exception). For mains and tests: never call it from a pool thread.
    template <class T>
    T block_on(Task<T> task);

    // Aborts every task still alive that was started with spawn(), waits a
    // bounded time for them to unwind, then stops and joins the pool. Called
    // by the destructor; must not be called from a pool thread.
    void stop();

private:
    // The lane goes after the pool's io_context: a socket on the lane that a
    // frame on the pool still holds is closed while the lane's reactor exists.
    std::once_flag lane_started_;
    std::optional<boost::asio::io_context> lane_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> lane_work_;
    std::thread lane_thread_;

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

namespace detail {

// Runs `task` and stores its result or exception in `out`, then fulfils it.
template <class T>
Task<void> run_into(Task<T> task, std::shared_ptr<std::promise<T>> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out->set_value();
        } else {
            T value = co_await std::move(task);
            out->set_value(std::move(value));
        }
    } catch (...) {
        out->set_exception(std::current_exception());
    }
}

}  // namespace detail

template <class T>
T Runtime::block_on(Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // The task owns the promise: if it is destroyed unfinished, get() reports a broken promise.
    spawn(executor(), detail::run_into<T>(std::move(task), std::move(promise)));
    return future.get();
}

}  // namespace runtime
