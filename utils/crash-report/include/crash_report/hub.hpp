// Crash-reporting hubs and scopes.
//
// A Hub joins the crash-report client with a Scope: the contexts (such as
// "Identity"), the user, tags and the breadcrumbs gathered so far (at most
// 100; the oldest goes first). Every thread has a current hub: the hub a task
// or thread wrapper bound to it (crash_report.hpp), else the main hub on the
// process's main thread and a hub of its own, made from the main hub on
// first use, on any other thread. A new hub starts with a copy of another
// hub's scope as it is then; later changes of either stay apart.
// All operations are thread-safe; scope updates lock the hub briefly.
//
// A hub also holds the log spans open in its task (logger::Span): a task
// with a hub of its own keeps its spans across its waits, whatever thread
// resumes it, and the outermost performance span is the task's trace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace crash_report {

class Client;

enum class Level { Debug, Info, Warning, Error };

struct Breadcrumb {
    std::chrono::system_clock::time_point timestamp;
    Level level = Level::Info;
    std::string category;  // the log target
    std::string message;   // with the event's fields
};

struct User {
    std::string id;
    friend bool operator==(const User&, const User&) = default;
};

using Context = std::map<std::string, std::string>;

struct Scope {
    std::map<std::string, Context> contexts;
    std::optional<User> user;
    std::map<std::string, std::string> tags;
    std::deque<Breadcrumb> breadcrumbs;
};

inline constexpr std::size_t kMaxBreadcrumbs = 100;

// One error report before the scope is applied.
struct Event {
    std::chrono::system_clock::time_point timestamp;
    Level level = Level::Error;
    std::string logger;   // the log target
    std::string message;
    std::string fields;   // "name=value ..." as logged
};

// A finished performance span inside a transaction.
struct SpanRecord {
    std::string name;
    std::string target;
    std::string fields;  // "name=value ..." as the span shows them
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    std::size_t depth = 1;  // 1: a child of the transaction, 2: of that child, ...
};

// The outermost span of a thread with the spans finished inside it.
struct Transaction {
    SpanRecord root;
    std::vector<SpanRecord> spans;
};

// One open span: its shown text ("name{a=1}"), its record (the target the
// log outputs filter it by), the level the log facade gave it (a number this
// module only hands back) and whether it takes part in the performance trace.
struct OpenSpan {
    std::uint64_t id = 0;
    std::string text;
    SpanRecord record;
    int level = 0;
    bool performance = true;
};

class Hub : public std::enable_shared_from_this<Hub> {
public:
    explicit Hub(std::shared_ptr<Client> client = nullptr, Scope scope = {});

    // A hub with `from`'s client and a copy of its scope.
    static std::shared_ptr<Hub> new_from_top(const Hub& from);

    std::shared_ptr<Client> client() const;
    void bind_client(std::shared_ptr<Client> client);

    // A copy of the scope.
    Scope scope() const;
    void configure_scope(const std::function<void(Scope&)>& change);
    void add_breadcrumb(Breadcrumb crumb);
    // Applies the scope and hands the report to the client (dropped without one).
    void capture_event(const Event& event);
    // Whether a trace that starts now is kept (the client's trace sample
    // rate); false without an enabled client.
    bool start_trace();
    // Applies the scope and hands a kept trace's transaction to the client.
    void capture_transaction(const Transaction& transaction);

    // Opens a span (its id, set here, is returned); the first performance span
    // open starts a trace, and the others nest in it (`record.depth` is set
    // here). A span that is no performance span is only shown, never sent.
    std::uint64_t open_span(OpenSpan span);
    // Closes the span `id` (also when spans opened after it are still open);
    // when it was the last open performance span and its trace is kept, the
    // transaction goes to the client.
    void close_span(std::uint64_t id);
    // The texts of the open spans that `shown` takes (all without it), joined
    // by ':', outermost first.
    std::string span_trace(const std::function<bool(const OpenSpan&)>& shown = {}) const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Client> client_;
    Scope scope_;
    // Spans, under mutex_.
    std::vector<OpenSpan> open_;
    std::atomic<std::size_t> open_count_{0};  // open_.size(), read without the lock
    std::size_t performance_open_ = 0;        // the performance spans among open_
    bool trace_kept_ = false;
    std::vector<SpanRecord> finished_;
};

// The process-wide main hub; never destroyed.
Hub& main_hub();
// This thread's current hub.
Hub& current_hub();
// A new hub from the main hub's scope (one per incoming API request).
std::shared_ptr<Hub> new_from_main();

// The local API's per-request hub provider: the request is not looked at.
struct NewFromMainProvider {
    template <class Request>
    std::shared_ptr<Hub> operator()(const Request&) const {
        return new_from_main();
    }
};

// Makes `hub` this thread's current hub while alive.
class HubGuard {
public:
    explicit HubGuard(std::shared_ptr<Hub> hub);
    ~HubGuard();
    HubGuard(const HubGuard&) = delete;
    HubGuard& operator=(const HubGuard&) = delete;

private:
    std::shared_ptr<Hub> hub_;
    Hub* previous_;
};

namespace detail {
// The hub bound on this thread, or null.
Hub* bound_hub() noexcept;
Hub* bind_hub(Hub* hub) noexcept;  // gives the previous one
}  // namespace detail

}  // namespace crash_report
