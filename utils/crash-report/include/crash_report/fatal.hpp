// Reports of the process's own death.
//
// A terminate (an exception escaping a thread, a noexcept function or
// std::terminate itself) is reported by the terminate handler: it captures
// an error event on the current hub, gives the client a bounded moment to
// send it, prints what the standard handler prints, and aborts.
//
// A fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) cannot safely do
// any of that: the heap, locks and the network may be what broke. Its
// handler only writes a fixed line with the signal number and the time to a
// file opened beforehand (write(2) and clock_gettime(2) are
// async-signal-safe), then puts the default action back and raises the
// signal again, so the process ends as it would have, core dump included.
// The next start sends that line as a report (report_pending).
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace crash_report::fatal {

// Installs the terminate handler (once per process; later calls do nothing).
void install_terminate_handler();

// Opens `pending` (created 0600 when missing, appended to; only a regular
// file, never through a link, without waiting) and installs the fatal-signal
// handlers that write to it. The file stays open for the life of the process.
[[nodiscard]] std::expected<void, std::error_code> install_signal_handlers(const std::filesystem::path& pending);

// Sends one error report per line that an earlier process's signal handler
// left in `pending`, then empties the file. A missing file is nothing to send;
// so is anything but a regular file (a link, a FIFO), which is left as it is.
void report_pending(const std::filesystem::path& pending);

}  // namespace crash_report::fatal
