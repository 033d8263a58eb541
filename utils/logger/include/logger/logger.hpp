// Structured logging: an event has a level, a fixed message and named fields.
//
//   logger::warn("parse acl rules failed", logger::field("error", text));
//   logger::warn("parse acl rules failed", {{"error", text}});   // text fields only
//   logger::infof("started on {}", addr);   // a message with values in it
//
// prints `WARN parse acl rules failed error="..."` (plus a time stamp on the
// default console sink). Text values are quoted and escaped; numbers and
// booleans are bare; any other value with a fmt formatter is formatted and
// quoted. Control characters in the message (outside text a caller put in
// it) are written escaped on every output, so no text can forge a line. A disabled level costs one relaxed atomic load: fields hold only
// references and nothing is formatted. Usable from any thread.
//
// Every event has a target, the module path of the code that logs; calls
// without one use "tarnwick". A module names its own through a Target:
//
//   constexpr logger::Target kLog{"tarnwick::daemon"};
//   kLog.info("daemon stopped");
//
// Span (a named scope with fields, a level and a target) prefixes the
// events logged inside it. It belongs to the current crash-reporting hub
// (crash_report/hub.hpp): in a task with a hub of its own (spawn_with_hub,
// an API request) it may be held across waits and stays with the task; in
// other code hold it only where nothing suspends. Spans at INFO and above
// are also performance spans: the outermost one open in a hub starts a
// trace, kept with the client's trace sample rate and sent as a transaction
// with the spans inside. A DEBUG or TRACE span is opened only when an output
// takes that level for its target (otherwise it costs what a disabled event
// costs), and an output shows a span only where its filter takes the span.
//
// Output goes through spdlog until the daemon's pipeline is installed
// (pipeline.hpp): the default is one console sink on standard output;
// set_sinks() replaces it (use make_formatter() for the line layout). The
// pipeline takes over the console; sinks added later still get events at
// the level of set_level(). Capture collects lines in tests. RateLimit
// bounds logging on packet paths.
#pragma once

#include "runtime/clock.hpp"

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/formatter.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace crash_report {
class Hub;
}

namespace logger {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF".
std::string_view level_name(Level level);
// Parses a level name in either case ("warn", "WARN", "warning" too); nullopt otherwise.
std::optional<Level> parse_level(std::string_view text);

inline constexpr std::string_view kDefaultTarget = "tarnwick";

namespace detail {
// The most verbose level that any output takes for any target.
inline std::atomic<int> g_level{static_cast<int>(Level::Info)};
// Whether an output takes this level for this target.
bool wanted(Level level, std::string_view target);
}  // namespace detail

inline bool enabled(Level level) {
    return static_cast<int>(level) >= detail::g_level.load(std::memory_order_relaxed) && level != Level::Off &&
           detail::wanted(level, kDefaultTarget);
}
inline bool enabled(Level level, std::string_view target) {
    return static_cast<int>(level) >= detail::g_level.load(std::memory_order_relaxed) && level != Level::Off &&
           detail::wanted(level, target);
}
// The level of the spdlog sinks (set_sinks, add_sink, Capture).
Level level();
void set_level(Level level);

// A named value; holds a reference, so build it inside the logging call.
template <class V>
struct Field {
    std::string_view key;
    const V& value;
};

template <class V>
Field<V> field(std::string_view key, const V& value) {
    return Field<V>{key, value};
}

namespace detail {

void append_quoted(fmt::memory_buffer& out, std::string_view text);
// `line` is the message (its first `message_size` bytes) followed by the fields.
void emit(Level level, std::string_view target, std::string_view line, std::size_t message_size);

template <class V>
void append_value(fmt::memory_buffer& out, const V& v) {
    if constexpr (std::is_same_v<V, bool>) {
        out.append(std::string_view(v ? "true" : "false"));
    } else if constexpr (std::is_arithmetic_v<V>) {
        fmt::format_to(std::back_inserter(out), "{}", v);
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        append_quoted(out, std::string_view(v));
    } else {
        fmt::memory_buffer text;
        fmt::format_to(std::back_inserter(text), "{}", v);
        append_quoted(out, std::string_view(text.data(), text.size()));
    }
}

template <class V>
void append_field(fmt::memory_buffer& out, const Field<V>& f) {
    out.push_back(' ');
    out.append(f.key);
    out.push_back('=');
    append_value(out, f.value);
}

}  // namespace detail

using TextFields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

template <class... V>
void log_to(std::string_view target, Level level, std::string_view message, const Field<V>&... fields) {
    if (!enabled(level, target))
        return;
    fmt::memory_buffer line;
    line.append(message);
    (detail::append_field(line, fields), ...);
    detail::emit(level, target, std::string_view(line.data(), line.size()), message.size());
}

inline void log_to(std::string_view target, Level level, std::string_view message, TextFields fields) {
    if (!enabled(level, target))
        return;
    fmt::memory_buffer line;
    line.append(message);
    for (const auto& [key, value] : fields)
        detail::append_field(line, Field<std::string_view>{key, value});
    detail::emit(level, target, std::string_view(line.data(), line.size()), message.size());
}

template <class... V>
void log(Level level, std::string_view message, const Field<V>&... fields) {
    log_to(kDefaultTarget, level, message, fields...);
}

inline void log(Level level, std::string_view message, TextFields fields) {
    log_to(kDefaultTarget, level, message, fields);
}

template <class... V>
void trace(std::string_view message, const Field<V>&... fields) {
    log(Level::Trace, message, fields...);
}
template <class... V>
void debug(std::string_view message, const Field<V>&... fields) {
    log(Level::Debug, message, fields...);
}
template <class... V>
void info(std::string_view message, const Field<V>&... fields) {
    log(Level::Info, message, fields...);
}
template <class... V>
void warn(std::string_view message, const Field<V>&... fields) {
    log(Level::Warn, message, fields...);
}
template <class... V>
void error(std::string_view message, const Field<V>&... fields) {
    log(Level::Error, message, fields...);
}

// A message formatted from values, formatted only when the level is enabled.
template <class... A>
void logf_to(std::string_view target, Level level, fmt::format_string<A...> format, A&&... args) {
    if (!enabled(level, target))
        return;
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), format, std::forward<A>(args)...);
    detail::emit(level, target, std::string_view(line.data(), line.size()), line.size());
}
template <class... A>
void logf(Level level, fmt::format_string<A...> format, A&&... args) {
    logf_to(kDefaultTarget, level, format, std::forward<A>(args)...);
}
template <class... A>
void tracef(fmt::format_string<A...> format, A&&... args) {
    logf(Level::Trace, format, std::forward<A>(args)...);
}
template <class... A>
void debugf(fmt::format_string<A...> format, A&&... args) {
    logf(Level::Debug, format, std::forward<A>(args)...);
}
template <class... A>
void infof(fmt::format_string<A...> format, A&&... args) {
    logf(Level::Info, format, std::forward<A>(args)...);
}
template <class... A>
void warnf(fmt::format_string<A...> format, A&&... args) {
    logf(Level::Warn, format, std::forward<A>(args)...);
}
template <class... A>
void errorf(fmt::format_string<A...> format, A&&... args) {
    logf(Level::Error, format, std::forward<A>(args)...);
}

