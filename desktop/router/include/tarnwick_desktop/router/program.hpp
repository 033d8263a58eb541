#pragma once
// Runs one program by absolute path with an argument array (no shell, no PATH
// lookup), a minimal environment and only the three standard descriptors open
// in the child. Standard output and error are captured; standard input is the
// given text, or empty. The backends run nft, iptables and sysctl through it;
// the daemon runs its host settings (sysctl) through it too.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnwick_desktop::router {

struct ProgramResult {
    bool signaled = false;  // ended by a signal; `code` is then the signal number
    int code = 0;           // exit status
    std::string out;
    std::string err;

    bool success() const { return !signaled && code == 0; }
};

// The error is the reason the program could not be started (or waited for).
[[nodiscard]] std::expected<ProgramResult, std::error_code> run_program(const std::string& path,
                                                                        const std::vector<std::string>& args,
                                                                        std::string_view input = {});

}  // namespace tarnwick_desktop::router
