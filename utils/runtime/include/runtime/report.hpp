// How a task's failure is reported: for code that runs work the way a spawned
// task does (e.g. inside a connection's own task) and must report it alike.
#pragma once

#include <exception>

namespace runtime {

// True when `e` is how a cancelled wait ends (operation_aborted), also when it
// comes wrapped in the multiple_exceptions of a `||` race whose branches all
// ended: a task stopped that way ended normally, not with a failure.
[[nodiscard]] bool is_cancellation(const std::exception_ptr& e);

// Writes the exception's text on standard error, as spawn() does for a task
// that ends with an exception other than its own abort.
void report_failure(const std::exception_ptr& e);

}  // namespace runtime
