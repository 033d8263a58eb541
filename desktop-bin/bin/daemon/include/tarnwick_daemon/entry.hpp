// The entry of tarnwick-daemon: the command line, the start configuration's
// loading and the error report.
//
//   tarnwick-daemon [-c CONFIG]      start with CONFIG (default /etc/tarnwick/config.toml)
//   tarnwick-daemon -h | -V | --version
//
// The arguments are read before anything else, so that help, the version and
// usage errors (exit status 2) need no log directory. A start-up failure is
// reported on standard error as
//
//   Error: <message>
//
//   Caused by:
//       <cause>            (one cause; several are numbered from 0)
//
// and ends the process with status 1. Once logging is set up, the same error
// is also logged as ERROR "daemon exits on error" (the message and its causes
// in `error`, the start configuration's path in `config`); a configuration
// that cannot be loaded is logged as ERROR "load config failed" instead.
#pragma once

#include "tarnwick/config.hpp"
#include "tarnwick/error.hpp"
#include "tarnwick_records/version.hpp"

#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace tarnwick {
// The long version text, the same in both programs.
using tarnwick_records::long_version;
}  // namespace tarnwick

namespace tarnwick_daemon {

inline constexpr std::string_view kDefaultConfigPath = "/etc/tarnwick/config.toml";

// The option group of the command "tarnwick".
struct DaemonArgs {
    std::optional<std::filesystem::path> config;  // -c/--config CONFIG

    std::filesystem::path config_path() const { return config ? *config : std::filesystem::path(kDefaultConfigPath); }
};

// The parsed arguments, or the exit status after help, a version or a usage
// error was printed. `args` holds the program path first.
std::variant<DaemonArgs, int> parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The report of a failure (message and cause chain), ending in a newline.
std::string report(const tarnwick::error::SourceError& error);
// A daemon error as a failure: its display text, then its sources (an error
// whose text is its wrapped error's, as Other and Netfilter, starts with that
// error's causes so that nothing is said twice).
tarnwick::error::SourceError failure(const tarnwick::DaemonError& error);

// Reads the start configuration: a missing file gives the defaults; an
// unreadable one "read config error: {path}", a malformed one "parse config
// error: {path}", each with its cause. Its URL and key drive a login as root,
// so a file owned by an account other than root or `own_uid` (the daemon's
// effective user by default), or writable by group or others, is "unsafe
// config file {path}" with the reason ("{path} is owned by uid N", "{path} is
// writable by others (mode 666)"); the opened file is what is checked. So is
// a file in a folder that such an account owns or may write, or below one
// (a sticky folder excepted, as /tmp), with the folder as the reason
// ("{folder} is owned by uid N", "{folder} is writable by others (mode 775)").
[[nodiscard]] std::expected<tarnwick::config::StartConfig, tarnwick::error::SourceError> load_config(
    const std::filesystem::path& path);
[[nodiscard]] std::expected<tarnwick::config::StartConfig, tarnwick::error::SourceError> load_config(
    const std::filesystem::path& path, uid_t own_uid);

// The whole program; gives the exit status.
int main(int argc, char** argv);

}  // namespace tarnwick_daemon
