/*
 * Escapes control characters in each log line and hands it to two independent outputs: a shared
 * spdlog dist sink behind one global level, and the installed pipeline with its own filters. The
 * combined gate in g_level follows both, so update_gate() has to run after either one changes.
 * Spans live in the crash_report hub that was current when they were opened, and are read back
 * from the current hub when a line is written. Capture hooks a recording sink into the same dist
 * sink for its lifetime, and RateLimit counts events per time window without a lock.
 */
#include "logger/logger.hpp"

#include "installed.hpp"

#include "crash_report/hub.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>

namespace logger {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
        case Level::Off:
            break;
    }
    return spdlog::level::off;
}

// Not an exact inverse of to_spdlog(): critical has no level of its own here and folds into Error,
// so such a record prints as ERROR.
Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return Level::Trace;
        case spdlog::level::debug:
            return Level::Debug;
        case spdlog::level::info:
            return Level::Info;
        case spdlog::level::warn:
            return Level::Warn;
        case spdlog::level::err:
        case spdlog::level::critical:
            return Level::Error;
        default:
            return Level::Off;
    }
}

// Pattern flag %k: the level as this system names it ("WARN").
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = level_name(from_spdlog(msg.level));
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The spdlog side of the logger. Sinks hang off `dist`, where they can be added and removed while
// threads log. emit() writes to `dist` directly; `log` serves flush() and the periodic flush.
struct Core {
    Core() : dist(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
        console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
        console->set_formatter(make_formatter(true));
        dist->add_sink(console);
        log = std::make_shared<spdlog::logger>("tarnwick", dist);
        log->set_level(spdlog::level::trace);  // filtering happens before formatting, in enabled()
        // A flush is a system call: a WARN on a receive worker must not pay one per
        // line. ERROR flushes at once; the rest goes out within a second.
        log->flush_on(spdlog::level::err);
        // flush_every() reaches registered loggers only, so without this line the sinks in `dist`
        // would miss their flush each second.
        spdlog::register_logger(log);
        spdlog::flush_every(std::chrono::seconds(1));
    }
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist;
    spdlog::sink_ptr console;
    std::shared_ptr<spdlog::logger> log;
};

// Never destroyed, so that logging from late threads or static destructors stays safe.
Core& core() {
    static Core* c = new Core();
    return *c;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
        case Level::Off:
            break;
    }
    return "OFF";
}

// Case does not matter: "WARNING" becomes "warning" and gives Warn. Blanks are not stripped, so "
// info" yields nullopt; Filter::parse trims before it calls this.
std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    struct Name {
        std::string_view text;
        Level level;
    };
    static constexpr Name kNames[] = {{"trace", Level::Trace}, {"debug", Level::Debug},  {"info", Level::Info},
                                      {"warn", Level::Warn},   {"warning", Level::Warn}, {"error", Level::Error},
                                      {"off", Level::Off}};
    for (const Name& n : kNames)
        if (n.text == lower)
            return n.level;
    return std::nullopt;
}

namespace {
std::atomic<int> g_sink_level{static_cast<int>(Level::Info)};
}  // namespace

Level level() {
    return static_cast<Level>(g_sink_level.load(std::memory_order_relaxed));
}

void set_level(Level level) {
    // Stored first, because update_gate() reads it back to compute the gate.
    g_sink_level.store(static_cast<int>(level), std::memory_order_relaxed);
    detail::update_gate();
}

// Closes the span in the hub that opened it, which may no longer be the current one. If that hub
// is gone, lock() returns null and nothing is left to close.
Span::~Span() {
    if (id_ == 0)
        return;
    if (unowned_) {
        unowned_->close_span(id_);
    } else if (auto hub = hub_.lock()) {
        hub->close_span(id_);
    }
}

// Call it at most once per Span: id_ has room for a single open span. Name "request" with fields
// "id=7" gives the text "request{id=7}"; empty fields leave the braces out.
void Span::enter(std::string_view target, Level level, std::string_view name, std::string_view fields) {
    crash_report::OpenSpan span;
    span.text = std::string(name);
    if (!fields.empty()) {
        span.text.push_back('{');
        span.text.append(fields);
        span.text.push_back('}');
    }
    span.record.name = std::string(name);
    span.record.target = std::string(target);
    span.record.fields = std::string(fields);
    span.record.start = std::chrono::system_clock::now();
    span.level = static_cast<int>(level);
    span.performance = level >= Level::Info;
    crash_report::Hub& hub = crash_report::current_hub();
    // weak_from_this() is empty for a hub that no shared_ptr owns. Such a hub is kept by raw
    // pointer and has to outlive this Span.
    hub_ = hub.weak_from_this();
    if (hub_.expired())
        unowned_ = &hub;
    id_ = hub.open_span(std::move(span));
}