inline void trace(std::string_view message, TextFields fields) {
    log(Level::Trace, message, fields);
}
inline void debug(std::string_view message, TextFields fields) {
    log(Level::Debug, message, fields);
}
inline void info(std::string_view message, TextFields fields) {
    log(Level::Info, message, fields);
}
inline void warn(std::string_view message, TextFields fields) {
    log(Level::Warn, message, fields);
}
inline void error(std::string_view message, TextFields fields) {
    log(Level::Error, message, fields);
}

// The events of one module, under its target.
struct Target {
    std::string_view name;

    bool enabled(Level level) const { return logger::enabled(level, name); }

    template <class... V>
    void log(Level level, std::string_view message, const Field<V>&... fields) const {
        log_to(name, level, message, fields...);
    }
    void log(Level level, std::string_view message, TextFields fields) const { log_to(name, level, message, fields); }

    template <class... V>
    void trace(std::string_view message, const Field<V>&... fields) const {
        log_to(name, Level::Trace, message, fields...);
    }
    template <class... V>
    void debug(std::string_view message, const Field<V>&... fields) const {
        log_to(name, Level::Debug, message, fields...);
    }
    template <class... V>
    void info(std::string_view message, const Field<V>&... fields) const {
        log_to(name, Level::Info, message, fields...);
    }
    template <class... V>
    void warn(std::string_view message, const Field<V>&... fields) const {
        log_to(name, Level::Warn, message, fields...);
    }
    template <class... V>
    void error(std::string_view message, const Field<V>&... fields) const {
        log_to(name, Level::Error, message, fields...);
    }
    void trace(std::string_view message, TextFields fields) const { log_to(name, Level::Trace, message, fields); }
    void debug(std::string_view message, TextFields fields) const { log_to(name, Level::Debug, message, fields); }
    void info(std::string_view message, TextFields fields) const { log_to(name, Level::Info, message, fields); }
    void warn(std::string_view message, TextFields fields) const { log_to(name, Level::Warn, message, fields); }
    void error(std::string_view message, TextFields fields) const { log_to(name, Level::Error, message, fields); }

