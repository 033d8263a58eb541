// Which local account may do what through the local API.
//
// The API is plain HTTP on loopback, so every account of the host reaches it;
// the kernel tells the server which account holds the other end of each
// connection (os::sock_diag). Root and the account that made the login that
// stands may do everything. Any other account (and a connection whose account
// the kernel cannot name) may read: GET and HEAD, that is /healthz, the status
// views and /metrics, but not /available-network, whose every read asks the
// control server; while no login stands it may also log in (POST /login),
// which makes it the login's owner, or log out (POST /logout, which then ends
// only that account's own login under way), unless the daemon keeps the saved
// login of another account (a restart left it logged out) or a forced login
// has stopped the login it replaces: that login's account counts as the owner
// then. Everything else gets 403 with kForbiddenText before the route is
// looked at.
//
// Connections are counted per account at accept: root's are not capped; any
// other account holds at most kPerAccount at once, and the accounts other than
// root and the login's owner together at most kOthers, so that root and the
// owner always find a place among the server's connections.
#pragma once

#include "os/sock_diag.hpp"
#include "tarnwick/daemon/refusal.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick::api {

using os::sock_diag::Uid;

// The refusal texts are the daemon's own (tarnwick/daemon/refusal.hpp): its
// operations judge their caller again when they act, by the same rule.
using daemon::kForbiddenText;
// The 403 text while no login stands and the daemon keeps the saved login of
// local account `saved`: only that account and root may log in, until one of
// them logs out.
using daemon::saved_login_text;

// The 403 text while the kernel's socket diagnostics fail (`failure`): then
// no caller can be named, root included, and every change is refused.
std::string forbidden_text(const std::error_code& failure);

// Logs at ERROR why no caller can be named; serve() calls it once, for the
// first connection that meets the failure.
void log_unnamed_callers(const std::error_code& failure);

// True when `caller` (nothing: an account the kernel could not name) may send
// `method` to `path` while `owner` made the login that stands (nothing: none).
bool may_call(std::optional<Uid> caller, std::optional<Uid> owner, std::string_view method, std::string_view path);

class ConnectionQuota {
public:
    static constexpr std::size_t kPerAccount = 32;
    static constexpr std::size_t kOthers = 192;

    // A connection's place; given back when the ticket goes.
    class Ticket {
    public:
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&&) noexcept = default;
        ~Ticket();

    private:
        friend class ConnectionQuota;
        struct Counts;
        Ticket(std::shared_ptr<Counts> counts, std::optional<Uid> account)
            : counts_(std::move(counts)), account_(account) {}
        std::shared_ptr<Counts> counts_;
        std::optional<Uid> account_;
    };

    ConnectionQuota();

    // A place for a connection of `caller` while `owner` made the login that
    // stands, or nothing when the caller's account has no room left.
    std::optional<Ticket> admit(std::optional<Uid> caller, std::optional<Uid> owner);

private:
    std::shared_ptr<Ticket::Counts> counts_;
};

}  // namespace tarnwick::api
