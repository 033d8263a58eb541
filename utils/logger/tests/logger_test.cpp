// The logging facade: line layout, value formatting, level filtering and rate limiting.
#include "logger/logger.hpp"

#include "crash_report/client.hpp"
#include "crash_report/crash_report.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

// A probe for lazy formatting: the pointer leads to a counter owned by the test, so a copy of the
// value still counts into the same int. That int must outlive every call that may format the
// value.
struct Costly {
    int* formatted;
};

}  // namespace

// The base class supplies parse(), so `{}` accepts Costly as it accepts a string view, and only
// format() is replaced. `c` is const, but the int behind its pointer can still be raised.
template <>
struct fmt::formatter<Costly> : fmt::formatter<std::string_view> {
    auto format(const Costly& c, fmt::format_context& ctx) const {
        ++*c.formatted;
        return fmt::formatter<std::string_view>::format("costly value", ctx);
    }
};

namespace logger {
namespace {

// Tests read lines through Capture only; keep the console quiet.
const bool kQuiet = (set_sinks({}), true);

TEST(Logger, LineHasLevelMessageAndQuotedOrBareFields) {
    Capture cap;
    std::string text = "bad \"rule\"\n";
    int formatted = 0;
    warn("parse acl rules failed", field("error", text), field("count", 3), field("ok", true),
         field("kind", Costly{&formatted}), field("literal", "x y"));
    error("plain");
    // Fields given as a braced list must come out in the same form as fields given as arguments:
    // quotes become `\"` and the final newline becomes the two characters `\n`, so the entry stays
    // on one line.
    info("text fields", {{"error", text}});
    infof("started on {}:{}", "0.0.0.0", 7141);
    EXPECT_EQ(
        cap.lines(),
        (std::vector<std::string>{
            R"(WARN parse acl rules failed error="bad \"rule\"\n" count=3 ok=true kind="costly value" literal="x y")",
            "ERROR plain",
            R"(INFO text fields error="bad \"rule\"\n")",
            "INFO started on 0.0.0.0:7141",
        }));
}

TEST(Logger, DisabledLevelFormatsNothing) {
    Capture cap(Level::Warn);
    int formatted = 0;
    // The counter stays 0 only if the level is checked before anything is formatted, both here,
    // where the value is a field, and in `debugf` below, where it is a format argument.
    debug("hidden", field("kind", Costly{&formatted}));
    info("hidden too");
    debugf("hidden {}", Costly{&formatted});
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_FALSE(enabled(Level::Info));
    EXPECT_TRUE(enabled(Level::Error));
}

TEST(Logger, ControlCharactersAreEscaped) {
    Capture cap;
    // The length 7 covers a, tab, b, backslash, c, 0x01 and 0x7f. In a field value the backslash
    // is doubled, so a literal backslash followed by t cannot be mistaken for an escaped tab; in
    // message text it stays single, as the cases below show.
    const std::string odd("a\tb\\c\x01\x7f", 7);
    info("odd", field("v", odd));
    EXPECT_EQ(cap.lines().at(0), R"(INFO odd v="a\tb\\c\x01\x7f")");

    // Outside text inside the message itself (a server's error put into it by
    // the caller) is escaped too; ordinary text, quotes and backslashes stay.
    const std::string c1_csi = "\xc2\x9b";  // U+009B
    struct Case {
        std::string outside;
        std::string want;
    };
    const Case cases[] = {
        {"denied\nERROR forged line", R"(WARN sync failed: denied\nERROR forged line)"},
        {"\x1b[31mred\x1b[0m\r", R"(WARN sync failed: \x1b[31mred\x1b[0m\r)"},
        {"csi " + c1_csi + "2J", R"(WARN sync failed: csi \u{9b}2J)"},
        {"Zürich \"quoted\" C:\\dir\ttab", "WARN sync failed: Zürich \"quoted\" C:\\dir\\ttab"},
        {"plain text", "WARN sync failed: plain text"},
    };
    for (const Case& c : cases) {
        cap.clear();
        warnf("sync failed: {}", c.outside);
        // Here the outside text is already part of the message when the logger receives it, so
        // escaping only the format arguments would not be enough. Both calls must give the same
        // line.
        warn("sync failed: " + c.outside);
        EXPECT_EQ(cap.lines(), (std::vector<std::string>{c.want, c.want})) << c.want;
    }
}

