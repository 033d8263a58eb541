// The daemon's log pipeline: every event goes to three outputs, each with
// its own filter.
//
//   console   standard output; "TIME LEVEL spans: target: message fields" with
//             the time in UTC (RFC 3339, six fraction digits, "Z"); colours
//             on a terminal unless NO_COLOR is non-empty; filter from TARNWICK_LOG (target=level
//             and level directives), INFO for everything without one
//   file      "<log dir>/tarnwick.log.YYYY-MM-DD" (UTC date), a new file at the
//             first event after midnight UTC, at most 3 kept, regular files
//             only; the same line without colours; filter debug_filter() (DEBUG
//             for the program's own modules), whatever TARNWICK_LOG says
//   crash     ERROR -> a crash report, INFO and WARN -> breadcrumbs of the
//             current hub, whatever the other filters say
//
// init() builds and installs it once per process; init_with() takes the
// pieces a test replaces (directory, console writer, clock, environment).
#pragma once

#include "logger/format.hpp"
#include "logger/logger.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace logger {

// Where the time of each event comes from (tests step it).
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// One event as the outputs see it.
struct Record {
    std::chrono::system_clock::time_point time;
    Level level = Level::Info;
    std::string_view target;
    std::string_view message;
    std::string_view fields;  // " name=value ..." (leading space) or empty
    std::string_view spans;   // "span{a=1}:other" or empty
};

// Target directives: "level" for every target, "target=level" for targets
// that begin with `target`; the longest matching target wins. Without a bare
// level, targets that no directive names are off.
class Filter {
public:
    // Unparsable directives are left out and listed in `rejected`.
    static Filter parse(std::string_view text, std::vector<std::string>* rejected = nullptr);
    static Filter everything_at(Level level);

    bool enabled(Level level, std::string_view target) const;
    // The most verbose level any target may have.
    Level most_verbose() const;
    bool empty() const { return directives_.empty() && !fallback_; }

private:
    struct Directive {
        std::string target;
        Level level;
    };
    std::vector<Directive> directives_;  // longest target first
    std::optional<Level> fallback_;
};

// The line of an event, with or without colours, without the newline.
std::string format_line(const Record& record, bool colour);

// The daily UTC log file with its keep-N rule.
class DailyFile {
public:
    DailyFile(std::filesystem::path dir, std::string prefix, std::size_t max_files);

    // Creates the directory when missing and opens (appends to) the file of
    // `now`'s UTC date; deletes nothing; anything at that path but a regular
    // file (a FIFO, a link, a device) is refused without waiting. Errors:
    // "failed to create log directory: ..." or "failed to create initial log
    // file: ..." ("<path>: not a regular file" for a refused one).
    [[nodiscard]] std::expected<void, std::string> open(std::chrono::system_clock::time_point now);
    // Appends the line (adds the newline), first moving to a new file when
    // `now` falls on a later UTC date than the current file's; a failed write
    // loses the line and says so on standard error.
    void write(std::chrono::system_clock::time_point now, std::string_view line);

    std::filesystem::path current_path() const;

private:
    void roll(const std::string& date);
    void prune();

    std::filesystem::path dir_;
    std::string prefix_;
    std::size_t max_files_;
    mutable std::mutex mutex_;
    std::string date_;
    int fd_ = -1;
};

struct InitError {
    std::string message;  // "no home", "failed to create log directory", ...
    std::string cause;    // the error underneath, or empty
    std::string to_string() const { return cause.empty() ? message : message + ": " + cause; }
};

struct InitOptions {
    std::filesystem::path log_dir;
    // Writes one console line (with its newline); default: standard output.
    std::function<void(std::string_view)> console;
    std::optional<std::string> filter;  // the value of TARNWICK_LOG
    std::optional<std::string> no_color;  // the value of NO_COLOR
    bool console_is_terminal = false;     // whether standard output is a terminal
    WallClock clock;  // default: the system clock
};

// Console colours: only on a terminal (a service manager's journal would keep
// the escapes as text), and not when NO_COLOR is set to a non-empty value.
bool colours_on(std::optional<std::string_view> no_color, bool console_is_terminal);

// The log directory (asking for it creates the service directories once).
[[nodiscard]] std::expected<std::filesystem::path, InitError> log_dir();

// The file's filter, DEBUG for every module of the program:
// "tarnwick_core=debug,tarnwick_config=debug,tarnwick_desktop=debug,tarnwick::=debug,
//  tarnwick_cli=debug,tarnwick_daemon=debug,tarnwick=debug,os::=debug".
// The first six are the prefixes of the program's module families (core,
// control-plane client, host integration, the daemon's `tarnwick::` modules,
// CLI, daemon); the last two add the modules those miss: the identity module
// and events without a target of their own (both "tarnwick"), and the host
// helpers (`os::route::linux`). Libraries' targets match none.
std::string debug_filter();

// Builds the pipeline from the environment (TARNWICK_LOG, NO_COLOR), the log
// directory and standard output, and installs it (once per process; a later
// call builds the pieces again and installs nothing).
[[nodiscard]] std::expected<void, InitError> init();
[[nodiscard]] std::expected<void, InitError> init_with(InitOptions options);

// The device and user in the crash-report scope of the main hub and of the
// current hub.
void set_client_id_text(std::string_view client_id);
template <HasToString Id>
void set_client_id(const Id& id) {
    set_client_id_text(id.to_string());
}
void set_user(std::string_view user_id);

}  // namespace logger
