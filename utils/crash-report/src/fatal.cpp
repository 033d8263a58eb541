#include "crash_report/fatal.hpp"

#include "crash_report/client.hpp"
#include "crash_report/hub.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace crash_report::fatal {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr auto kFlushLimit = std::chrono::seconds(2);

// The pre-opened file of the signal handler, or -1.
std::atomic<int> g_pending_fd{-1};
// Set once the terminate handler reported: its abort() needs no second report.
volatile sig_atomic_t g_reported = 0;
// Set once a fatal signal was recorded: one death leaves one line, also when the
// action it is handed on to ends the process by another signal (a sanitizer's
// report ends in abort()).
volatile sig_atomic_t g_recorded = 0;
// What each signal of kSignals did before ours: a sanitizer's handler keeps its
// report of the fault, and without one the default action ends the process.
struct sigaction g_previous[std::size(kSignals)];

// Appends the decimal `v` to `out` (async-signal-safe).
char* put_number(char* out, unsigned long long v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

char* put_text(char* out, const char* text) {
    while (*text)
        *out++ = *text++;
    return out;
}

// Only async-signal-safe calls: a fixed line, write(2), then the action that
// was there before ours. A fault the kernel raised repeats when the handler
// returns and reaches that action with its own address; a sent signal is sent
// again.
void on_fatal_signal(int signal, siginfo_t* info, void*) {
    const int fd = g_pending_fd.load(std::memory_order_relaxed);
    if (fd >= 0 && !g_recorded && !(signal == SIGABRT && g_reported)) {
        g_recorded = 1;
        char line[96];
        char* p = put_text(line, "signal=");
        p = put_number(p, static_cast<unsigned>(signal));
        timespec now{};
        if (::clock_gettime(CLOCK_REALTIME, &now) == 0) {
            p = put_text(p, " time=");
            p = put_number(p, static_cast<unsigned long long>(now.tv_sec));
        }
        *p++ = '\n';
        const ssize_t ignored = ::write(fd, line, static_cast<std::size_t>(p - line));
        (void)ignored;
    }
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        if (kSignals[i] == signal)
            ::sigaction(signal, &g_previous[i], nullptr);
    if (info == nullptr || info->si_code <= 0)
        ::raise(signal);
}

std::string terminate_text() {
    const std::exception_ptr e = std::current_exception();
    if (!e)
        return "terminate called without an active exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& err) {
        return std::string("terminate called after an exception: ") + err.what();
    } catch (...) {
        return "terminate called after an unknown exception";
    }
}

void on_terminate() {
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) {
        const std::string text = terminate_text();
        Hub& hub = current_hub();
        hub.capture_event(Event{std::chrono::system_clock::now(), Level::Error, "crash_report", text, ""});
        if (auto client = hub.client())
            client->flush(kFlushLimit);
        g_reported = 1;
        // What the standard handler prints, then its abort().
        __gnu_cxx::__verbose_terminate_handler();
    }
    std::abort();
}

// Opens `path` with `flags` only when it is a regular file: no link is
// followed and the open does not wait, so a FIFO or a device planted there
// neither hangs the start nor takes the lines. -1 with errno set otherwise.
int open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0)
        return -1;
    struct stat st{};
    const int opened_flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || opened_flags < 0 ||
        ::fcntl(fd, F_SETFL, opened_flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

const char* signal_name(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
    }
    return "signal";
}

}  // namespace

void install_terminate_handler() {
    static std::once_flag once;
    std::call_once(once, [] { std::set_terminate(on_terminate); });
}

std::expected<void, std::error_code> install_signal_handlers(const std::filesystem::path& pending) {
    const int fd = open_regular(pending, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    if (const int old = g_pending_fd.exchange(fd); old >= 0)
        ::close(old);
    struct sigaction action{};
    action.sa_sigaction = on_fatal_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_SIGINFO;
    static std::once_flag saved;
    std::call_once(saved, [&] {
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            ::sigaction(kSignals[i], &action, &g_previous[i]);
    });
    for (int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
    return {};
}

void report_pending(const std::filesystem::path& pending) {
    const int fd = open_regular(pending, O_RDWR);
    if (fd < 0)
        return;  // missing, or not a file of ours to read and empty
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (end > at)
            lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.empty()) {
        ::close(fd);
        return;
    }
    for (const std::string& line : lines) {
        int signal = 0;
        long long when = 0;
        if (std::sscanf(line.c_str(), "signal=%d time=%lld", &signal, &when) < 1)
            continue;
        const auto at = when > 0 ? std::chrono::system_clock::time_point(std::chrono::seconds(when))
                                 : std::chrono::system_clock::now();
        current_hub().capture_event(Event{at, Level::Error, "crash_report",
                                          std::string("previous run ended by ") + signal_name(signal),
                                          "signal=" + std::to_string(signal)});
    }
    // Emptied in place: the running process's handler appends to the same file.
    (void)::ftruncate(fd, 0);
    ::close(fd);
}

}  // namespace crash_report::fatal
