#include "crash_report/hub.hpp"

#include "crash_report/client.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

namespace crash_report {
namespace {

thread_local Hub* t_bound = nullptr;

bool on_main_thread() {
    return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
}

}  // namespace

Hub::Hub(std::shared_ptr<Client> client, Scope scope) : client_(std::move(client)), scope_(std::move(scope)) {}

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
    std::shared_ptr<Client> client;
    Scope scope;
    {
        std::lock_guard lock(mutex_);
        if (!client_ || !client_->enabled())
            return;
        client = client_;
        scope = scope_;
    }
    client->capture(event, scope);
}

Hub& main_hub() {
    static Hub* const hub = new Hub();
    return *hub;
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

HubGuard::~HubGuard() {
    detail::bind_hub(previous_);
}

namespace detail {

Hub* bound_hub() noexcept {
    return t_bound;
}

Hub* bind_hub(Hub* hub) noexcept {
    return std::exchange(t_bound, hub);
}

}  // namespace detail
}  // namespace crash_report
