#pragma once
// `update [CHANNEL] [--skip-start]`: replaces tarnwick-daemon and tarnwick-cli
// with a newer release from the release host.
//
// run_update reads the release index (versions.json), picks the channel's
// version when it ranks above the running one (semantic-version precedence,
// build metadata included), asks "Install new version", downloads the archive
// of target "x86_64-unknown-linux-gnu" while hashing it (SHA-256), unpacks the
// two programs into a private temporary directory and installs them with
// sudo, install and systemctl, always removing the temporary directory.
//
// What it trusts: only https URLs (the index, the archive and every redirect),
// only status 200, at most `max_download` bytes and never more than the
// announced length, within the time limits of Settings (to connect, for the
// index, for the archive, and for a transfer that stalls); the archive stays in
// memory and only its two top-level regular files "tarnwick-daemon" and
// "tarnwick-cli" are written (O_NOFOLLOW | O_EXCL, into the 0700 directory);
// every other entry is skipped, and an archive without both programs is
// refused before the service is touched. Programs run
// by absolute path with empty standard input through a CommandRunner; stopping
// the service goes through sudo and counts systemctl's "unit not loaded"
// (exit status 5) as stopped; when a step fails after the service was stopped,
// the service is started again before the failure is returned.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick_cli/command_tree.hpp"
#include "tarnwick_cli/error.hpp"
#include "tarnwick_cli/progress.hpp"
#include "tarnwick_records/json_reader.hpp"

namespace tarnwick_cli::updater {

inline constexpr std::string_view kTargetName = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view kDaemonInstallPath = "/usr/sbin/tarnwick-daemon";
inline constexpr std::string_view kCliInstallPath = "/usr/bin/tarnwick-cli";
inline constexpr std::string_view kNoUpdates = "No updates available. You're running the latest version.";
inline constexpr std::uint64_t kMaxDownload = 256ull << 20;

// The release index URL of this build: the release host's base URL (a build
// setting) followed by "/releases/versions.json".
std::string default_index_url();

// A semantic version (SemVer 2.0.0) ordered by precedence, with build metadata
// deciding last: none below some; identifiers compared numerically when both
// are numeric (more leading zeros rank higher on equal value), numeric below
// alphanumeric, alphanumeric by bytes, a shorter list below a longer one.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;
    std::vector<std::string> build;

    [[nodiscard]] static Result<SemVer> parse(std::string_view text);
    std::string to_string() const;
    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// The release index.
struct Target {
    std::string filename;
    std::string sha256;
    std::string url;
};
struct TargetEntry {
    std::string version;
    std::map<std::string, Target> targets;
};
struct Version {
    std::string stable;
    std::optional<std::string> beta;
    std::vector<TargetEntry> entries;
};

[[nodiscard]] tarnwick_records::json::Result<Version> read_index(std::string_view body);

// The release the channel offers over `running`, or none.
[[nodiscard]] Result<std::optional<TargetEntry>> choose(const Version& index, UpdateChannel channel,
                                                        std::string_view running);

// Runs one program (argv[0] an absolute path) with empty standard input and
// its output thrown away; gives its exit status (non-zero also after a
// signal), or the system error when it cannot be started.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    [[nodiscard]] virtual Result<int> run(const std::vector<std::string>& argv) = 0;
};
class SystemRunner final : public CommandRunner {
public:
    [[nodiscard]] Result<int> run(const std::vector<std::string>& argv) override;
};

// The installation steps for the unpacked directory `dir`; fails before the
// first step unless both programs are in it as regular files.
[[nodiscard]] Result<> install(const std::filesystem::path& dir, progress::MultiProgress& display, bool skip_start,
                               CommandRunner& runner);

// Unpacks the two programs of a gzip-compressed tar archive into `dir`.
[[nodiscard]] Result<> extract(std::string_view archive, const std::filesystem::path& dir, std::uint64_t max_size);

struct Settings {
    std::string index_url = default_index_url();
    std::string ca_file;  // trust only this CA file; empty: the system's roots
    std::string running_version;
    std::uint64_t max_download = kMaxDownload;
    // The release host is outside: no wait is unbounded.
    long connect_timeout_ms = 10'000;
    long index_timeout_ms = 60'000;
    long download_timeout_ms = 30 * 60'000;  // up to max_download bytes on a slow link
    long stall_timeout_s = 30;               // less than a byte a second for this long ends a transfer
    std::filesystem::path temp_root;  // where the temporary directory goes
    CommandRunner* runner = nullptr;
    // Asks the yes/no question (default no).
    std::function<Result<bool>(std::string_view prompt)> confirm;
    std::ostream* out = nullptr;
    bool colour = false;  // the "Update a => b" line in bold colours (stdout_colours() in the program)
    progress::MultiProgress* display = nullptr;
};

// The program's settings: this build's index URL and version, the system's
// temporary directory, the terminal question, standard output.
Settings program_settings(CommandRunner& runner, progress::MultiProgress& display);

[[nodiscard]] Result<std::optional<TargetEntry>> check_update(UpdateChannel channel, const Settings& settings);
[[nodiscard]] Result<> run_update(UpdateChannel channel, bool skip_start, const Settings& settings);

}  // namespace tarnwick_cli::updater