    template <class... A>
    void logf(Level level, fmt::format_string<A...> format, A&&... args) const {
        logf_to(name, level, format, std::forward<A>(args)...);
    }
    template <class... A>
    void tracef(fmt::format_string<A...> format, A&&... args) const {
        logf_to(name, Level::Trace, format, std::forward<A>(args)...);
    }
    template <class... A>
    void debugf(fmt::format_string<A...> format, A&&... args) const {
        logf_to(name, Level::Debug, format, std::forward<A>(args)...);
    }
    template <class... A>
    void infof(fmt::format_string<A...> format, A&&... args) const {
        logf_to(name, Level::Info, format, std::forward<A>(args)...);
    }
    template <class... A>
    void warnf(fmt::format_string<A...> format, A&&... args) const {
        logf_to(name, Level::Warn, format, std::forward<A>(args)...);
    }
    template <class... A>
    void errorf(fmt::format_string<A...> format, A&&... args) const {
        logf_to(name, Level::Error, format, std::forward<A>(args)...);
    }
};

// A named scope: events logged in the current hub while it is alive show
// "name{fields}" before their target. Nested spans show outermost first.
// Without a level a span is at INFO; without a target it has "tarnwick".
class Span {
public:
    template <class... V>
    explicit Span(std::string_view name, const Field<V>&... fields)
        : Span(Target{kDefaultTarget}, Level::Info, name, fields...) {}
    template <class... V>
    Span(Target target, std::string_view name, const Field<V>&... fields)
        : Span(target, Level::Info, name, fields...) {}
    // Below INFO, nothing is formatted unless some output takes `level` for
    // the target: the fields are read only then.
    template <class... V>
    Span(Target target, Level level, std::string_view name, const Field<V>&... fields) {
        if (!opens(level, target.name))
            return;
        fmt::memory_buffer inner;
        if constexpr (sizeof...(V) > 0)
            (detail::append_field(inner, fields), ...);
        // Without the first blank.
        const std::string_view listed = inner.size() > 0 ? std::string_view(inner.data() + 1, inner.size() - 1) : "";
        enter(target.name, level, name, listed);
    }
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    // Whether a span at `level` for `target` is opened: always at INFO and
    // above, below only where an output takes the level.
    static bool opens(Level level, std::string_view target) {
        return level >= Level::Info ? level != Level::Off : enabled(level, target);
    }
    // The spans open in the current hub, "outer{a=1}:inner".
    static std::string current();

private:
    void enter(std::string_view target, Level level, std::string_view name, std::string_view fields);

    std::weak_ptr<crash_report::Hub> hub_;
    crash_report::Hub* unowned_ = nullptr;  // a hub that no shared pointer owns
    std::uint64_t id_ = 0;                  // 0: not opened
};

// At most `max_events` events per `period`; counts the events it held back.
// Thread-safe; the count per period is approximate under contention.
class RateLimit {
public:
    using TimePoint = runtime::TimePoint;

    // `clock` must outlive the limiter; tests pass a runtime::ManualClock.
    RateLimit(std::uint32_t max_events, runtime::Duration period,
              const runtime::Clock& clock = runtime::SteadyClock::instance());

    // True when an event may go out now.
    bool allow() { return allow(clock_.now()); }
    bool allow(TimePoint now);
    // Events held back since the last call; resets the count.
    std::uint64_t take_suppressed();

private:
    const runtime::Clock& clock_;
    const std::uint32_t max_events_;
    const std::int64_t period_;
    std::atomic<std::int64_t> window_start_;
    std::atomic<std::uint32_t> count_{0};
    std::atomic<std::uint64_t> suppressed_{0};
};

// Logs through `limit`: events over the limit are dropped, and the next event
// that goes out carries a field `suppressed` with how many were dropped.
template <class... V>
void log_limited(Target target, RateLimit& limit, Level level, std::string_view message, const Field<V>&... fields) {
    if (!target.enabled(level) || !limit.allow())
        return;
    const std::uint64_t dropped = limit.take_suppressed();
    if (dropped)
        target.log(level, message, fields..., field("suppressed", dropped));
    else
        target.log(level, message, fields...);
}
template <class... V>
void log_limited(RateLimit& limit, Level level, std::string_view message, const Field<V>&... fields) {
    log_limited(Target{kDefaultTarget}, limit, level, message, fields...);
}

// Line layout for sinks: "<time> <LEVEL> message fields", or without the
// time stamp when `with_time` is false. Times are UTC.
std::unique_ptr<spdlog::formatter> make_formatter(bool with_time = true);

// Replaces the sinks (the default is a console sink on standard output).
void set_sinks(std::vector<spdlog::sink_ptr> sinks);
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);
// Writes out what sinks buffer.
void flush();

// Test hook: collects the lines logged while it is alive, as
// "LEVEL message fields" without time stamps; lowers the level to `level`
// for its lifetime.
class Capture {
public:
    explicit Capture(Level level = Level::Trace);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<std::string> lines() const;
    // The spans that were open around the first line containing `text`
    // ("outer{a=1}:inner", empty without spans), or nullopt without such a line.
    std::optional<std::string> spans_of(std::string_view text) const;
    // True when some line contains `text`.
    bool contains(std::string_view text) const;
    // How many lines contain `text`.
    std::size_t count(std::string_view text) const;
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
    spdlog::sink_ptr handle_;
    Level previous_;
};

}  // namespace logger
