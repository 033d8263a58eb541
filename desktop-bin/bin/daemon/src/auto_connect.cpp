// Auto login and auto connect at start-up.
#include "tarnwick/daemon/log.hpp"
#include "logger/logger.hpp"
#include "runtime/time.hpp"
#include "tarnwick/daemon/auto_retry.hpp"
#include "tarnwick_config/error.hpp"
#include "tarnwick_daemon/run.hpp"

#include <random>
#include <string_view>
#include <vector>

namespace tarnwick::daemon {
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

enum class AutoLogin : std::uint8_t { LoggedIn, LoggedOut };

// The login from the record, or from the start configuration's key when the
// record cannot be used; tried again after a growing pause while the control
// server cannot be reached. LoggedOut: neither record nor key, or a login made
// meanwhile (through the API) stands; an error: the server refused the key.
runtime::Task<Result<AutoLogin>> auto_login(std::shared_ptr<Daemon> daemon, const config::StartConfig& config) {
    const runtime::Clock& clock = *daemon->options().clock;
    AutoRetry plan(1, clock.now());
    std::mt19937_64 random{std::random_device{}()};
    bool record = true;
    for (;;) {
        const AutoRetry::Step step = plan.next(clock.now());
        if (step.wake) {
            co_await runtime::sleep_until(clock, *step.wake);
            continue;
        }
        if (record) {
            auto logged_in = co_await daemon->try_login();
            if (logged_in)
                co_return AutoLogin::LoggedIn;
            if (logged_in.error().kind() == DaemonError::Kind::AlreadyLogin)
                co_return AutoLogin::LoggedOut;
            const bool transient = is_transient(logged_in.error());
            // Once per streak of an unreachable server, and before a fallback.
            if (!transient || plan.failures(0) == 0)
                kLog.warn("auto login failed, fallback to default state",
                          logger::field("error", logged_in.error().debug()));
            if (transient) {
                (void)plan.report(0, AutoRetry::Outcome::Failed, clock.now(), random());
                continue;
            }
            record = false;
            if (!config.server.token)
                co_return AutoLogin::LoggedOut;
        }
        Token token{Token::ConfigKey{config.server.user_id, *config.server.token}};
        std::optional<std::string> url = config.server.url;
        auto fallback = co_await daemon->login(std::move(token), std::move(url), false);
        if (fallback)
            co_return AutoLogin::LoggedIn;
        if (fallback.error().kind() == DaemonError::Kind::AlreadyLogin)
            co_return AutoLogin::LoggedOut;
        if (!is_transient(fallback.error()))
            co_return std::unexpected(fallback.error());
        if (plan.report(0, AutoRetry::Outcome::Failed, clock.now(), random()))
            kLog.warn("auto login with the start configuration's key failed",
                      logger::field("error", fallback.error().debug()));
    }
}

}  // namespace

runtime::Task<Result<void>> try_auto_connect(std::shared_ptr<Daemon> daemon, const config::StartConfig& config,
                                             Settings settings) {
    std::vector<NetId> networks = config.server.networks;
    auto logged_in = co_await auto_login(daemon, config);
    if (!logged_in)
        co_return std::unexpected(logged_in.error());
    if (*logged_in == AutoLogin::LoggedIn) {
        // The saved networks as the login took them, not as read at start: a
        // login of another account than the one that saved them started from
        // the defaults.
        {
            auto state = co_await daemon->state().read();
            if (state->has_value())
                networks.insert(networks.end(), (*state)->settings.networks.begin(),
                                (*state)->settings.networks.end());
        }
        auto connect = daemon->auto_connect(std::move(networks));
        co_await std::move(connect);
    }
    co_return Result<void>{};
}

}  // namespace tarnwick::daemon
