/*
 * Runs a helper program to its end, feeds it a text on standard input, collects both of its
 * outputs and gives back its exit status or the signal that ended it. run_program fixes one
 * deadline at the start and holds both the pipe traffic and the wait for the exit against it; past
 * it, the program's process group is killed and the call fails with program_timed_out(). Failed
 * system calls come back through the same ProgramError, with their error code. The limit is one
 * atomic for the whole process, so a change reaches only calls that start later.
 */
#include "tarnwick_desktop/router/program.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <csignal>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tarnwick_desktop::router {

namespace {

// Closes a descriptor once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // The source is left at -1, so its destructor closes nothing and the descriptor keeps one
    // owner.
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        // Makes a second reset() harmless. run_program relies on it: it closes pipe ends early,
        // and the destructors run over them again.
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::error_code last_error() {
    // Reads errno, so it has to be called right after the failure, before another call can
    // overwrite it.
    return {errno, std::generic_category()};
}

// Only what the programs need to find their helpers; nothing of the daemon's
// own environment reaches them.
constexpr std::array<const char*, 3> kEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr};

// Ties the file actions to a scope. They are destroyed only if their init worked, and copying is
// off because two owners would destroy the same object twice.
class SpawnActions {
public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&a_) == 0; }
    ~SpawnActions() {
        if (ok_)
            ::posix_spawn_file_actions_destroy(&a_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &a_; }
    bool ok() const { return ok_; }

private:
    posix_spawn_file_actions_t a_;
    bool ok_ = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&a_) == 0; }
    ~SpawnAttributes() {
        if (ok_)
            ::posix_spawnattr_destroy(&a_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &a_; }
    bool ok() const { return ok_; }

private:
    posix_spawnattr_t a_;
    bool ok_ = false;
};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Loaded once per run, so a change in mid-run moves neither a deadline already set nor the limit
// named in its message.
std::atomic<milliseconds::rep> g_limit{std::chrono::duration_cast<milliseconds>(kProgramLimit).count()};

class ProgramCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "program"; }
    std::string message(int) const override { return "the program did not finish within its time limit"; }
};

