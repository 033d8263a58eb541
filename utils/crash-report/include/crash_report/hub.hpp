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
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

class Hub {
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

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Client> client_;
    Scope scope_;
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
