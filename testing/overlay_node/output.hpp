#pragma once

#include <cstdio>
#include <string>

namespace overlay_node {

// Writes one line to standard output at once and flushes it: the tests driving
// this program read its output line by line while it runs.
inline void print_line(const std::string& line) {
    const std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

}  // namespace overlay_node
