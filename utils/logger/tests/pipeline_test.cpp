// The daemon's log pipeline: filters, line form, the daily UTC file with its
// keep-3 rule, the crash-report layer and the scope data that tasks carry.
#include "logger/pipeline.hpp"

#include "crash_report/client.hpp"
#include "crash_report/crash_report.hpp"
#include "crash_report/hub.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

namespace logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Builds a UTC time point: sys_days counts days from the Unix epoch without a time zone, so the
// expected file dates do not depend on the machine's local time.
Clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    const auto days = std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d));
    return Clock::time_point(days) + std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

// A file that cannot be opened reads as an empty string. A check that some text is absent would
// then pass as well, so pair it with a check that other text is present.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Filter, Directives) {
    struct Case {
        std::string_view filter;
        Level level;
        std::string_view target;
        bool want;
    };
    // The cases hold string views, so this string needs a name and must outlive them; a view of
    // the temporary returned by debug_filter() would dangle.
    const std::string file = debug_filter();
    // A target matches by plain text prefix, not by module: `tarnwick_core` also covers
    // `tarnwick_core_network`. A bare target takes every level down to TRACE, a bare level sets
    // the default, and a target that nothing matches is off.
    const Case cases[] = {
        {"tarnwick::daemon=debug", Level::Debug, "tarnwick::daemon", true},
        {"tarnwick::daemon=debug", Level::Error, "tarnwick::api", false},  // replaces the default
        {"info,tarnwick::daemon=debug", Level::Info, "tarnwick::api", true},
        {"info,tarnwick::daemon=debug", Level::Debug, "tarnwick::api", false},
        {"debug,tarnwick=warn", Level::Info, "tarnwick::daemon", false},  // the longest match decides
        {"tarnwick=warn,tarnwick::daemon=trace", Level::Trace, "tarnwick::daemon::login", true},
        {"tarnwick_core", Level::Trace, "tarnwick_core_network", true},
        {"warn,hyper=off", Level::Error, "hyper", false},
        {"WARN", Level::Warn, "anything", true},
        {file, Level::Debug, "tarnwick::api", true},
        {file, Level::Debug, "tarnwick_core_network", true},
        {file, Level::Error, "hyper", false},
        {file, Level::Error, "osmium", false},
        // Every module of the program reaches the file, its host helpers and
        // events without a target of their own included.
        {file, Level::Debug, "tarnwick", true},
        {file, Level::Error, "tarnwick_core", true},
        {file, Level::Error, "tarnwick_core::network", true},
        {file, Level::Error, "tarnwick_desktop::app", true},
        {file, Level::Error, "tarnwick_desktop::network", true},
        {file, Level::Error, "os::route::linux", true},
        {file, Level::Error, "tarnwick_config", true},
        {file, Level::Debug, "tarnwick_identity", true},
        {file, Level::Trace, "os::route::linux", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Filter::parse(c.filter).enabled(c.level, c.target), c.want) << c.filter << " " << c.target;

    std::vector<std::string> rejected;
    // Pieces are trimmed and empty ones skipped without being reported. An unknown level, an empty
    // target and a bracketed target are rejected and listed, while the good piece `b=warn` still
    // takes effect.
    const Filter f = Filter::parse(" a=loud, =info, x[y]=debug ,b=warn,,", &rejected);
    EXPECT_EQ(rejected, (std::vector<std::string>{"a=loud", "=info", "x[y]=debug"}));
    EXPECT_TRUE(f.enabled(Level::Warn, "b"));
    EXPECT_TRUE(Filter::parse("a=loud").empty());
    EXPECT_EQ(debug_filter(),
              "tarnwick_core=debug,tarnwick_config=debug,tarnwick_desktop=debug,tarnwick::=debug,tarnwick_cli=debug,"
              "tarnwick_daemon=debug,tarnwick=debug,os::=debug");
}

