#pragma once
// A helper program started with its standard output on a pipe, and the lines
// read from that pipe (byte by byte, so that nothing after a line is taken).

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

extern char** environ;

namespace tarnwick_testing {

struct ChildOutput {
    pid_t pid = -1;
    int out = -1;  // the read end of the program's standard output
};

// Starts argv[0] (looked up in PATH) with standard output (and with
// `errors_too` standard error) on a new pipe and standard input from
// /dev/null; the error says which step failed.
inline std::expected<ChildOutput, std::string> spawn_with_output(std::vector<std::string> argv,
                                                                 bool errors_too = false) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (errors_too)
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> cargs;
    for (auto& a : argv)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return std::unexpected(std::string("spawn: ") + std::strerror(rc));
    }
    return ChildOutput{pid, out[0]};
}

// The next line from `fd` without its newline; what was read so far when the
// pipe ends or `limit` passes first.
inline std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char c = 0;
        if (::read(fd, &c, 1) != 1)
            break;
        if (c == '\n')
            return line;
        line += c;
    }
    return line;
}

}  // namespace tarnwick_testing
