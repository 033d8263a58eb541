/*
 * Builds and installs the pipeline that sends each event to a console, a daily log file and the
 * crash reporter. init() gathers environment settings, and init_with() opens the file, parses the
 * filters and publishes one Installed for the rest of the process. From then on Installed::write()
 * formats an event separately for each output whose filter takes it, while crash reporting goes by
 * level alone. DailyFile guards its descriptor and date with one mutex, switches files when the
 * UTC date advances and then deletes the oldest. Forward brings in records logged through spdlog's
 * default logger.
 */
#include "logger/pipeline.hpp"

#include "crash_report/client.hpp"
#include "crash_report/hub.hpp"
#include "dir/dir.hpp"
#include "installed.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace logger {
namespace {

// Strips spaces and tabs only. The result is a view into the same text and lives no longer than it
// does.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t) {
    if (t.empty())
        return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
               c == '-' || c == '.';
    });
}

std::tm utc(std::chrono::system_clock::time_point t, long long* micros) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    long long secs = us / 1000000;
    long long frac = us % 1000000;
    // Division rounds toward zero, so times before the epoch need a correction: -1 microsecond
    // gives second 0 and fraction -1, which becomes second -1 and fraction 999999.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    if (micros)
        *micros = frac;
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    return tm;
}

// Zero-padded with the year first, so comparing two dates as strings orders them by time.
// DailyFile::write() relies on that.
std::string utc_date(std::chrono::system_clock::time_point t) {
    const std::tm tm = utc(t, nullptr);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Right-aligned to five characters, so that whatever follows the level starts in the same column
// on each line.
std::string_view padded_level(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
            return "ERROR";
        case Level::Off:
            break;
    }
    return "  OFF";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace:
            return "\x1b[35m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Warn:
            return "\x1b[33m";
        default:
            return "\x1b[31m";
    }
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

// The mutex keeps a line whole even when it takes several write() calls. An interrupted call is
// retried; on another error the rest of the line is dropped without a message.
void write_stdout(std::string_view line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    while (!line.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

crash_report::Level crash_level(Level level) {
    switch (level) {
        case Level::Error:
            return crash_report::Level::Error;
        case Level::Warn:
            return crash_report::Level::Warning;
        case Level::Info:
            return crash_report::Level::Info;
        default:
            return crash_report::Level::Debug;
    }
}

// Opens (creating with mode 0640) the file for appending. Whatever already
// sits at the path must be a regular file: a FIFO planted there would block
// the open (and every write) until a reader came, a device would take the
// lines elsewhere. The open does not wait and follows no link; the file's
// type is checked on what was opened; writes then block as usual.
std::expected<int, std::string> open_log_file(const std::filesystem::path& path) {
    // O_EXCL makes this succeed only for a file created right here, so the fchmod() below leaves
    // the mode of existing files alone. It is needed because a umask of 077 would cut 0640 down to
    // 0600.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd >= 0) {
        (void)::fchmod(fd, 0640);  // whatever the umask
        return fd;
    }
    if (errno != EEXIST)
        return std::unexpected(std::string(std::strerror(errno)));
    const auto not_regular = [&path] {
        return path.string() + ": not a regular file";
    };
    // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of waiting, and
    // O_NOFOLLOW makes a symbolic link at the path fail.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // Saved before lstat(), which may overwrite errno. The lstat() result only picks the
        // clearer message; the open has failed either way.
        const int failure = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return std::unexpected(not_regular());  // a link, or a FIFO without a reader
        return std::unexpected(std::string(std::strerror(failure)));
    }
    struct stat st {};
    // Checked on the descriptor, not the path, so the answer holds for the very file that will be
    // written even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(not_regular());
    }
    // O_NONBLOCK was wanted for the open alone and is cleared while the other status flags,
    // O_APPEND among them, are kept.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int failure = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(failure)));
    }
    return fd;
}

// Records of code that logs through spdlog's default logger join the
// pipeline as events whose target is that logger's name.
class Forward final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    // Runs with the base_sink mutex held, and emit() calls the pipeline's outputs from here. An
    // output must therefore not log through spdlog's default logger: the record would come back to
    // this sink and wait on the same mutex.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        Level level = Level::Error;
        switch (msg.level) {
            case spdlog::level::trace:
                level = Level::Trace;
                break;
            case spdlog::level::debug:
                level = Level::Debug;
                break;
            case spdlog::level::info:
                level = Level::Info;
                break;
            case spdlog::level::warn:
                level = Level::Warn;
                break;
            case spdlog::level::off:
                return;
            // Critical ends up here and keeps the initial Error.
            default:
                break;
        }
        // An empty logger name, which init_with() gives the default logger, turns into the target
        // "spdlog".
        const std::string_view target = msg.logger_name.size() ? std::string_view(msg.logger_name.data(), msg.logger_name.size())
                                                               : std::string_view("spdlog");
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (enabled(level, target))
            detail::emit(level, target, text, text.size());
    }
    void flush_() override {}
};

}  // namespace

