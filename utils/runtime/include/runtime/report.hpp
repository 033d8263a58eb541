// How a task's failure is reported: for code that runs work the way a spawned
// task does (e.g. inside a connection's own task) and must report it alike.
#pragma once

#include <exception>

namespace runtime {

// Writes the exception's text on standard error, as spawn() does for a task
// that ends with an exception other than its own abort.
void report_failure(const std::exception_ptr& e);

}  // namespace runtime
