/*
 * Spawns a program through `ip netns exec` with pipes on its standard input and output, and lets a
 * test talk to it line by line. Standard error goes to the log file, which wait_ready() polls for
 * the ready text, while read_line() serves standard output through buffer_. wait_ready() and
 * wait_exit() both reap the child and record that in exited_, which the destructor consults before
 * it kills. Construction reports no error itself, so check started() before the other calls.
 */
#pragma once
// OverlayNodeProcess: one overlay-node running inside a test's network
// namespace, with its standard input and output piped and its log in a file.
// Killed when destroyed. Every wait is bounded.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick_testing/netns.hpp"

extern char** environ;

namespace tarnwick_testing {

class OverlayNodeProcess {
public:
    // `program` is the overlay-node executable, `args` its options.
    OverlayNodeProcess(const NetNs& ns, const std::string& program, const std::vector<std::string>& args,
                       std::filesystem::path log)
        : log_(std::move(log)) {
        int in[2];
        int out[2];
        // Close-on-exec keeps the parent's pipe ends out of the child; if it inherited in[1], it
        // would never see end of file on its own input. The dup2 copies at 0 and 1 lose the flag
        // and survive the exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> argv{"ip", "netns", "exec", ns.name(), program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        // raw points into the strings of argv, so argv must not change from here until the spawn
        // returns.
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawnp(&pid_, "ip", &actions, nullptr, raw.data(), environ) != 0)
            pid_ = -1;
        // The child's ends are closed here next: while this process held out[1], read_line() could
        // not see the output end.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    OverlayNodeProcess(const OverlayNodeProcess&) = delete;
    OverlayNodeProcess& operator=(const OverlayNodeProcess&) = delete;
    ~OverlayNodeProcess() {
        close_stdin();
        // A reaped pid may already belong to another process, so it is signalled only while
        // exited_ is false. The waitpid after the kill leaves no zombie.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0)
            ::close(stdout_);
    }

    // Tells only that `ip` was spawned: it stays true after the child ends, and also when `ip`
    // fails to run the program.
    bool started() const { return pid_ > 0; }
    std::string log() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Waits for the node to say it is ready, or to die.
    bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // The log is checked before the child's state, so a node that wrote the text and then
            // died between two looks still counts as ready.
            if (log().find("overlay node ready") != std::string::npos)
                return true;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                exited_ = true;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    bool write_line(const std::string& line) {
        const std::string data = line + "\n";
        return ::write(stdin_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    }

    // The next line of standard output, or none within `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Buffered data comes first, even with a zero limit. If one read brings "a\nb\nc",
            // this call gives "a", the next gives "b" without reading, and "c" waits for its
            // newline.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(stdout_, chunk, sizeof(chunk));
            // At end of file or on an error, an unfinished last line stays in buffer_ and is not
            // returned.
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void close_stdin() {
        if (stdin_ >= 0)
            ::close(stdin_);
        // Makes a second call harmless, as when the destructor follows a test that closed the
        // input itself.
        stdin_ = -1;
    }

    // Exit status once the node ended, or none.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // Exit code 3 gives 3; death by a signal gives -1, unlike the empty result of a
                // timeout.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool exited_ = false;
    std::string buffer_;
};

}  // namespace tarnwick_testing
