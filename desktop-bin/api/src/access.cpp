#include "tarnwick/api/access.hpp"

#include "api_log.hpp"

#include <fmt/format.h>

namespace tarnwick::api {

bool may_call(std::optional<Uid> caller, std::optional<Uid> owner, std::string_view method, std::string_view path) {
    if (caller && (*caller == os::sock_diag::kRoot || caller == owner))
        return true;
    // Each read of the available networks is a call to the control server
    // with the device's credential: only those who drive the login may make it.
    if (path == "/available-network")
        return false;
    if (method == "GET" || method == "HEAD")
        return true;
    // With no login standing (nor saved, nor being made for another account),
    // a known account may make one (and owns it then), or log out, which
    // ends only its own login under way.
    return caller && !owner && method == "POST" && (path == "/login" || path == "/logout");
}

// The connections held per account; an account the kernel could not name
// counts as one account of its own.
struct ConnectionQuota::Ticket::Counts {
    std::mutex mutex;
    std::map<std::optional<Uid>, std::size_t> held;  // guarded by mutex; no root entries
    std::size_t total = 0;                            // the sum of `held`
};

ConnectionQuota::Ticket::~Ticket() {
    if (!counts_)
        return;
    std::lock_guard lock(counts_->mutex);
    auto it = counts_->held.find(account_);
    if (it != counts_->held.end() && --it->second == 0)
        counts_->held.erase(it);
    --counts_->total;
}

ConnectionQuota::ConnectionQuota() : counts_(std::make_shared<Ticket::Counts>()) {}

std::optional<ConnectionQuota::Ticket> ConnectionQuota::admit(std::optional<Uid> caller, std::optional<Uid> owner) {
    if (caller == os::sock_diag::kRoot)
        return Ticket(nullptr, caller);
    std::lock_guard lock(counts_->mutex);
    auto count = [&](std::optional<Uid> account) {
        auto it = counts_->held.find(account);
        return it == counts_->held.end() ? std::size_t{0} : it->second;
    };
    if (count(caller) >= kPerAccount)
        return std::nullopt;
    const bool owners = caller && owner && *caller == *owner;
    const std::size_t others = counts_->total - (owner ? count(owner) : 0);
    if (!owners && others >= kOthers)
        return std::nullopt;
    ++counts_->held[caller];
    ++counts_->total;
    return Ticket(counts_, caller);
}

std::string forbidden_text(const std::error_code& failure) {
    return fmt::format(
        "{}; the daemon cannot tell which local account is calling, since the kernel's socket "
        "diagnostics failed: {}",
        kForbiddenText, failure.message());
}

void log_unnamed_callers(const std::error_code& failure) {
    kLog.error("socket diagnostics failed: the local API cannot name its callers and refuses every change, root's too",
               logger::field("error", failure.message()));
}

}  // namespace tarnwick::api
