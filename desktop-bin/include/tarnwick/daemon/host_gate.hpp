// One gate for every change the daemon makes to the host off the runtime's
// threads: the forwarding and exit-node rules, IPv4 forwarding and the
// reverse-path values, and the put-backs of them all.
//
// Such a job runs on a thread of its own (tarnwick_desktop::router::off_runtime),
// and an aborted waiter leaves it running: the program's stop, a logout or a
// login that comes meanwhile must not put the host back while it is under way,
// nor see it land afterwards. So every job holds the gate's mutex while it
// runs, on its own thread. A change carries the ticket it was decided with
// (taken under the login-state lock) and does nothing once the ticket is
// superseded; the stop, a logout and a login supersede the tickets before
// they put back or set up anything. A put-back always runs, after the change
// under way, if any, has ended.
//
// Lock order: the gate's mutex is taken only on a job's own thread, never by
// a task and never while an asynchronous lock is awaited on that thread; the
// login-state lock (held by the task that waits for the job) comes before it,
// and the netfilter backend's, the forwarding switch's and the host values
// file's mutexes after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarnwick::daemon {

class HostGate {
public:
    using Ticket = std::uint64_t;

    // `waits`: called on a job's thread when it finds another job under way
    // and is about to wait for it (tests release that job there).
    explicit HostGate(std::function<void()> waits = {}) : waits_(std::move(waits)) {}

    HostGate(const HostGate&) = delete;
    HostGate& operator=(const HostGate&) = delete;

    // The ticket of a change decided now.
    Ticket ticket() const { return generation_.load(); }
    // A change of a ticket taken before this that has not begun does nothing;
    // a put-back that begins after this comes after one that has.
    void supersede() { generation_.fetch_add(1); }

    // Runs `op` under the gate unless `ticket` was superseded (nothing then).
    template <class F>
    std::optional<std::invoke_result_t<F&>> change(Ticket ticket, F op) {
        const std::unique_lock lock = enter();
        if (generation_.load() != ticket)
            return std::nullopt;
        return std::optional<std::invoke_result_t<F&>>(std::in_place, op());
    }

    // Runs `op` under the gate, once the job under way has ended.
    template <class F>
    std::invoke_result_t<F&> put_back(F op) {
        const std::unique_lock lock = enter();
        return op();
    }

private:
    std::unique_lock<std::mutex> enter() {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            if (waits_)
                waits_();
            lock.lock();
        }
        return lock;
    }

    std::mutex mutex_;
    std::atomic<Ticket> generation_{0};
    std::function<void()> waits_;
};

}  // namespace tarnwick::daemon