TEST(Logger, ParseLevel) {
    // Case does not matter, and `warning` and `warn` give the same level. Unknown or empty text
    // gives nullopt, so a caller can tell it from a real level such as Off.
    const std::pair<std::string_view, std::optional<Level>> cases[] = {
        {"trace", Level::Trace},  {"DEBUG", Level::Debug}, {"Info", Level::Info},
        {"warning", Level::Warn}, {"warn", Level::Warn},   {"error", Level::Error},
        {"off", Level::Off},      {"loud", std::nullopt},  {"", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(parse_level(text), want) << text;
}

TEST(RateLimit, AllowsBurstPerPeriodAndCountsTheRest) {
    runtime::ManualClock clock;
    RateLimit limit(2, 1s, clock);
    EXPECT_TRUE(limit.allow());
    EXPECT_TRUE(limit.allow());
    EXPECT_FALSE(limit.allow());
    EXPECT_FALSE(limit.allow());
    clock.advance(999ms);
    EXPECT_FALSE(limit.allow());
    // Three calls were refused: two at time 0 and one at 999 ms. Taking the count also clears it,
    // so the second take gives 0.
    EXPECT_EQ(limit.take_suppressed(), 3u);
    EXPECT_EQ(limit.take_suppressed(), 0u);
    // 999 ms + 1 ms is exactly the 1 s period, and that is already enough for a new burst: the
    // boundary belongs to the new period.
    clock.advance(1ms);
    EXPECT_TRUE(limit.allow());
}

TEST(RateLimit, LimitedLogReportsHowManyWereDropped) {
    Capture cap;
    runtime::ManualClock clock;
    RateLimit limit(1, 1s, clock);
    // Only i = 0 fits the burst of 1; i = 1, 2 and 3 are dropped and counted. The next line let
    // through carries that count as `suppressed=3`, after its own fields.
    for (int i = 0; i < 4; ++i)
        log_limited(limit, Level::Warn, "drop packet", field("n", i));
    clock.advance(1s);
    log_limited(limit, Level::Warn, "drop packet", field("n", 9));
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"WARN drop packet n=0", "WARN drop packet n=9 suppressed=3"}));
}

TEST(Logger, ManyThreadsLogWholeLines) {
    Capture cap;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i)
                info("tick", field("thread", t), field("i", i));
        });
    for (auto& th : threads)
        th.join();
    const auto lines = cap.lines();
    EXPECT_EQ(lines.size(), 400u);
    // rfind with position 0 can match only at the start, so this is a prefix test on each of the 4
    // * 100 lines.
    for (const auto& l : lines)
        EXPECT_EQ(l.rfind("INFO tick thread=", 0), 0u) << l;
}

// Events inside a span carry it (Capture shows it); those after it do not.
TEST(Span, EventsInsideCarryTheOpenSpans) {
    Capture cap;
    {
        const Span outer(Target{"tarnwick::daemon"}, "connect", field("network", "0a0b0c0d"));
        const Span inner("create_network");
        info("inside");
    }
    info("outside");
    // Spans are listed outermost first, joined by `:`, with their fields in braces. An empty
    // string means the event was logged outside any span; nullopt means there was no such event.
    EXPECT_EQ(cap.spans_of("inside"), std::optional<std::string>("connect{network=\"0a0b0c0d\"}:create_network"));
    EXPECT_EQ(cap.spans_of("outside"), std::optional<std::string>(""));
    EXPECT_EQ(cap.spans_of("never logged"), std::nullopt);
}

// A span below INFO opens only where its level is taken for its target:
// otherwise its fields are never formatted and no event shows it; once
// taken, the events inside carry it as they carry an INFO span.
TEST(Span, BelowInfoOpensOnlyWhereItsLevelIsTaken) {
    const Target orb{"tarnwick_core::orb"};
    int formatted = 0;
    {
        Capture cap(Level::Info);
        const Span span(orb, Level::Debug, "ping", field("cost", Costly{&formatted}));
        orb.warn("inside, debug off");
        EXPECT_EQ(Span::current(), "");
    }
    EXPECT_EQ(formatted, 0);
    {
        Capture cap(Level::Debug);
        const Span span(orb, Level::Debug, "ping", field("cost", Costly{&formatted}));
        // TRACE is finer than the DEBUG capture takes, so this span does not open and its field is
        // not formatted. The count of 1 below comes from `ping` alone.
        const Span finer(orb, Level::Trace, "detail", field("cost", Costly{&formatted}));
        orb.warn("inside, debug on");
        EXPECT_EQ(cap.spans_of("inside, debug on"), std::optional<std::string>("ping{cost=\"costly value\"}"));
    }
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(Span::current(), "");
}