// What poll() may wait before the deadline, rounded up (0: it has passed).
int remaining_ms(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // Rounding down would turn the last 0.4 ms into 0, which the callers read as a deadline that
    // has passed; rounded up it is 1.
    const auto ms = std::chrono::ceil<milliseconds>(left).count();
    // The cap keeps the value within int. With 90 s left, the loop in run_program polls for 60000
    // ms, finds nothing ready and asks again for the rest.
    return static_cast<int>(std::min<milliseconds::rep>(ms, 60'000));
}

// 2000 ms becomes "2 s", while 1500 ms stays "1500 ms", so no part of the limit is lost.
std::string limit_text(milliseconds limit) {
    if (limit.count() % 1000 == 0)
        return fmt::format("{} s", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

std::string_view program_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Waits for the child's end until the deadline; false when it has not ended.
bool wait_for_exit(pid_t pid, Clock::time_point deadline) {
    // The descriptor turns readable when the process ends, but the child stays unreaped, so
    // run_program can still collect its status with waitpid.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        Fd owned(pidfd);
        for (;;) {
            pollfd p{owned.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, remaining_ms(deadline));
            if (ready > 0)
                return true;
            if (ready == 0 || errno != EINTR)
                return remaining_ms(deadline) > 0;
        }
    }
    // A kernel without process descriptors: look now and then.
    for (;;) {
        // WNOWAIT leaves the status for the later waitpid. With WNOHANG, waitid also returns 0
        // when nothing has ended; the zeroed info then keeps si_pid at 0, which tells the two
        // cases apart.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        if (remaining_ms(deadline) == 0)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// write() that turns a reader gone into EPIPE without a SIGPIPE for the
// process: the signal is blocked on this thread for the call, and one that it
// raised is taken before the old mask returns.
ssize_t write_quietly(int fd, std::string_view data) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // A SIGPIPE pending from before is not ours to take. Pending signals of this kind do not
    // queue, so ours merges into it and it is left in place.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const ssize_t w = ::write(fd, data.data(), data.size());
    const int err = errno;
    if (w < 0 && err == EPIPE && !was_pending) {
        const timespec zero{0, 0};
        // The zero timeout takes the pending signal without waiting for one; only an interruption
        // repeats the call.
        while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The clean-up calls may have changed errno, and run_program decides by it whether to retry or
    // to stop writing.
    errno = err;
    return w;
}

ProgramError system_error(std::error_code code) {
    return ProgramError{code, {}};
}

}  // namespace

// Returns the former limit, so a caller can put it back after a temporary change.
std::chrono::milliseconds set_program_limit(std::chrono::milliseconds limit) {
    return milliseconds(g_limit.exchange(limit.count()));
}

std::error_code program_timed_out() {
    // Error categories compare by address, so this single object is what makes two timeout codes
    // equal.
    static const ProgramCategory category;
    return {1, category};
}

// Blocks the calling thread. A program that runs and exits with a nonzero status is still a
// result; the error side is for system failures and the time limit. The path is used as given,
// without a search through PATH, and is also the program's argv[0].
std::expected<ProgramResult, ProgramError> run_program(const std::string& path, const std::vector<std::string>& args,
                                                       std::string_view input) {
    const milliseconds limit(g_limit.load());
    const Clock::time_point deadline = Clock::now() + limit;
    // Standard input is a pipe: programs may open it by name ("/dev/stdin"),
    // which a socket does not allow.
    int in_pipe[2];
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile. The
    // copies made by dup2 in the child do not carry the flag, so its standard streams stay open.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0)
        return std::unexpected(system_error(last_error()));
    Fd in_child(in_pipe[0]), in_parent(in_pipe[1]);
    // Only our write end is non-blocking: a large input then gives a short write instead of
    // blocking here while the program waits for its full output pipe to be drained. The program's
    // read end stays blocking.
    if (::fcntl(in_parent.get(), F_SETFL, O_NONBLOCK) != 0)
        return std::unexpected(system_error(last_error()));
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return std::unexpected(system_error(last_error()));
    Fd out_parent(out_pipe[0]), out_child(out_pipe[1]);
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0)
        return std::unexpected(system_error(last_error()));
    Fd err_parent(err_pipe[0]), err_child(err_pipe[1]);

    SpawnActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok())
        return std::unexpected(system_error(std::make_error_code(std::errc::not_enough_memory)));
    // A process group of its own: past the limit, whatever the program started
    // goes with it (a shell script's children, a helper holding the pipes).
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(attributes.get(), 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), in_child.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), out_child.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err_child.get(), STDERR_FILENO);
    // Whatever else is open in the daemon (sockets, TAP devices, descriptors a
    // library opened without close-on-exec) stays out of the child.
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

    // The pointers borrow the strings in path and args, which outlive the spawn. The two extra
    // slots hold the program path and the closing null.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the failure below is built from that value
    // and not from errno.
    const int spawned = ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(),
                                      const_cast<char* const*>(kEnvironment.data()));
    // Our copies of the child's ends must go before the loop: while a write end is open here,
    // reading that output never reaches end of file.
    in_child.reset();
    out_child.reset();
    err_child.reset();
    if (spawned != 0)
        return std::unexpected(system_error(std::error_code(spawned, std::generic_category())));

    ProgramResult result;
    std::size_t written = 0;
    if (input.empty())
        in_parent.reset();
    // Feed standard input while draining both outputs, so that neither side can
    // block the other on a full pipe.
    bool in_time = true;
    for (;;) {
        // Built anew each round from the pipes still in use, so the slots shift: once the input is
        // written, out_slot is 0 and err_slot is 1.
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        int in_slot = -1, out_slot = -1, err_slot = -1;
        if (in_parent.get() >= 0 && written < input.size()) {
            in_slot = static_cast<int>(n);
            fds[n++] = {in_parent.get(), POLLOUT, 0};
        }
        if (out_parent.get() >= 0) {
            out_slot = static_cast<int>(n);
            fds[n++] = {out_parent.get(), POLLIN, 0};
        }
        if (err_parent.get() >= 0) {
            err_slot = static_cast<int>(n);
            fds[n++] = {err_parent.get(), POLLIN, 0};
        }
        // Reached when the input is done and both outputs are closed. A background child that
        // keeps an output open holds the loop until the deadline, even if the program itself has
        // exited.
        if (n == 0)
            break;
        const int wait = remaining_ms(deadline);
        if (wait == 0) {
            in_time = false;
            break;
        }
        const int ready = ::poll(fds.data(), n, wait);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready == 0)
            continue;  // the deadline, checked above
        // Any event counts, not just POLLOUT: a reader that has gone shows up as POLLERR, and the
        // write then fails with EPIPE. That drops the rest of the input without failing the run,
        // since a program may end without reading everything.
        if (in_slot >= 0 && fds[in_slot].revents != 0) {
            const ssize_t w = write_quietly(in_parent.get(), input.substr(written));
            if (w > 0) {
                written += static_cast<std::size_t>(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                written = input.size();  // the program stopped reading
            }
            if (written == input.size())
                in_parent.reset();
        }
        for (auto [slot, fd, text] :
             {std::tuple{out_slot, &out_parent, &result.out}, std::tuple{err_slot, &err_parent, &result.err}}) {
            if (slot < 0 || fds[slot].revents == 0)
                continue;
            char chunk[4096];
            // One read per round, because this end is blocking and a second read could hang. A
            // closed output also raises an event, and the read then returns 0.
            const ssize_t r = ::read(fd->get(), chunk, sizeof(chunk));
            if (r > 0) {
                text->append(chunk, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd->reset();
            }
        }
    }
    in_parent.reset();
    out_parent.reset();
    err_parent.reset();
    if (in_time)
        in_time = wait_for_exit(pid, deadline);
    // The child is not reaped yet, so its pid, which is also its group number, cannot have passed
    // to another process. The kill therefore has to come before waitpid.
    if (!in_time) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);  // one that left the group
    }

    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(system_error(last_error()));
    }
    // Checked after waitpid, so a killed program leaves no zombie; output collected up to then is
    // discarded.
    if (!in_time)
        return std::unexpected(ProgramError{
            program_timed_out(), fmt::format("{} did not finish within {}", program_name(path), limit_text(limit))});
    // The meaning of code depends on signaled: death by SIGTERM gives true and 15, while exit
    // status 3 leaves it unset and gives 3.
    if (WIFSIGNALED(wstatus)) {
        result.signaled = true;
        result.code = WTERMSIG(wstatus);
    } else {
        result.code = WEXITSTATUS(wstatus);
    }
    return result;
}

}  // namespace tarnwick_desktop::router