std::string Span::current() {
    return crash_report::current_hub().span_trace();
}

namespace detail {

std::string spans_shown_at(const std::function<bool(Level, std::string_view)>& takes) {
    return crash_report::current_hub().span_trace(
        [&takes](const crash_report::OpenSpan& s) { return takes(static_cast<Level>(s.level), s.record.target); });
}

namespace {

// The second byte of a C1 control character (U+0080..U+009F) in UTF-8, after 0xC2.
bool c1_after_c2(std::string_view text, std::size_t i) {
    if (i + 1 >= text.size() || static_cast<unsigned char>(text[i]) != 0xc2)
        return false;
    const auto next = static_cast<unsigned char>(text[i + 1]);
    return next >= 0x80 && next <= 0x9f;
}

// Lets emit() skip the copy for ordinary lines. It has to flag whatever append_escaped() rewrites
// without `quoting`, or those bytes would reach the outputs raw.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c1_after_c2(text, i))
            return true;
    }
    return false;
}

// Control characters as escapes (C0 and DEL as \n, \r, \t or \xNN, the C1 set
// as \u{NN}); every other byte as it is. `quoting` also escapes '"' and '\\'.
void append_escaped(fmt::memory_buffer& out, std::string_view text, bool quoting) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        if (quoting && (ch == '"' || ch == '\\')) {
            out.push_back('\\');
            out.push_back(ch);
        } else if (ch == '\n') {
            out.append(std::string_view("\\n"));
        } else if (ch == '\r') {
            out.append(std::string_view("\\r"));
        } else if (ch == '\t') {
            out.append(std::string_view("\\t"));
        } else if (c < 0x20 || c == 0x7f) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else if (c1_after_c2(text, i)) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(ch);
        }
    }
}

}  // namespace

void append_quoted(fmt::memory_buffer& out, std::string_view text) {
    out.push_back('"');
    append_escaped(out, text, true);
    out.push_back('"');
}

std::atomic<const Installed*> g_installed{nullptr};

void remove_default_console() {
    core().dist->remove_sink(core().console);
}

// Lower values are more verbose, so the minimum admits whatever either side might want. With the
// sinks at Info and a pipeline that goes down to Debug, the gate is Debug, and wanted() decides
// per target.
void update_gate() {
    int gate = g_sink_level.load(std::memory_order_relaxed);
    if (const Installed* p = g_installed.load(std::memory_order_acquire))
        gate = std::min(gate, static_cast<int>(p->most_verbose()));
    g_level.store(gate, std::memory_order_relaxed);
}

bool wanted(Level level, std::string_view target) {
    if (static_cast<int>(level) >= g_sink_level.load(std::memory_order_relaxed))
        return true;
    // Acquire pairs with the release store in init_with(), so a non-null pointer leads to a fully
    // built Installed.
    const Installed* p = g_installed.load(std::memory_order_acquire);
    return p && p->wants(level, target);
}

// `line` is the message directly followed by its fields, and message_size marks where they meet.
// The sinks get the line whole, the pipeline gets the two parts.
void emit(Level level, std::string_view target, std::string_view line, std::size_t message_size) {
    // Messages carry outside text (a server's error, a peer's name): a line
    // feed or a terminal escape in it must not forge a line or drive the
    // console, so every output gets it escaped.
    fmt::memory_buffer escaped;
    if (has_control(line)) {
        // Escaped in two parts because escaping moves the boundary: a 3-byte message of a, line
        // feed and b grows to the 4 characters a\nb, so message_size becomes 4.
        append_escaped(escaped, line.substr(0, message_size), false);
        const std::size_t escaped_message = escaped.size();
        append_escaped(escaped, line.substr(message_size), false);
        line = std::string_view(escaped.data(), escaped.size());
        message_size = escaped_message;
    }
    if (static_cast<int>(level) >= g_sink_level.load(std::memory_order_relaxed)) {
        // The logger name slot carries the target, which Capture reads back. The message bypasses
        // `log`, so that logger's flush_on() does not apply and the flush below is needed.
        const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                           spdlog::string_view_t(line.data(), line.size()));
        core().dist->log(msg);
        // A flush is a system call: only ERROR pays it at once.
        if (level >= Level::Error)
            core().dist->flush();
    }
    const Installed* p = g_installed.load(std::memory_order_acquire);
    if (!p)
        return;
    // Each output adds the spans its own filter takes.
    const Record record{p->clock(), level, target, line.substr(0, message_size), line.substr(message_size), {}};
    // Message and fields are views into `line` or the local `escaped` buffer, so an output must
    // copy whatever it keeps after returning.
    p->write(record);
}

}  // namespace detail

