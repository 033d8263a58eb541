#pragma once
// The entry of tarnwick-cli: one command per run. run() reads the command line,
// makes the TarnwickClient, dispatches and turns the outcome into the exit
// status: 0 when the command completed, 1 after the error report on standard
// error (failure_report), the parser's own status for help, version and usage errors (2).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick_cli/client.hpp"
#include "tarnwick_cli/command_tree.hpp"
#include "tarnwick_cli/error.hpp"
#include "tarnwick_cli/login.hpp"

namespace tarnwick_cli {

// Chooses positions among `items` (multi_select in the program).
using Picker =
    std::function<Result<std::vector<std::size_t>>(std::string_view prompt, const std::vector<std::string>& items)>;

inline constexpr std::string_view kConnectPrompt =
    "Select networks to connect(press [space] to select, [enter] to connect)";

// `account` is where the login's web API is (the build's setting unless a test says otherwise).
[[nodiscard]] Result<> dispatch(const CliArgs& args, TarnwickClient& client, const Picker& pick,
                                const login::Settings& account = login::Settings::from_build());

// What standard error shows for a failed command: the error's report, then
// after a blank line the error's own hint when it has one. A daemon that does
// not listen gets the HTTP client's send error alone: the daemon may run
// under a service manager or without one, so no start command fits them all.
std::string failure_report(const Error& error);

int run(int argc, char** argv, const login::Settings& account = login::Settings::from_build());

}  // namespace tarnwick_cli
