/*
 * Gives each thread or task the client and scope its reports go out with, and gathers performance
 * spans into transactions. The hub in use is the bound one, else the main hub on the main thread,
 * else a copy made for the thread. A capture copies the client pointer and the scope under the
 * hub's mutex and calls the client after releasing it, so the hub stays usable meanwhile.
 * Performance spans share a depth counter and a list of finished records, which become one
 * transaction when the outermost span closes last.
 */
#include "crash_report/hub.hpp"

#include "crash_report/client.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

namespace crash_report {
namespace {

thread_local Hub* t_bound = nullptr;

// On Linux the main thread's id equals the process id, so nothing has to record it at start-up.
bool on_main_thread() {
    return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
}

// The hub's client, when there is one and it is enabled, with a copy of the
// scope, both taken under the hub's lock: what a capture hands over.
std::optional<std::pair<std::shared_ptr<Client>, Scope>> enabled_client_and_scope(std::mutex& mutex,
                                                                                const std::shared_ptr<Client>& client,
                                                                                const Scope& scope) {
    std::lock_guard lock(mutex);
    if (!client || !client->enabled())
        return std::nullopt;
    return std::pair{client, scope};
}

}  // namespace

Hub::Hub(std::shared_ptr<Client> client, Scope scope) : client_(std::move(client)), scope_(std::move(scope)) {}

// Copies the client pointer and the scope but no spans. The source's lock covers both copies, so
// they belong together.
std::shared_ptr<Hub> Hub::new_from_top(const Hub& from) {
    std::lock_guard lock(from.mutex_);
    return std::make_shared<Hub>(from.client_, from.scope_);
}

std::shared_ptr<Client> Hub::client() const {
    std::lock_guard lock(mutex_);
    return client_;
}

void Hub::bind_client(std::shared_ptr<Client> client) {
    std::lock_guard lock(mutex_);
    client_ = std::move(client);
}

Scope Hub::scope() const {
    std::lock_guard lock(mutex_);
    return scope_;
}

// Runs `change` with the mutex held, so the callback must work on the Scope it is given: a call
// back into this hub would lock the same mutex twice.
void Hub::configure_scope(const std::function<void(Scope&)>& change) {
    std::lock_guard lock(mutex_);
    change(scope_);
}

void Hub::add_breadcrumb(Breadcrumb crumb) {
    std::lock_guard lock(mutex_);
    scope_.breadcrumbs.push_back(std::move(crumb));
    while (scope_.breadcrumbs.size() > kMaxBreadcrumbs)
        scope_.breadcrumbs.pop_front();
}

void Hub::capture_event(const Event& event) {
    if (auto taken = enabled_client_and_scope(mutex_, client_, scope_))
        taken->first->capture(event, taken->second);
}

bool Hub::start_trace() {
    std::shared_ptr<Client> client = this->client();
    return client && client->enabled() && client->sample_trace();
}

void Hub::capture_transaction(const Transaction& transaction) {
    if (auto taken = enabled_client_and_scope(mutex_, client_, scope_))
        taken->first->capture_transaction(transaction, taken->second);
}

// The sampling decision is drawn for a performance span that finds none open, and holds for those
// opened while it lasts. The first gets depth 0, one opened next gets depth 1. Other spans are
// listed for span_trace but leave the depth count alone.
std::uint64_t Hub::open_span(OpenSpan span) {
    static std::atomic<std::uint64_t> next_id{1};
    span.id = next_id.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t id = span.id;
    std::shared_ptr<Client> client;
    if (span.performance) {
        std::lock_guard lock(mutex_);
        if (performance_open_ == 0) {
            finished_.clear();
            client = client_;
        }
    }
    // Drawn outside the lock: the sample draw needs no hub state.
    const bool kept = client && client->enabled() && client->sample_trace();
    std::lock_guard lock(mutex_);
    if (span.performance) {
        if (performance_open_ == 0)
            trace_kept_ = kept;
        span.record.depth = performance_open_++;
    }
    open_.push_back(std::move(span));
    open_count_.store(open_.size(), std::memory_order_relaxed);
    return id;
}

void Hub::close_span(std::uint64_t id) {
    const auto now = std::chrono::system_clock::now();
    std::shared_ptr<Client> client;
    Scope scope;
    std::optional<Transaction> transaction;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(open_.begin(), open_.end(), [id](const OpenSpan& s) { return s.id == id; });
        if (it == open_.end())
            return;
        const bool performance = it->performance;
        SpanRecord record = std::move(it->record);
        open_.erase(it);
        open_count_.store(open_.size(), std::memory_order_relaxed);
        if (!performance)
            return;
        --performance_open_;
        if (!trace_kept_)
            return;
        record.end = now;
        // With two nested spans, the inner one closes while the count is still 1 and is stored;
        // the outer one then brings it to 0 at depth 0 and becomes the root, taking the stored
        // records. If the outer closes first, the inner ends the trace at depth 1 and no
        // transaction is made.
        if (performance_open_ != 0 || record.depth != 0) {
            finished_.push_back(std::move(record));
            if (performance_open_ != 0)
                return;
        } else {
            transaction = Transaction{std::move(record), std::exchange(finished_, {})};
        }
        trace_kept_ = false;
        if (!transaction || !client_ || !client_->enabled())
            return;
        client = client_;
        scope = scope_;
    }
    client->capture_transaction(*transaction, scope);
}

std::string Hub::span_trace(const std::function<bool(const OpenSpan&)>& shown) const {
    if (open_count_.load(std::memory_order_relaxed) == 0)
        return {};  // the common case: no lock for an event outside spans
    std::lock_guard lock(mutex_);
    std::string out;
    // Texts appear in the order the spans were opened: "a" and "b" give "a:b". An empty `shown`
    // lets each span through.
    for (const OpenSpan& s : open_) {
        if (shown && !shown(s))
            continue;
        if (!out.empty())
            out.push_back(':');
        out += s.text;
    }
    return out;
}

Hub& main_hub() {
    // Owned by a shared pointer (spans keep weak references to their hub); never destroyed.
    static const std::shared_ptr<Hub>* const hub = new std::shared_ptr<Hub>(std::make_shared<Hub>());
    return **hub;
}

Hub& current_hub() {
    if (t_bound)
        return *t_bound;
    if (on_main_thread())
        return main_hub();
    // Any other thread gets a hub of its own on first use.
    thread_local const std::shared_ptr<Hub> own = Hub::new_from_top(main_hub());
    return *own;
}

std::shared_ptr<Hub> new_from_main() {
    return Hub::new_from_top(main_hub());
}

HubGuard::HubGuard(std::shared_ptr<Hub> hub) : hub_(std::move(hub)), previous_(detail::bind_hub(hub_.get())) {}

// Puts back whatever was bound before, so guards nest as long as they end in reverse order on the
// thread that made them.
HubGuard::~HubGuard() {
    detail::bind_hub(previous_);
}

namespace detail {

Hub* bound_hub() noexcept {
    return t_bound;
}

// Stores a bare pointer: whoever binds a hub keeps it alive until the binding is replaced.
Hub* bind_hub(Hub* hub) noexcept {
    return std::exchange(t_bound, hub);
}

}  // namespace detail
}  // namespace crash_report