// The channel ends are taken by value, so they live in the coroutine frame and outlast the
// caller's expression. The span lives there too and stays open while the task is suspended.
runtime::Task<void> span_across_a_wait(runtime::Sender<int> ready, runtime::Receiver<int> in) {
    const Span span(Target{"tarnwick::daemon"}, "logout");
    info("before the wait");
    (void)ready.try_send(1);
    (void)co_await in.recv();
    info("after the wait");
}

// In a task with a hub of its own a span holds across waits, and only that
// task's events carry it.
TEST(Span, HeldAcrossAWaitInATaskWithAHubOfItsOwn) {
    Capture cap;
    runtime::Runtime rt(2);
    auto [ready_tx, ready_rx] = runtime::channel<int>(1);
    auto [tx, rx] = runtime::channel<int>(1);
    auto task = crash_report::spawn_with_hub(rt.executor(), span_across_a_wait(ready_tx, rx));
    // Waiting for this signal makes sure the task has opened its span and logged its first line
    // before the test thread logs. The task cannot finish yet, because nothing has been sent on
    // `tx`.
    ASSERT_EQ(rt.block_on(ready_rx.recv()), std::optional<int>(1));
    info("elsewhere meanwhile");
    ASSERT_TRUE(tx.try_send(1).has_value());
    rt.block_on(task.join());
    EXPECT_EQ(cap.spans_of("before the wait"), std::optional<std::string>("logout"));
    EXPECT_EQ(cap.spans_of("after the wait"), std::optional<std::string>("logout"));
    EXPECT_EQ(cap.spans_of("elsewhere meanwhile"), std::optional<std::string>(""));
}

// The outermost span is a transaction holding the spans inside it, kept with
// the trace sample rate.
TEST(Span, IsAPerformanceSpanKeptWithTheTraceSampleRate) {
    // Rates 1.0 and 0.0 settle the sampling either way, so the result does not hang on a random
    // draw.
    for (const double rate : {1.0, 0.0}) {
        auto memory = std::make_shared<crash_report::MemoryTransport>();
        crash_report::Options options;
        options.traces_sample_rate = rate;
        crash_report::setup::init_with(options, memory);
        {
            const Span outer(Target{"tarnwick::daemon"}, "connect", field("network", "0a0b0c0d"));
            { const Span inner(Target{"tarnwick::daemon"}, "create_network"); }
        }
        // The documents are read after the block has closed both spans, and before the client is
        // bound anew without a transport.
        const auto docs = memory->documents();
        crash_report::setup::init_with({}, nullptr);
        if (rate == 0.0) {
            EXPECT_TRUE(docs.empty());
            continue;
        }
        ASSERT_EQ(docs.size(), 1u);
        // The search runs over raw JSON text, so the quotes inside the description appear with
        // their backslashes.
        for (const char* part : {R"("type":"transaction")", R"("transaction":"connect")", R"("op":"tarnwick::daemon")",
                                 R"("description":"network=\"0a0b0c0d\"")", R"("description":"create_network")",
                                 R"("depth":1)"})
            EXPECT_NE(docs[0].find(part), std::string::npos) << part << " in " << docs[0];
    }
}

// Only spans at INFO and above are performance spans: DEBUG spans around
// and among them are shown on events but never sent, nor do they deepen the
// spans inside them.
TEST(Span, BelowInfoIsNoPerformanceSpan) {
    Capture cap(Level::Debug);
    auto memory = std::make_shared<crash_report::MemoryTransport>();
    crash_report::Options options;
    options.traces_sample_rate = 1.0;
    crash_report::setup::init_with(options, memory);
    {
        const Span ping(Target{"tarnwick_core::orb"}, Level::Debug, "ping");
        const Span outer(Target{"tarnwick::daemon"}, "connect");
        // This DEBUG span sits between `connect` and `create_network`, yet the latter must still
        // be sent with depth 1, not 2. `ping` likewise encloses `connect` without becoming the
        // transaction.
        const Span handshake(Target{"tarnwick_core::orb"}, Level::Debug, "handshake", field("id", 3));
        { const Span inner(Target{"tarnwick::daemon"}, "create_network"); }
        info("inside");
    }
    const auto docs = memory->documents();
    crash_report::setup::init_with({}, nullptr);
    EXPECT_EQ(cap.spans_of("inside"), std::optional<std::string>("ping:connect:handshake{id=3}"));
    ASSERT_EQ(docs.size(), 1u);
    for (const char* part : {R"("transaction":"connect")", R"("description":"create_network")", R"("depth":1)"})
        EXPECT_NE(docs[0].find(part), std::string::npos) << part << " in " << docs[0];
    for (const char* part : {"ping", "handshake"})
        EXPECT_EQ(docs[0].find(part), std::string::npos) << part << " in " << docs[0];
}

}  // namespace
}  // namespace logger