// Reads a comma-separated list: "info,net=debug,db" sets the fallback to Info, `net` to Debug and
// `db` to Trace. Unusable items go to `rejected`, which may be null, and the rest still count. Of
// several bare levels the last one wins.
Filter Filter::parse(std::string_view text, std::vector<std::string>* rejected) {
    Filter f;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (item.empty())
            continue;
        const auto eq = item.find('=');
        std::optional<Level> level;
        std::string_view target;
        // A bare word is tried as a level first, so a target that is itself called "warn" has to
        // be written as "warn=trace".
        if (eq == std::string_view::npos) {
            level = parse_level(item);
            if (!level) {
                // A target alone takes every level.
                target = item;
                level = valid_target(item) ? std::optional(Level::Trace) : std::nullopt;
            }
        } else {
            target = trim(item.substr(0, eq));
            level = parse_level(trim(item.substr(eq + 1)));
            // Also rejects "=debug". An empty target further down can therefore only come from a
            // bare level.
            if (!valid_target(target))
                level.reset();
        }
        if (!level) {
            if (rejected)
                rejected->emplace_back(item);
            continue;
        }
        if (target.empty())
            f.fallback_ = *level;
        else
            f.directives_.push_back({std::string(target), *level});
    }
    // Longest target first, so that enabled() can stop at its first match and still use the most
    // specific directive. The stable sort keeps text order among equal lengths, so the first of
    // two directives for the same target wins.
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return f;
}

Filter Filter::everything_at(Level level) {
    Filter f;
    f.fallback_ = level;
    return f;
}

// Targets match as plain prefixes, so `net` also covers "network". The first match settles it:
// with "debug,net=off" an Error from `net` is refused although the fallback would take it. Without
// a match or a fallback the answer is no.
bool Filter::enabled(Level level, std::string_view target) const {
    if (level == Level::Off)
        return false;
    for (const Directive& d : directives_)
        if (target.starts_with(d.target))
            return d.level != Level::Off && level >= d.level;
    return fallback_ && *fallback_ != Level::Off && level >= *fallback_;
}

// The lowest level any directive or the fallback names, for use as a bound before the target is
// known. A filter with neither gives Off.
Level Filter::most_verbose() const {
    Level most = Level::Off;
    for (const Directive& d : directives_)
        most = std::min(most, d.level);
    if (fallback_)
        most = std::min(most, *fallback_);
    return most;
}

// Without colour a line reads, after the time, " INFO outer{a=1}:inner: net: ready port=80". The
// fields follow the message with no separator added, so they have to bring their own leading
// space.
std::string format_line(const Record& r, bool colour) {
    long long micros = 0;
    const std::tm tm = utc(r.time, &micros);
    const std::string time = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    std::string out;
    out.reserve(64 + r.target.size() + r.message.size() + r.fields.size() + r.spans.size());
    auto styled = [&](std::string_view style, std::string_view text) {
        if (colour) {
            out += style;
            out += text;
            out += kReset;
        } else {
            out += text;
        }
    };
    styled(kDim, time);
    out.push_back(' ');
    styled(level_colour(r.level), padded_level(r.level));
    out.push_back(' ');
    if (!r.spans.empty()) {
        styled(kBold, r.spans);
        out += ": ";
    }
    styled(kDim, std::string(r.target) + ":");
    out.push_back(' ');
    out += r.message;
    out += r.fields;
    return out;
}

// max_files counts the current file too. Raising 0 to 1 keeps the subtraction in prune() from
// wrapping around.
DailyFile::DailyFile(std::filesystem::path dir, std::string prefix, std::size_t max_files)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), max_files_(std::max<std::size_t>(1, max_files)) {}

std::expected<void, std::string> DailyFile::open(std::chrono::system_clock::time_point now) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec)
        return std::unexpected("failed to create log directory: " + ec.message());
    std::lock_guard lock(mutex_);
    const std::string date = utc_date(now);
    // The new file is opened before the old descriptor is closed, so a failure leaves fd_ and
    // date_ as they were.
    const auto fd = open_log_file(dir_ / (prefix_ + "." + date));
    if (!fd)
        return std::unexpected("failed to create initial log file: " + fd.error());
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = *fd;
    date_ = date;
    return {};
}

std::filesystem::path DailyFile::current_path() const {
    std::lock_guard lock(mutex_);
    return dir_ / (prefix_ + "." + date_);
}

