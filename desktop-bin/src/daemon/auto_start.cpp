// The automatic logins: the start-up's login from the saved record (or the
// start configuration's key) with its auto connect, and the one that brings
// back a standing login that a failed forced login ended. Each runs in the
// daemon's one automatic-login task, tried again while the control server is
// out of reach or the overlay's fixed port is held, until the user's own
// actions (logout, a login through the API, auto connect off, the stop) end it.
#include "daemon_inner.hpp"

#include "crash_report/crash_report.hpp"
#include "tarnwick/daemon/log.hpp"
#include "logger/logger.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"
#include "tarnwick_config/error.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <random>

namespace tarnwick {

using daemon::AutoRetry;

namespace {

// gRPC codes of a server that is out of reach, overloaded or was cut off
// mid-call (Cancelled, Unknown, DeadlineExceeded, ResourceExhausted, Aborted,
// Internal, Unavailable); the other codes are the server's answer.
constexpr int kTransientCodes[] = {1, 2, 4, 8, 10, 13, 14};

// The login's failure carries the control-plane client's error (Other): a
// channel that could not be set up, or a call that ended with a code above.
bool is_transient(const DaemonError& e) {
    if (e.kind() != DaemonError::Kind::Other)
        return false;
    const auto source = e.source();
    if (!source)
        return false;
    const std::string& debug = source->debug();
    if (debug.starts_with("Transport("))
        return true;
    for (int code : kTransientCodes)
        if (debug.starts_with("Rpc(Status { code: " + tarnwick_config::error::code_name(code) + ","))
            return true;
    return false;
}

// What passes with time: the server coming back, the port let go.
bool worth_again(const DaemonError& e) {
    return is_transient(e) || daemon_detail::is_port_held(e);
}

// The login of an automatic login's task, run in a task of its own.
runtime::Task<void> login_to_the_end(std::shared_ptr<Daemon> self, runtime::Task<Result<void>> login,
                                     runtime::OneshotSender<Result<void>> done) {
    (void)self;  // held: the login's frame refers to it
    auto result = co_await std::move(login);
    (void)done.send(std::move(result));
}

enum class AutoLogin : std::uint8_t { LoggedIn, LoggedOut };

}  // namespace

std::uint64_t Daemon::auto_generation() const {
    std::lock_guard lock(auto_mutex_);
    return auto_generation_;
}

bool Daemon::auto_wanted(const AutoTicket& ticket) const {
    return !ticket || *ticket == auto_generation();
}

Daemon::LoginTicket Daemon::login_ticket(AutoTicket automatic, Uid owner) const {
    std::lock_guard lock(auto_mutex_);
    return LoginTicket{logouts_, automatic, owner, root_logins_, false};
}

std::uint64_t Daemon::logouts_so_far() const {
    std::lock_guard lock(auto_mutex_);
    return logouts_;
}

bool Daemon::logged_out_since(const LoginTicket& ticket) const {
    std::lock_guard lock(auto_mutex_);
    // Root's logout ends every login under way; another account's only its own.
    const auto after = [&](Uid account) {
        const auto found = last_logout_.find(account);
        return found != last_logout_.end() && found->second > ticket.logouts;
    };
    return after(os::sock_diag::kRoot) || after(ticket.owner);
}

std::optional<DaemonError> Daemon::login_ended(std::uint64_t logouts_seen, Uid caller) const {
    LoginTicket ticket = login_ticket(std::nullopt, caller);
    ticket.logouts = logouts_seen;
    if (!logged_out_since(ticket))
        return std::nullopt;
    return DaemonError::other(error::SourceError("login ended by a logout"));
}

std::optional<DaemonError> Daemon::ended(const LoginTicket& ticket, bool log) const {
    if (!auto_wanted(ticket.automatic)) {
        if (log)
            kLog.info("automatic login ended before it stood");
        return DaemonError::other(error::SourceError("the automatic login was ended"));
    }
    if (logged_out_since(ticket)) {
        if (log)
            kLog.info("login ended by a logout before it stood");
        return DaemonError::other(error::SourceError("login ended by a logout"));
    }
    if (ticket.owner == os::sock_diag::kRoot)
        return std::nullopt;
    {
        std::lock_guard lock(auto_mutex_);
        if (root_logins_ == ticket.root_logins)
            return std::nullopt;
    }
    // Root's login ends it as root's logout would; the answer says which
    // ended it, since no logout did.
    if (log)
        kLog.info("login ended by root's login before it stood");
    return DaemonError::other(error::SourceError("login ended by root's login"));
}

void Daemon::root_login_begins() {
    std::lock_guard lock(auto_mutex_);
    ++root_logins_;
    login_ends_.send(login_ends_.borrow() + 1);
}

void Daemon::logout_acts(Uid caller) {
    std::lock_guard lock(auto_mutex_);
    last_logout_[caller] = ++logouts_;
    login_ends_.send(login_ends_.borrow() + 1);
}

runtime::Task<void> Daemon::until_ended(LoginTicket ticket) {
    // Subscribed before the first look: an end between the two still wakes it.
    runtime::WatchReceiver<std::uint64_t> ends = login_ends_.subscribe();
    for (;;) {
        if (ended(ticket, false))
            co_return;
        if (!co_await ends.changed())
            co_return;  // the Daemon is going
    }
}

bool Daemon::record_login_under_way() const {
    std::lock_guard lock(auto_mutex_);
    return record_login_generation_ != 0 && record_login_generation_ == auto_generation_;
}

void Daemon::end_auto_start() {
    runtime::TaskHandle task;
    {
        std::lock_guard lock(auto_mutex_);
        ++auto_generation_;
        login_ends_.send(login_ends_.borrow() + 1);
        task = std::exchange(auto_task_, runtime::TaskHandle{});
    }
    // Its login, if one is under way, runs on in a task of its own and does
    // not stand (ended); only the waits and retries end here.
    task.abort();
}

void Daemon::begin_auto_start(const runtime::Executor& ex, AutoStart plan, runtime::Sender<DaemonError> refused) {
    // The task reports a refusal itself: it outlives this call.
    struct Run {
        static runtime::Task<void> body(std::shared_ptr<Daemon> self, AutoStart plan, std::uint64_t ticket,
                                        runtime::Sender<DaemonError> refused) {
            auto task = self->auto_start_as(std::move(plan), ticket);
            auto result = co_await std::move(task);
            if (!result && refused.valid())
                (void)refused.try_send(std::move(result.error()));
        }
    };
    runtime::TaskHandle previous;
    {
        std::lock_guard lock(auto_mutex_);
        const std::uint64_t ticket = ++auto_generation_;
        login_ends_.send(login_ends_.borrow() + 1);
        previous = std::exchange(
            auto_task_, crash_report::spawn_with_hub(
                            ex, Run::body(shared_from_this(), std::move(plan), ticket, refused), "auto connect"));
    }
    previous.abort();
}

runtime::Task<Result<void>> Daemon::auto_start(AutoStart plan) {
    auto task = auto_start_as(std::move(plan), auto_generation());
    co_return co_await std::move(task);
}

runtime::Task<Result<void>> Daemon::automatic_login(AutoTicket ticket, std::optional<AutoStart::Key> key) {
    std::shared_ptr<Daemon> self = shared_from_this();
    runtime::Task<Result<void>> login = key ? login_as(daemon::Token{daemon::Token::ConfigKey{key->user_id, key->key}},
                                                      key->url, false, os::sock_diag::kRoot, ticket)
                                            : try_login_as(ticket);
    auto [done, result] = runtime::oneshot<Result<void>>();
    const runtime::Executor ex = co_await boost::asio::this_coro::executor;
    // Not kept: it ends by itself (every step of a login is bounded), and
    // nobody may end it half-way.
    (void)crash_report::spawn_with_hub(ex, login_to_the_end(self, std::move(login), std::move(done)), "auto login");
    auto got = co_await result.recv();
    if (!got)
        co_return std::unexpected(DaemonError::other(error::SourceError("the automatic login was ended")));
    co_return std::move(*got);
}

// GCC 12 reports -Wmismatched-new-delete for this coroutine's frame (Asio's
// awaitable frames pair their own operator new and delete). A false positive
// of the compiler's inlining, silenced for this one function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<Result<void>> Daemon::auto_start_as(AutoStart plan, std::uint64_t ticket) {
    const runtime::Clock& clock = *options_.clock;
    AutoRetry retry(1, clock.now());
    std::mt19937_64 random{std::random_device{}()};
    // The record's login first; the key's once the record cannot be used.
    bool with_key = false;
    AutoLogin outcome = AutoLogin::LoggedOut;
    // While the record's login is tried, a value of auto connect set meanwhile
    // is for it (set_auto_connect); the mark goes with the tries.
    const auto mark_record_login = [this, ticket](bool under_way) {
        std::lock_guard lock(auto_mutex_);
        if (under_way)
            record_login_generation_ = ticket;
        else if (record_login_generation_ == ticket)
            record_login_generation_ = 0;
    };
    mark_record_login(true);
    struct Unmark {
        decltype(mark_record_login)& unmark;
        ~Unmark() { unmark(false); }
    } unmark{mark_record_login};
    for (;;) {
        if (!auto_wanted(ticket))
            co_return Result<void>{};
        const AutoRetry::Step step = retry.next(clock.now());
        if (step.wake) {
            co_await runtime::sleep_until(clock, *step.wake);
            continue;
        }
        auto attempt = automatic_login(ticket, with_key ? plan.key : std::nullopt);
        auto logged_in = co_await std::move(attempt);
        if (!auto_wanted(ticket))
            co_return Result<void>{};
        if (logged_in) {
            outcome = AutoLogin::LoggedIn;
            mark_record_login(false);
            break;
        }
        const DaemonError& error = logged_in.error();
        if (error.kind() == DaemonError::Kind::AlreadyLogin)
            break;
        const bool again = worth_again(error);
        if (with_key && !again)
            co_return std::unexpected(error);
        if (!again) {
            // The record cannot be used: the key's login, at once, or none.
            kLog.warn("auto login failed, fallback to default state", logger::field("error", error.debug()));
            if (!plan.key)
                break;
            with_key = true;
            mark_record_login(false);
            retry = AutoRetry(1, clock.now());  // the key's failures are a streak of their own
            continue;
        }
        // Tried again after the pause: said once per streak of an unreachable
        // server or a held port, with the pause, and not as a fallback.
        const runtime::TimePoint failed_at = clock.now();
        const bool first = retry.report(0, AutoRetry::Outcome::Failed, failed_at, random());
        const runtime::TimePoint resume_at = retry.next(failed_at).wake.value_or(failed_at);
        const auto retry_in_ms = std::chrono::duration_cast<std::chrono::milliseconds>(resume_at - failed_at).count();
        if (first) {
            kLog.warn(with_key ? "auto login with the start configuration's key failed, retrying"
                               : "auto login failed, retrying",
                      logger::field("error", error.debug()), logger::field("retry_in_ms", retry_in_ms));
        } else {
            kLog.debug("auto login retry failed", logger::field("error", error.debug()),
                       logger::field("failures", retry.failures(0)), logger::field("retry_in_ms", retry_in_ms));
        }
    }
    if (outcome != AutoLogin::LoggedIn)
        co_return Result<void>{};

    // The saved networks as the login took them, not as read at start: a
    // login of another account than the one that saved them started from
    // the defaults.
    std::vector<NetId> networks = std::move(plan.networks);
    {
        auto state = co_await state_.read();
        if (state->has_value())
            networks.insert(networks.end(), (*state)->settings.networks.begin(), (*state)->settings.networks.end());
    }
    auto connect = auto_connect(std::move(networks));
    co_await std::move(connect);
    if (!plan.exit_node || !auto_wanted(ticket))
        co_return Result<void>{};
    // The exit node the login used before a forced login ended it, once its
    // network is back; when it is not (yet), the user chooses it again.
    bool connected = false;
    {
        auto state = co_await state_.read();
        connected = state->has_value() && (*state)->networks.contains(plan.exit_node->first) &&
                    !(*state)->exit_node;
    }
    if (connected) {
        auto set = set_exit_node(plan.exit_node->first, plan.exit_node->second);
        if (auto used = co_await std::move(set); !used)
            kLog.warn("restore exit node failed", logger::field("error", used.error().debug()));
    }
    co_return Result<void>{};
}
#pragma GCC diagnostic pop

}  // namespace tarnwick
