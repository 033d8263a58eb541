// The start-up's auto connect: each network joined as a connect through the
// API joins it, and tried again after a growing pause while it fails, in a
// task that belongs to the login.
#include "ops_inner.hpp"

#include "crash_report/crash_report.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <random>

namespace tarnwick {

using daemon::AutoRetry;

runtime::Task<void> Daemon::auto_connect(std::vector<NetId> networks) {
    auto [first_pass, first_pass_done] = runtime::oneshot<bool>();
    {
        auto guard = co_await state_.write();
        if (!guard->has_value())
            co_return;
        std::vector<NetId>& pending = (*guard)->auto_connect_pending;
        pending.clear();
        for (const NetId& id : networks)
            if (std::find(pending.begin(), pending.end(), id) == pending.end())
                pending.push_back(id);
        // Started under the login-state lock, so the task is this login's:
        // the next login, logout and the program's stop abort it.
        auto tasks = co_await tasks_mutex_.lock();
        const runtime::Executor ex = co_await boost::asio::this_coro::executor;
        tasks_.push_back(crash_report::spawn_with_hub(
            ex, keep_connecting(shared_from_this(), std::move(networks), std::move(first_pass)), "auto connect"));
    }
    // Nothing (the task was aborted) counts as done too.
    (void)co_await first_pass_done.recv();
}

runtime::Task<std::pair<AutoRetry::Outcome, std::optional<DaemonError>>> Daemon::auto_connect_once(NetId network,
                                                                                                   bool first) {
    using Outcome = AutoRetry::Outcome;
    if (!first) {
        // A retry asks the server nothing for a network no longer wanted.
        auto guard = co_await state_.read();
        if (!guard->has_value())
            co_return std::pair{Outcome::Dropped, std::nullopt};
        const auto& pending = (*guard)->auto_connect_pending;
        if (std::find(pending.begin(), pending.end(), network) == pending.end())
            co_return std::pair{Outcome::Dropped, std::nullopt};
    }
    const auto span = logger::Span(kLog, "connect", logger::field("network", network.to_string()));
    ConnectTicket ticket(*this, network);
    kLog.info("connecting to network");
    auto address = co_await prepare_config(network);
    if (!address) {
        if (address.error().kind() == DaemonError::Kind::NotLogin)
            co_return std::pair{Outcome::Dropped, std::nullopt};
        co_return std::pair{Outcome::Failed, address.error()};
    }
    // The daemon's own work for the login: its pending list, not an account, decides.
    auto joined = join_network(network, std::move(*address), true, os::sock_diag::kRoot, std::move(ticket));
    auto result = co_await std::move(joined);
    if (result || result.error().kind() == DaemonError::Kind::Connected)
        co_return std::pair{Outcome::Done, std::nullopt};
    if (result.error().kind() == DaemonError::Kind::NotLogin)
        co_return std::pair{Outcome::Dropped, std::nullopt};
    // A failed save still leaves the network up (and out of the pending list).
    {
        auto guard = co_await state_.read();
        if (guard->has_value() && (*guard)->networks.contains(network))
            co_return std::pair{Outcome::Done, result.error()};
    }
    co_return std::pair{Outcome::Failed, result.error()};
}

runtime::Task<void> Daemon::keep_connecting(std::shared_ptr<Daemon> self, std::vector<NetId> networks,
                                           runtime::OneshotSender<bool> first_pass) {
    (void)self;  // held: the task may outlive every other owner until it is aborted
    using Outcome = AutoRetry::Outcome;
    const runtime::Clock& clock = *options_.clock;
    AutoRetry plan(networks.size(), clock.now());
    std::mt19937_64 random{std::random_device{}()};
    std::optional<runtime::OneshotSender<bool>> first{std::move(first_pass)};
    std::vector<bool> tried(networks.size(), false);
    // The login's client: a call of it that gets through ends the pauses (the
    // server is back after a cut), as it ends the configuration poll's.
    std::optional<runtime::WatchReceiver<std::uint64_t>> successes;
    {
        auto client = config();
        if (auto got = co_await std::move(client))
            successes = got->successes();
    }
    for (;;) {
        const AutoRetry::Step step = plan.next(clock.now());
        if (step.finished())
            break;
        if (step.wake && successes) {
            using namespace runtime::operators;
            auto waited = runtime::sleep_until(clock, *step.wake) || successes->ready();
            auto which = co_await std::move(waited);
            if (which.index() == 1) {
                if (successes->has_changed()) {
                    (void)successes->borrow_and_update();
                    plan.other_call_succeeded(clock.now());
                } else {
                    successes.reset();  // the client is gone: plain pauses from here
                }
            }
            continue;
        }
        if (step.wake) {
            co_await runtime::sleep_until(clock, *step.wake);
            continue;
        }
        const std::size_t i = *step.attempt;
        const NetId id = networks[i];
        auto attempt = auto_connect_once(id, !tried[i]);
        auto [outcome, error] = co_await std::move(attempt);
        tried[i] = true;
        if (first && std::all_of(tried.begin(), tried.end(), [](bool t) { return t; })) {
            (void)first->send(true);
            first.reset();
        }
        // A network listed twice is retried by its first entry only.
        if (outcome == Outcome::Failed && std::find(networks.begin(), networks.begin() + i, id) != networks.begin() + i)
            outcome = Outcome::Dropped;
        const std::uint32_t failures = plan.failures(i);
        // Only calls that get through after the pause begins end it (the
        // attempt's own, up to its failure, do not).
        if (successes)
            (void)successes->borrow_and_update();
        if (plan.report(i, outcome, clock.now(), random())) {
            // One network the server no longer grants must not keep the others
            // (or the daemon) from going on.
            kLog.warn("auto connect failed", logger::field("network", id.to_string()),
                      logger::field("error", error ? error->debug() : std::string()));
        } else if (outcome == Outcome::Failed) {
            kLog.debug("auto connect retry failed", logger::field("network", id.to_string()),
                       logger::field("error", error ? error->debug() : std::string()),
                       logger::field("failures", failures + 1));
        } else if (outcome == Outcome::Done && error) {
            // Up, but its place in the saved list could not be written.
            kLog.warn("auto connect failed", logger::field("network", id.to_string()),
                      logger::field("error", error->debug()));
        } else if (outcome == Outcome::Done && failures > 0) {
            kLog.info("auto connect joined network after retries", logger::field("network", id.to_string()),
                      logger::field("failures", failures));
        }
    }
    kLog.debug("auto connect done");
}

}  // namespace tarnwick