TEST(LineForm, TimeLevelSpansTargetMessageFieldsAndColours) {
    // 1500001 us is 1 s and 500001 us, which gives `00:00:01.500001`. The fields text brings its
    // own leading space, and the level is padded to five characters, hence the two spaces before
    // INFO.
    const Record r{Clock::time_point{} + 1500001us, Level::Info, "tarnwick::daemon", "login", " user=\"7\"",
                   "login{force=false}"};
    EXPECT_EQ(format_line(r, false),
              "1970-01-01T00:00:01.500001Z  INFO login{force=false}: tarnwick::daemon: login user=\"7\"");
    // Time and target are dim (2), the level is green (32) with its padding inside the colour, and
    // the spans are bold (1). Each part is reset before the next, so message and fields stay
    // plain.
    EXPECT_EQ(format_line(r, true),
              "\x1b[2m1970-01-01T00:00:01.500001Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[1mlogin{force=false}\x1b[0m: "
              "\x1b[2mtarnwick::daemon:\x1b[0m login user=\"7\"");
    struct Colour {
        std::optional<std::string_view> no_color;
        bool terminal;
        bool want;
    };
    // Only a non-empty value turns colours off, and its content does not matter: `0` works like
    // `1`, and an empty value counts as unset.
    const Colour colours[] = {
        {std::nullopt, true, true},
        {"", true, true},
        {"1", true, false},
        {"0", true, false},
        // Not a terminal (a service manager's journal): never colours.
        {std::nullopt, false, false},
        {"", false, false},
        {"1", false, false},
    };
    for (const auto& [value, terminal, want] : colours)
        EXPECT_EQ(colours_on(value, terminal), want) << value.value_or("(unset)") << " terminal=" << terminal;
}

