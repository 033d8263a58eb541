// Starting work bound to a crash-reporting scope.
//
// spawn_with_hub starts an asynchronous task and gives its handle (the
// starter keeps it and aborts the task when it stops); thread::spawn_with_name
// starts a named OS thread. For now both only start the work: the
// crash-reporting scope is bound in the marked places once the crash-report
// client exists.
#pragma once

#include "runtime/task.hpp"

#include <functional>
#include <string>
#include <thread>

namespace crash_report {

runtime::TaskHandle spawn_with_hub(runtime::Executor ex, runtime::Task<void> body);

namespace thread {

// Starts `body` on a new OS thread named `name` (cut to the 15 characters
// that Linux keeps).
std::thread spawn_with_name(std::string name, std::function<void()> body);

}  // namespace thread
}  // namespace crash_report