// Call with mutex_ held, as write() does. If the new file cannot be opened, date_ keeps its old
// value, so the next write() sees the date as changed and tries again.
void DailyFile::roll(const std::string& date) {
    const auto fd = open_log_file(dir_ / (prefix_ + "." + date));
    if (!fd) {
        std::fprintf(stderr, "log file rollover failed: %s\n", fd.error().c_str());
        return;  // keep writing to the old file
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = *fd;
    date_ = date;
    // Comes after date_ is set, because prune() uses it to tell which file is current and must
    // stay.
    prune();
}

// Considers each entry in the directory whose name starts with prefix_, whatever follows it, so
// files to be kept need another name or place.
void DailyFile::prune() {
    struct Old {
        long long born;
        std::string name;
    };
    std::vector<Old> others;
    const std::string current = prefix_ + "." + date_;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix_) || name == current)
            continue;
        struct statx sx{};
        long long born = 0;
        if (::statx(AT_FDCWD, entry.path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) == 0) {
            // Not each file system records a creation time; the modification time stands in then.
            // If statx() fails, born stays 0 and the entry sorts as the oldest.
            const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
            born = static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
        }
        others.push_back({born, name});
    }
    std::sort(others.begin(), others.end(),
              [](const Old& a, const Old& b) { return a.born != b.born ? a.born < b.born : a.name < b.name; });
    // The current file is not in `others`, hence the minus 1. With max_files_ 3 and four others,
    // keep is 2 and the two oldest go. Adding keep to i, rather than subtracting it from the size,
    // avoids unsigned wrap-around when there are few files.
    const std::size_t keep = max_files_ - 1;
    for (std::size_t i = 0; i + keep < others.size(); ++i)
        std::filesystem::remove(dir_ / others[i].name, ec);
}

