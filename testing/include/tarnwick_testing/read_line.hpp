#pragma once
// One line of a helper program's output, read byte by byte so that nothing
// after the line is taken from the pipe.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tarnwick_testing {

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