// A zero or negative period is raised to 1 ns. The window start begins at the lowest int64, so the
// first allow() finds that window long over and opens a new one.
RateLimit::RateLimit(std::uint32_t max_events, runtime::Duration period, const runtime::Clock& clock)
    : clock_(clock),
      max_events_(max_events),
      period_(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(period).count())),
      window_start_(std::numeric_limits<std::int64_t>::min()) {}

bool RateLimit::allow(TimePoint now) {
    const std::int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::int64_t start = window_start_.load(std::memory_order_relaxed);
    // A time before the start, from a clock set back or another thread's older reading, also opens
    // a window; otherwise a full window could block events until the clock caught up.
    if (t >= start + period_ || t < start) {
        // A new window; one caller wins the reset.
        if (window_start_.compare_exchange_strong(start, t, std::memory_order_relaxed))
            count_.store(0, std::memory_order_relaxed);
    }
    // fetch_add returns the count before this call: with max_events_ 2, counts 0 and 1 pass and
    // the third call is suppressed.
    if (count_.fetch_add(1, std::memory_order_relaxed) < max_events_)
        return true;
    suppressed_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// Reads and clears in one atomic step, so an event suppressed meanwhile lands in this result or
// the next, not in both.
std::uint64_t RateLimit::take_suppressed() {
    return suppressed_.exchange(0, std::memory_order_relaxed);
}

std::unique_ptr<spdlog::formatter> make_formatter(bool with_time) {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // Registered before set_pattern(), which compiles the pattern and looks up custom flags as it
    // does so.
    f->add_flag<LevelFlag>('k');
    f->set_pattern(with_time ? "%Y-%m-%dT%H:%M:%S.%fZ %^%k%$ %v" : "%k %v");
    return f;
}

// Replaces the whole set, the default console included. Each pointer is dereferenced here, so none
// may be null.
void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
    for (auto& s : sinks)
        s->set_formatter(make_formatter(true));
    core().dist->set_sinks(std::move(sinks));
}

void add_sink(spdlog::sink_ptr sink) {
    sink->set_formatter(make_formatter(true));
    core().dist->add_sink(std::move(sink));
}

void remove_sink(const spdlog::sink_ptr& sink) {
    core().dist->remove_sink(sink);
}

void flush() {
    core().log->flush();
}

// `lines` and `spans` run in parallel: index i in both belongs to one event, so they change
// together under lines_mutex. Capture's readers take that mutex from outside, apart from the one
// base_sink holds around sink_it_().
struct Capture::Sink final : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;
    std::vector<std::string> spans;  // of each line: the sink runs on the logging thread

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // "LEVEL message fields", with "target: " before the message when the
        // event has a target of its own.
        std::string line(level_name(from_spdlog(msg.level)));
        line.push_back(' ');
        const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        if (target != kDefaultTarget) {
            line += target;
            line += ": ";
        }
        line.append(msg.payload.data(), msg.payload.size());
        const Level at = logger::level();
        std::string open = detail::spans_shown_at([at](Level span, std::string_view) { return span >= at; });
        std::lock_guard lock(lines_mutex);
        lines.push_back(std::move(line));
        spans.push_back(std::move(open));
    }
    void flush_() override {}
};

// sink_ and handle_ share one object: the first reaches `lines`, the second is what `dist` adds
// and removes. previous_ is read before set_level() changes the global level.
Capture::Capture(Level level) : sink_(std::make_shared<Sink>()), handle_(sink_), previous_(logger::level()) {
    core().dist->add_sink(handle_);
    set_level(level);
}

// The level is global, so nested Captures must end in reverse order for the outermost to restore
// the original one.
Capture::~Capture() {
    set_level(previous_);
    core().dist->remove_sink(handle_);
}

std::vector<std::string> Capture::lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
}

bool Capture::contains(std::string_view text) const {
    std::lock_guard lock(sink_->lines_mutex);
    return std::any_of(sink_->lines.begin(), sink_->lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Counts matching lines, not occurrences: a line that holds the text twice adds 1.
std::size_t Capture::count(std::string_view text) const {
    std::lock_guard lock(sink_->lines_mutex);
    return static_cast<std::size_t>(std::count_if(sink_->lines.begin(), sink_->lines.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

// Looks at the first matching line only. An empty string means it was logged with no shown span
// open, nullopt that no line matched.
std::optional<std::string> Capture::spans_of(std::string_view text) const {
    std::lock_guard lock(sink_->lines_mutex);
    for (std::size_t i = 0; i < sink_->lines.size(); ++i)
        if (sink_->lines[i].find(text) != std::string::npos)
            return sink_->spans[i];
    return std::nullopt;
}

void Capture::clear() {
    std::lock_guard lock(sink_->lines_mutex);
    sink_->lines.clear();
    sink_->spans.clear();
}

}  // namespace logger