void DailyFile::write(std::chrono::system_clock::time_point now, std::string_view line) {
    std::lock_guard lock(mutex_);
    const std::string date = utc_date(now);
    // Only a later date rolls the file. If the clock is set back across midnight, lines keep going
    // to the newer file.
    if (date > date_)
        roll(date);
    if (fd_ < 0)
        return;
    // Line and line feed go out in one buffer, so with O_APPEND a line normally lands as a single
    // append.
    std::string text(line);
    text.push_back('\n');
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Reported on stderr because mutex_ is held here: a log call could come back through
            // the pipeline to this write() and wait on it.
            std::fprintf(stderr, "log line lost: %s\n", n < 0 ? std::strerror(errno) : "short write");
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace detail {

// Info and above are wanted even if both filters refuse them, since write() passes those levels to
// the crash reporter regardless.
bool Installed::wants(Level level, std::string_view target) const {
    return level >= Level::Info || console_filter.enabled(level, target) ||
           (file && file_filter.enabled(level, target));
}

// Info is in the list to match wants(). The result must not be less verbose than what wants() can
// accept, or the gate built from it would be too strict.
Level Installed::most_verbose() const {
    return std::min({console_filter.most_verbose(), file_filter.most_verbose(), Level::Info});
}

// Spans are collected anew for each output because the filters differ: a Debug span may show in
// the file and be missing on the console.
void Installed::write(const Record& event) const {
    Record r = event;
    const auto spans_for = [](const Filter& filter) {
        return spans_shown_at(
            [&filter](Level level, std::string_view target) { return filter.enabled(level, target); });
    };
    if (console_filter.enabled(r.level, r.target)) {
        const std::string spans = spans_for(console_filter);
        r.spans = spans;
        std::string line = format_line(r, colour);
        line.push_back('\n');
        console(line);
    }
    if (file && file_filter.enabled(r.level, r.target)) {
        const std::string spans = spans_for(file_filter);
        r.spans = spans;
        file->write(r.time, format_line(r, false));
    }
    // Not tied to either filter. An Error becomes an event of its own, Info and Warn become
    // breadcrumbs, and Debug and Trace leave nothing here.
    if (r.level == Level::Error) {
        crash_report::current_hub().capture_event(crash_report::Event{
            r.time, crash_report::Level::Error, std::string(r.target), std::string(r.message),
            std::string(trim(r.fields))});
    } else if (r.level == Level::Info || r.level == Level::Warn) {
        crash_report::current_hub().add_breadcrumb(crash_report::Breadcrumb{
            r.time, crash_level(r.level), std::string(r.target), std::string(r.message) + std::string(r.fields)});
    }
}

}  // namespace detail

// Needs a terminal, and a NO_COLOR that is unset or empty: NO_COLOR=1 turns colour off, NO_COLOR=
// does not.
bool colours_on(std::optional<std::string_view> no_color, bool console_is_terminal) {
    return console_is_terminal && (!no_color || no_color->empty());
}

std::expected<std::filesystem::path, InitError> log_dir() {
    auto dirs = dir::linux::get();
    if (!dirs)
        return std::unexpected(InitError{"no home", std::string(dir::to_string(dirs.error()))});
    return dirs->log_dir();
}

// Gives "tarnwick_core=debug,tarnwick_config=debug" and so on. There is no bare level in it, so
// the file takes nothing, errors included, from targets that match none of these prefixes.
std::string debug_filter() {
    constexpr std::string_view kPrefixes[] = {"tarnwick_core", "tarnwick_config", "tarnwick_desktop", "tarnwick::",
                                              "tarnwick_cli",  "tarnwick_daemon", "tarnwick",         "os::"};
    std::string out;
    for (std::string_view p : kPrefixes) {
        if (!out.empty())
            out.push_back(',');
        out += p;
        out += "=debug";
    }
    return out;
}

// Whatever can fail with an error comes before the pipeline is published, so a failed call leaves
// the logger as it was and may be repeated.
std::expected<void, InitError> init_with(InitOptions options) {
    auto pipeline = std::make_unique<detail::Installed>();
    pipeline->clock = options.clock ? std::move(options.clock) : WallClock([] {
        return std::chrono::system_clock::now();
    });
    pipeline->file = std::make_unique<DailyFile>(options.log_dir, "tarnwick.log", 3);
    if (auto opened = pipeline->file->open(pipeline->clock()); !opened) {
        // Both errors from open() contain ": ", so the search succeeds. "failed to create log
        // directory: Permission denied" splits into the step and its cause.
        const auto colon = opened.error().find(": ");
        return std::unexpected(InitError{opened.error().substr(0, colon), opened.error().substr(colon + 2)});
    }
    std::vector<std::string> rejected;
    pipeline->console_filter = Filter::parse(options.filter.value_or(""), &rejected);
    for (const std::string& r : rejected)
        std::fprintf(stderr, "warning: ignoring invalid log filter directive `%s`\n", r.c_str());
    if (pipeline->console_filter.empty())
        pipeline->console_filter = Filter::everything_at(Level::Info);
    crash_report::setup::init();
    pipeline->colour = colours_on(options.no_color, options.console_is_terminal);
    pipeline->console = options.console ? std::move(options.console) : write_stdout;
    pipeline->file_filter = Filter::parse(debug_filter());

    static std::once_flag installed;
    // Only the first successful call installs its pipeline. A later one still returns success, but
    // its Installed is not released and is destroyed on return.
    std::call_once(installed, [&pipeline] {
        // The release store publishes the finished object to the acquire loads in wanted(), emit()
        // and update_gate(). It comes before update_gate(), which has to see the pipeline to lower
        // the gate.
        detail::g_installed.store(pipeline.release(), std::memory_order_release);  // lives to the end
        detail::remove_default_console();
        detail::update_gate();
        auto forward = std::make_shared<spdlog::logger>("", std::make_shared<Forward>());
        // Lets each record through to Forward, where the pipeline's filters decide; spdlog's
        // default of info would drop debug and trace records earlier.
        forward->set_level(spdlog::level::trace);
        spdlog::set_default_logger(std::move(forward));
    });
    return {};
}

std::expected<void, InitError> init() {
    auto dir = log_dir();
    if (!dir)
        return std::unexpected(dir.error());
    InitOptions options;
    options.log_dir = *dir;
    // An unset variable leaves the option empty. For NO_COLOR, colours_on() tells that apart from
    // a variable set to an empty value.
    if (const char* f = std::getenv("TARNWICK_LOG"))
        options.filter = f;
    if (const char* n = std::getenv("NO_COLOR"))
        options.no_color = n;
    options.console_is_terminal = ::isatty(STDOUT_FILENO) == 1;
    return init_with(std::move(options));
}

// Changes the main hub's scope and, if the calling thread works in another hub, that one too.
// Comparing addresses avoids applying the change twice to one hub. The id is copied into the
// lambda, so it does not depend on the caller's buffer.
void set_client_id_text(std::string_view client_id) {
    const auto change = [id = std::string(client_id)](crash_report::Scope& s) {
        s.contexts["Identity"] = crash_report::Context{{"client_id", id}};
    };
    crash_report::main_hub().configure_scope(change);
    if (&crash_report::current_hub() != &crash_report::main_hub())
        crash_report::current_hub().configure_scope(change);
}

// Replaces the whole user in the scope, following the same two-hub rule as set_client_id_text().
void set_user(std::string_view user_id) {
    const auto change = [id = std::string(user_id)](crash_report::Scope& s) { s.user = crash_report::User{id}; };
    crash_report::main_hub().configure_scope(change);
    if (&crash_report::current_hub() != &crash_report::main_hub())
        crash_report::current_hub().configure_scope(change);
}

}  // namespace logger