// Owns a fresh directory and removes it with everything in it. Declare it before the objects that
// write there, so that they are destroyed first.
struct TempDir {
    TempDir() {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal. The path copies the name before the array goes
        // away.
        char tmpl[] = "/tmp/tarnwick-logs-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order. The dates are written year first, so sorting by
    // name also sorts by day.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DailyFile, RollsAtMidnightUtcAndKeepsThree) {
    TempDir dir;
    for (const char* old : {"tarnwick.log.2026-09-12", "tarnwick.log.2026-09-13", "tarnwick.log.2026-09-14"})
        std::ofstream(dir.path / old) << "old\n";
    DailyFile file(dir.path, "tarnwick.log", 3);
    ASSERT_TRUE(file.open(at(2026, 9, 15, 23, 59, 59)).has_value());
    EXPECT_EQ(names(dir.path).size(), 4u);  // nothing is deleted at start-up
    file.write(at(2026, 9, 15, 23, 59, 59) + 999ms, "late");
    EXPECT_EQ(names(dir.path).size(), 4u);
    // The first write on the 16th rolls the file. Files for the 12th to the 16th would make five;
    // keeping three removes the 12th and 13th. The write a millisecond before midnight still went
    // to the 15th.
    file.write(at(2026, 9, 16, 0, 0, 0), "early");
    EXPECT_EQ(names(dir.path),
              (std::vector<std::string>{"tarnwick.log.2026-09-14", "tarnwick.log.2026-09-15", "tarnwick.log.2026-09-16"}));
    EXPECT_EQ(slurp(dir.path / "tarnwick.log.2026-09-15"), "late\n");
    EXPECT_EQ(slurp(dir.path / "tarnwick.log.2026-09-16"), "early\n");
    struct stat st{};
    ASSERT_EQ(::stat((dir.path / "tarnwick.log.2026-09-16").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A regular file stands where a parent directory is needed, so creating the directory must
    // fail. Only the start of the error is compared, because the rest is not fixed here.
    DailyFile blocked(dir.path / "tarnwick.log.2026-09-16" / "sub", "tarnwick.log", 3);
    auto e = blocked.open(at(2026, 9, 16, 1, 0, 0));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().rfind("failed to create log directory: ", 0), 0u) << e.error();
}

// Whatever sits at the day's path must be a regular file: a FIFO (with or
// without a reader) or a link is refused at once, and start-up reports it.
TEST(DailyFile, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    const fs::path day = dir.path / "tarnwick.log.2026-09-15";
    std::ofstream(dir.path / "elsewhere") << "kept\n";
    struct Case {
        std::string_view name;
        std::function<void()> plant;
    };
    // -1 means no reader is open. Only the first case sets it, and the loop below closes it and
    // puts it back to -1.
    int reader = -1;
    const Case cases[] = {
        {"fifo with a reader",
         [&] {
             ASSERT_EQ(::mkfifo(day.c_str(), 0600), 0);
             // O_NONBLOCK lets a read-only open of a FIFO return at once although no writer
             // exists. With a reader present, opening the FIFO for writing can succeed, so the
             // refusal has to come from checking the file type.
             reader = ::open(day.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(reader, 0);
         }},
        {"fifo",
         [&] {
             // Without a reader, a blocking open for writing would wait here forever, so the case
             // also shows that open() returns.
             ASSERT_EQ(::mkfifo(day.c_str(), 0600), 0);
         }},
        {"link to a file",
         [&] {
             // The link leads to a regular file, so a check that followed it would find nothing
             // wrong. The link itself has to be noticed.
             fs::create_symlink(dir.path / "elsewhere", day);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        DailyFile file(dir.path, "tarnwick.log", 3);
        auto opened = file.open(at(2026, 9, 15, 12, 0, 0));
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), "failed to create initial log file: " + day.string() + ": not a regular file");

        InitOptions o;
        o.log_dir = dir.path;
        // The clock is fixed to the day of the planted path, so start-up meets the same obstacle
        // and must give the very text that open() gave.
        o.clock = [] {
            return at(2026, 9, 15, 12, 0, 0);
        };
        auto started = init_with(std::move(o));
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().to_string(), opened.error());
        if (reader >= 0)
            ::close(std::exchange(reader, -1));
        // Clears the path for the next case. For the link this removes the link and not its
        // target, whose content is checked after the loop.
        fs::remove(day);
    }
    EXPECT_EQ(slurp(dir.path / "elsewhere"), "kept\n");
}

// The installed pipeline, once for this process.
struct Installed {
    TempDir dir;
    // Holds the clock's tick count rather than a time point, so a test can move the time while
    // other threads may be logging.
    std::atomic<Clock::rep> now{at(2026, 9, 15, 23, 59, 0).time_since_epoch().count()};
    std::mutex mutex;
    std::vector<std::string> console;
    std::shared_ptr<crash_report::MemoryTransport> reports = std::make_shared<crash_report::MemoryTransport>();

    Installed() {
        InitOptions o;
        o.log_dir = dir.path;
        // This callback and the clock below keep `this`, so the object must stay at one address
        // for as long as the pipeline may call them.
        o.console = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            console.emplace_back(line);
        };
        o.no_color = "1";
        o.clock = [this] { return Clock::time_point(Clock::duration(now.load())); };
        auto r = init_with(std::move(o));
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        // This has to follow the logger's init_with, which binds a disabled crash-report client;
        // in the other order the memory transport would receive nothing.
        crash_report::setup::init_with(crash_report::Options{}, reports);
    }
    std::string file_text(std::string_view date) const { return slurp(dir.path / ("tarnwick.log." + std::string(date))); }
    bool on_console(std::string_view text) {
        std::lock_guard lock(mutex);
        return std::any_of(console.begin(), console.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
};

Installed& installed() {
    // Created on first use and never destroyed, so the callbacks that point into it stay valid
    // until the process ends. All Pipeline tests share its console lines, reports and clock, and
    // see what earlier ones left.
    static Installed* p = new Installed();
    return *p;
}

// The error reports sent so far; a span's performance transaction, kept or not
// by the trace sample rate's draw, is no report.
nlohmann::json reports(const Installed& in) {
    auto out = nlohmann::json::array();
    for (const auto& d : in.reports->documents()) {
        auto doc = nlohmann::json::parse(d);
        // value() falls back to an empty string when a document has no type, so such a document
        // counts as a report.
        if (doc.value("type", "") != "transaction")
            out.push_back(std::move(doc));
    }
    return out;
}

TEST(Pipeline, EachOutputTakesWhatItsFilterSays) {
    Installed& in = installed();
    const Target lib{"hyper::client"};
    const Target api{"tarnwick::api"};
    const Target daemon{"tarnwick::daemon"};
    lib.error("connection reset");
    api.debug("route matched", field("path", "/status"));
    daemon.info("daemon started", field("port", 7141));
    {
        Span span("login", field("force", false));
        daemon.warn("slow");
    }
    info("facade event");

    EXPECT_TRUE(in.on_console("ERROR hyper::client: connection reset"));
    EXPECT_FALSE(in.on_console("route matched"));
    EXPECT_TRUE(in.on_console("2026-09-15T23:59:00.000000Z  INFO tarnwick::daemon: daemon started port=7141\n"));
    EXPECT_TRUE(in.on_console(" WARN login{force=false}: tarnwick::daemon: slow"));
    EXPECT_TRUE(in.on_console(" INFO tarnwick: facade event"));
    for (const auto& l : in.console)
        EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;

    const std::string file = in.file_text("2026-09-15");
    EXPECT_EQ(file.find("connection reset"), std::string::npos);
    EXPECT_NE(file.find("DEBUG tarnwick::api: route matched path=\"/status\"\n"), std::string::npos) << file;
    EXPECT_NE(file.find("daemon started"), std::string::npos);
    EXPECT_NE(file.find(" INFO tarnwick: facade event\n"), std::string::npos);  // the program's own

    // Only the library's ERROR became a report; INFO and WARN went with it as
    // breadcrumbs only if they came before it.
    const auto sent = reports(in);
    // The exact count holds only if no ERROR has gone through the installed pipeline before. A
    // test that logs one has to run after this one.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["logger"], "hyper::client");
    EXPECT_EQ(sent[0]["message"], "connection reset");
    // A second ERROR is needed to see the breadcrumbs, because the first was logged before the
    // INFO and WARN events. A breadcrumb's text includes the fields, as in `daemon started
    // port=7141`, and DEBUG events leave none.
    daemon.error("boom");
    const auto again = reports(in);
    ASSERT_EQ(again.size(), 2u);
    std::vector<std::string> crumbs;
    for (const auto& b : again[1]["breadcrumbs"])
        crumbs.push_back(b["message"]);
    EXPECT_NE(std::find(crumbs.begin(), crumbs.end(), "daemon started port=7141"), crumbs.end());
    EXPECT_NE(std::find(crumbs.begin(), crumbs.end(), "slow"), crumbs.end());
    for (const auto& c : crumbs)
        EXPECT_EQ(c.find("route matched"), std::string::npos);
}

// Each output shows the spans its own filter takes: a DEBUG span of the core
// is on the file's lines (DEBUG for the program's modules) and not on the
// console's (INFO); a DEBUG span of a library's target is not even opened.
TEST(Pipeline, EachOutputShowsTheSpansItsFilterTakes) {
    Installed& in = installed();
    // The clock is shared, so it is set back to the day whose file is read below, whatever an
    // earlier test left in it.
    in.now = at(2026, 9, 15, 23, 59, 0).time_since_epoch().count();
    const Target orb{"tarnwick_core::orb"};
    {
        const Span outer(Target{"tarnwick::daemon"}, "connect");
        const Span ping(orb, Level::Debug, "ping");
        const Span pool(Target{"hyper::client"}, Level::Debug, "pool");
        // The current spans are those that at least one output takes: `ping` is there for the
        // file's sake, while `pool` is missing because neither filter takes DEBUG from
        // `hyper::client`.
        EXPECT_EQ(Span::current(), "connect:ping");
        orb.warn("send handshake to orb 10 failed");
    }
    EXPECT_TRUE(in.on_console(" WARN connect: tarnwick_core::orb: send handshake to orb 10 failed\n"));
    const std::string file = in.file_text("2026-09-15");
    EXPECT_NE(file.find(" WARN connect:ping: tarnwick_core::orb: send handshake to orb 10 failed\n"), std::string::npos)
        << file;
}

// Outside text in a message or a field cannot forge a line or send escapes
// to the console, whether the pipeline formats it or the caller did.
TEST(Pipeline, ControlCharactersOfOutsideTextAreEscapedOnEveryOutput) {
    Installed& in = installed();
    in.now = at(2026, 9, 15, 23, 59, 0).time_since_epoch().count();
    const Target config{"tarnwick_config"};
    const std::string server = "denied\n2026-09-15T23:59:00.000000Z ERROR tarnwick::daemon: forged \x1b[31mred";
    config.warnf("sync config failed: {}", server);
    config.warn("sync config failed", field("error", server));
    const std::string escaped = "denied\\n2026-09-15T23:59:00.000000Z ERROR tarnwick::daemon: forged \\x1b[31mred";
    const std::string message = "tarnwick_config: sync config failed: " + escaped + "\n";
    const std::string field_line = "tarnwick_config: sync config failed error=\"" + escaped + "\"\n";
    // Starts with a real newline, while the escaped text has a backslash and an n in that place.
    // It can therefore match only if the outside text really began a line of its own.
    const std::string forged = "\n2026-09-15T23:59:00.000000Z ERROR tarnwick::daemon: forged";
    EXPECT_TRUE(in.on_console(message));
    EXPECT_TRUE(in.on_console(field_line));
    EXPECT_FALSE(in.on_console(forged));
    EXPECT_FALSE(in.on_console("\x1b"));
    const std::string file = in.file_text("2026-09-15");
    EXPECT_NE(file.find(message), std::string::npos) << file;
    EXPECT_NE(file.find(field_line), std::string::npos) << file;
    EXPECT_EQ(file.find(forged), std::string::npos) << file;
    EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
}

// The failures of the core, the host layer, its route module and the
// control-plane client are kept in the file, not only on the console.
TEST(Pipeline, ErrorsOfEveryModuleReachTheFile) {
    Installed& in = installed();
    in.now = at(2026, 9, 15, 23, 59, 0).time_since_epoch().count();
    const std::string_view modules[] = {"tarnwick_core",         "tarnwick_core::network",
                                        "tarnwick_desktop::app", "tarnwick_desktop::network",
                                        "os::route::linux",      "tarnwick_config"};
    for (const std::string_view module : modules)
        Target{module}.error("module failure", field("module", module));
    const std::string file = in.file_text("2026-09-15");
    for (const std::string_view module : modules)
        EXPECT_NE(file.find(fmt::format("ERROR {}: module failure module=\"{}\"\n", module, module)), std::string::npos)
            << module;
}

TEST(Pipeline, SpdlogDefaultLoggerRecordsJoinThePipeline) {
    Installed& in = installed();
    // The record comes through spdlog's own default logger, with no Target, and is shown under the
    // target `spdlog`.
    spdlog::default_logger()->warn("older facade {}", 1);
    EXPECT_TRUE(in.on_console(" WARN spdlog: older facade 1"));
}

TEST(Pipeline, NewFileAtTheFirstEventAfterMidnightUtc) {
    Installed& in = installed();
    const Target daemon{"tarnwick::daemon"};
    in.now = at(2026, 9, 15, 23, 59, 59).time_since_epoch().count();
    daemon.info("before midnight");
    // Moving the clock does not create the file by itself; the next event brings its new time to
    // the file output, which then changes to the new day.
    in.now = at(2026, 9, 16, 0, 0, 1).time_since_epoch().count();
    daemon.info("after midnight");
    EXPECT_NE(in.file_text("2026-09-15").find("before midnight"), std::string::npos);
    EXPECT_EQ(in.file_text("2026-09-16").find("before midnight"), std::string::npos);
    EXPECT_NE(in.file_text("2026-09-16").find("after midnight"), std::string::npos);
}

// The message is taken by value because the task runs on after the caller's expression has ended.
// `done` is signalled only after the error is logged, so whoever receives it can look for the
// report.
runtime::Task<void> report_when_told(runtime::Receiver<int> go, runtime::Sender<int> done, std::string message) {
    (void)co_await go.recv();
    Target{"tarnwick::daemon"}.error(message);
    (void)done.try_send(1);
}

TEST(Pipeline, TasksCarryTheScopeDataOfTheirStart) {
    Installed& in = installed();
    runtime::Runtime rt(2);
    auto [go_before, rx_before] = runtime::channel<int>(1);
    auto [go_after, rx_after] = runtime::channel<int>(1);
    // Capacity 2 gives each task a slot, so neither try_send can find the channel full, even if
    // both finish before the test reads.
    auto [done_tx, done_rx] = runtime::channel<int>(2);
    logger::set_client_id_text("0000000001");
    auto before = crash_report::spawn_with_hub(rt.executor(), report_when_told(rx_before, done_tx, "before login"));
    // The login.
    logger::set_client_id_text("00aabbcc01");
    logger::set_user("7");
    // Both tasks log only after the login, when the new id and user are already set. The first
    // report must still show the old id and no user, so the data has to be fixed when a task is
    // spawned and not when it logs.
    auto after = crash_report::spawn_with_hub(rt.executor(), report_when_told(rx_after, done_tx, "after login"));
    ASSERT_TRUE(go_before.try_send(1).has_value());
    ASSERT_TRUE(go_after.try_send(1).has_value());
    ASSERT_TRUE(rt.block_on(done_rx.recv()).has_value());
    ASSERT_TRUE(rt.block_on(done_rx.recv()).has_value());

    // The two tasks may finish in either order, and the shared transport still holds reports of
    // earlier tests, so reports are looked up by message and not by position.
    std::map<std::string, nlohmann::json> by_message;
    for (const auto& r : reports(in))
        by_message[r["message"]] = r;
    EXPECT_EQ(by_message["after login"]["contexts"]["Identity"]["client_id"], "00aabbcc01");
    EXPECT_EQ(by_message["after login"]["user"]["id"], "7");
    EXPECT_EQ(by_message["before login"]["contexts"]["Identity"]["client_id"], "0000000001");
    // operator[] on a non-const JSON object adds a null for a missing key, so this also holds when
    // the report has no user entry at all.
    EXPECT_TRUE(by_message["before login"]["user"].is_null());
    before.abort();
    after.abort();
}

TEST(Pipeline, SecondInitInstallsNothing) {
    Installed& in = installed();
    TempDir other;
    std::vector<std::string> second_console;
    InitOptions o;
    o.log_dir = other.path;
    o.console = [&second_console](std::string_view l) { second_console.emplace_back(l); };
    // A repeated init reports success instead of an error, but its options are not put to use:
    // later events still reach the first console and not this one.
    ASSERT_TRUE(init_with(std::move(o)).has_value());
    crash_report::setup::init_with(crash_report::Options{}, in.reports);  // init bound a disabled client again
    Target{"tarnwick::daemon"}.info("still the first pipeline");
    EXPECT_TRUE(second_console.empty());
    EXPECT_TRUE(in.on_console("still the first pipeline"));
}

}  // namespace
}  // namespace logger
