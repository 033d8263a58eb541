#pragma once
// Runs one program by absolute path with an argument array (no shell, no PATH
// lookup), a minimal environment and only the three standard descriptors open
// in the child. Standard output and error are captured; standard input is the
// given text, or empty. The backends run nft, iptables and sysctl through it;
// the daemon runs its host settings (sysctl) through it too. Every run is
// bounded (kProgramLimit).

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnwick_desktop::router {

// How long one run may take. nft, iptables and sysctl end within a second; one
// stuck behind another program's lock (an xtables.lock held for 45 s) would
// otherwise hold an offer, root's logout or the stop for as long. Past it the
// program's process group is killed, the program reaped and the run fails.
inline constexpr std::chrono::seconds kProgramLimit{20};

// iptables' wait for the xtables lock, well below the limit, so that a lock
// held too long ends in iptables' own error. One argument ("-w10"), so the
// words after it keep their places.
inline constexpr const char* kXtablesWait = "-w10";

// The limit of the runs that follow, for every thread (tests shorten it);
// returns the one it replaces.
std::chrono::milliseconds set_program_limit(std::chrono::milliseconds limit);

// Why a run failed: the system's error when the program could not be started
// or waited for; past the limit, program_timed_out() with a text that names the
// program ("iptables did not finish within 20 s").
struct ProgramError {
    std::error_code code;
    std::string text;

    std::string message() const { return text.empty() ? code.message() : text; }
};

// The error code of a run that hit the limit.
std::error_code program_timed_out();

struct ProgramResult {
    bool signaled = false;  // ended by a signal; `code` is then the signal number
    int code = 0;           // exit status
    std::string out;
    std::string err;

    bool success() const { return !signaled && code == 0; }
};

// Runs the program to its end within the limit; see ProgramError for failures.
[[nodiscard]] std::expected<ProgramResult, ProgramError> run_program(const std::string& path,
                                                                     const std::vector<std::string>& args,
                                                                     std::string_view input = {});

}  // namespace tarnwick_desktop::router
