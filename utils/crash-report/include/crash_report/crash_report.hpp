// Starting work bound to a crash-reporting hub of its own.
//
// spawn_with_hub starts an asynchronous task with a new hub made from the
// main hub (hub.hpp): the hub is current on whatever thread runs the task's
// code, so the task's reports carry the main scope as it was at the start
// and its breadcrumbs stay with it. The starter keeps the handle and aborts
// the task when it stops; dropping the handle leaves the task running. An
// exception that ends the task is sent as an error report naming the task
// (`name`); a task that ends by cancellation, however it was waiting, is not
// reported.
//
// HubSlot serves a task that runs a series of jobs inline, each of which
// wants a hub of its own (the requests of one connection): the task is
// spawned with the slot as its task-local, and sets a new hub into it around
// each job. This costs a hub per job instead of a task per job.
//
// thread::try_spawn_with_name starts a named OS thread that runs its body
// with a new hub current; a thread the system refuses to start is an error
// value. thread::spawn_with_name is the same for callers that handle the
// refusal as std::system_error.
#pragma once

#include "runtime/task.hpp"

#include <memory>

#include <expected>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace crash_report {

runtime::TaskHandle spawn_with_hub(runtime::Executor ex, runtime::Task<void> body, std::string name = "task");

class Hub;

// The hub of a task spawned with this slot (runtime::spawn's `local`): made
// current whenever the task's code runs; no hub of its own while empty.
class HubSlot final : public runtime::TaskLocal {
public:
    // Makes `hub` (may be null) the task's hub from now on, this run of the
    // task's code included. Called from inside the task only.
    void set(std::shared_ptr<Hub> hub) noexcept;

    void* enter() noexcept override;
    void leave(void* previous) noexcept override;

private:
    std::shared_ptr<Hub> hub_;
};

namespace thread {

struct SpawnError {
    std::error_code code;
    std::string to_string() const { return "failed to spawn thread: " + code.message(); }
};

// Starts `body` on a new OS thread named `name` (cut to the 15 characters
// that Linux keeps).
[[nodiscard]] std::expected<std::thread, SpawnError> try_spawn_with_name(std::string name,
                                                                       std::function<void()> body);
// As above; a refused thread throws std::system_error.
std::thread spawn_with_name(std::string name, std::function<void()> body);

}  // namespace thread
}  // namespace crash_report
