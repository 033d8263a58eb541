// The line in which logins made through the local API wait for their turn.
//
// One login runs at a time, except that root's does not wait for another
// account's: root's login runs as soon as no login of root's runs (the daemon
// ends the other account's login under way, which then does not stand), and
// another account's runs only while no login runs. A login that cannot run
// waits: root's waiting logins go before those of every other account, each
// group in arrival order, so that another account's logins cannot hold root's up;
// at most one login per local account waits (another one of that account is
// refused at once, 429 kLoginWaitsText), so that the wait is bounded by the
// accounts, not by their connections. A waiting login whose caller has gone
// (ClientGone) leaves the line without running; one that has started runs to
// its end whatever its caller does.
//
// LoginQueue holds the decisions (no waiting, no clock, no lock); LoginLine
// is the thin shell that lets the coroutines wait on it.
#pragma once

#include "tarnwick/api/http.hpp"

#include "os/sock_diag.hpp"
#include "runtime/task.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace tarnwick::api {

using os::sock_diag::Uid;

inline constexpr std::string_view kLoginWaitsText = "a login of this local account is already waiting";
// The answer of a login dropped because its client went while it waited
// (read only by a client that shut its sending side and still reads).
inline constexpr std::string_view kLoginLeftText =
    "login dropped: the client went away while the login waited for its turn";

class LoginQueue {
public:
    using Ticket = std::uint64_t;
    struct Arrival {
        Ticket ticket = 0;
        bool runs = false;  // at once
    };

    // A login of `caller` arrives: its ticket, and whether it runs at once;
    // nothing when a login of the same account already waits.
    [[nodiscard]] std::optional<Arrival> arrive(Uid caller);
    // `ticket` leaves: a waiting login is taken out, the running one ends
    // (an unknown ticket changes nothing). The ticket whose turn comes now.
    [[nodiscard]] std::optional<Ticket> leave(Ticket ticket);

    // The running login of root's and that of another account.
    std::optional<Ticket> running_root() const { return running_root_; }
    std::optional<Ticket> running_other() const { return running_other_; }
    std::size_t waiting() const { return root_.size() + others_.size(); }

private:
    struct Waiting {
        Ticket ticket = 0;
        Uid caller = 0;
    };
    std::deque<Waiting> root_;
    std::deque<Waiting> others_;
    std::optional<Ticket> running_root_;
    std::optional<Ticket> running_other_;
    Ticket next_ = 1;
};

enum class LineRefusal : std::uint8_t {
    AccountWaits,  // a login of the caller's account already waits
    Left,          // the caller went away while its login waited
};

class LoginLine {
    struct Inner;

public:
    // A login's place in the line; letting it go (destruction) gives the
    // turn to the next waiting login.
    class Place {
    public:
        Place() = default;
        Place(Place&& o) noexcept : inner_(std::move(o.inner_)), ticket_(o.ticket_) {}
        Place& operator=(Place&& o) noexcept;
        ~Place() { release(); }

        // Leaves the line now (once; the destructor does it otherwise).
        void release();

    private:
        friend class LoginLine;
        Place(std::shared_ptr<Inner> inner, LoginQueue::Ticket ticket) : inner_(std::move(inner)), ticket_(ticket) {}
        std::shared_ptr<Inner> inner_;
        LoginQueue::Ticket ticket_ = 0;
    };

    LoginLine();

    // Waits until the login of `caller` may run and gives its place (held
    // while the login runs), or why it may not: its account has a login
    // waiting already, or `client_gone` happened while it waited.
    [[nodiscard]] runtime::Task<std::expected<Place, LineRefusal>> enter(Uid caller, ClientGone client_gone);

    // The logins waiting now (for tests and their probes).
    std::size_t waiting() const;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace tarnwick::api
