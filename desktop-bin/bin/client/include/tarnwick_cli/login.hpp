#pragma once
// The login command: the OAuth 2.0 device authorization grant (RFC 8628)
// against the account service's web API, the tenant choice, the daemon's
// login, then the choice of the user's networks and their connects.
//
//   login::start     device code, instructions on standard output, token
//                    polling, tenant list and choice; gives the session token
//   select_tenant    one tenant without asking, else a prompt
//   api::select_network  the user's networks from the web API, one without
//                    asking, else a prompt; gives the chosen ids
//   login::run       the whole command as dispatched
//
// Outside text (the verification URL, the user code, tenant and network names)
// is shown with control characters escaped. Every reply of the web API other
// than 2xx is an error, except the token polls, where 400 and 403 carry the
// RFC 8628 error codes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick_cli/client.hpp"
#include "tarnwick_cli/command_tree.hpp"
#include "tarnwick_cli/error.hpp"

namespace tarnwick_cli::login {

// Where the web API is. The build fixes the defaults (from_build()); tests
// point them at a local fixture with its own CA.
struct Settings {
    std::string base_url;   // https://host/api, no trailing slash
    std::string client_id;  // the OAuth client identifier
    std::string ca_file;    // empty: the system's trust roots

    static Settings from_build();
};

using TimePoint = std::chrono::steady_clock::time_point;

// Time for the token polling; tests step a clock of their own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    virtual void sleep_until(TimePoint t) = 0;
};
Clock& steady_clock();

// When the token requests go out (RFC 8628): the first at once, then one per
// interval; "slow_down" adds 5 s to the interval for this and every later
// request; ticks missed while an answer was awaited are skipped, not sent in a
// burst. An interval of 0 or none means 5 s.
class PollSchedule {
public:
    PollSchedule(TimePoint start, std::optional<std::uint32_t> interval_s, std::uint32_t expires_in_s);

    TimePoint deadline() const { return deadline_; }
    std::chrono::seconds interval() const { return interval_; }
    // The tick the next request waits for.
    TimePoint next_tick() const { return next_; }
    // The server asked to slow down.
    void slow_down() { interval_ += std::chrono::seconds(5); }
    // The request of next_tick() was answered (or failed) at `now`.
    void answered(TimePoint now);

private:
    TimePoint next_;
    TimePoint deadline_;
    std::chrono::seconds interval_;
};

// Records read from the web API (every key required, unknown keys skipped,
// the positional form accepted).
struct DeviceCodeResponse {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::uint32_t expires_in = 0;
    std::optional<std::uint32_t> interval;  // optional in RFC 8628: none means 5 s
};
struct TokenResponse {
    std::string access_token;
    std::string id_token;
};
struct ErrorResponse {
    std::string error;
    std::string error_description;
};
struct Tenant {
    std::uint32_t id = 0;
    std::string name;
};
struct TenantData {
    std::vector<Tenant> tenants;
};
struct TenantResponse {
    std::uint32_t code = 0;
    TenantData data;
    std::string message;
};

// The instructions shown once the device code is known.
std::string instructions(const DeviceCodeResponse& code);

// What the login shows and asks.
struct Io {
    Clock& clock;
    // Standard output; false when its reader went away.
    std::function<bool(std::string_view)> out;
    // A single-choice prompt over the items; none when it failed.
    std::function<std::optional<std::size_t>(std::string_view prompt, const std::vector<std::string>& items)>
        choose_one;
    // A multi-choice prompt: the items (shown as given), the positions checked at the start.
    std::function<Result<std::vector<std::size_t>>(std::string_view prompt, const std::vector<std::string>& items,
                                                   const std::vector<std::size_t>& checked)>
        choose_many;
    bool colour = false;  // styles in the network items

    // Standard output, the terminal prompts and the steady clock.
    static Io terminal();
};

// The device-code login and tenant choice; gives the session token.
[[nodiscard]] Result<std::string> start(const Settings& settings, Io& io);

// The whole "login" command. Without a token, the daemon's health is checked
// first so that a web login is not done for a daemon that does not answer.
[[nodiscard]] Result<> run(TarnwickClient& client, const command::Login& args, const Settings& settings, Io& io);

}  // namespace tarnwick_cli::login

namespace tarnwick_cli {

class Spinner;

// Connects `ids` in order, a line on the spinner before and after each, and
// stops at the first failure; when all are connected the spinner ends with
// "connected".
[[nodiscard]] Result<> connect_networks(TarnwickClient& client, const std::vector<NetId>& ids, Spinner& spinner);

// The chosen tenant: the only one without asking, else the prompt's choice;
// none when the prompt failed.
std::optional<login::Tenant> select_tenant(const std::vector<login::Tenant>& tenants, login::Io& io);

}  // namespace tarnwick_cli

namespace tarnwick_cli::api {

struct IPv4 {
    std::string subnet;
};
struct IP {
    IPv4 ipv4;
};
struct Network {
    NetId id;
    std::string name;
    IP ip;
};
struct NetworkResponse {
    std::vector<Network> networks;
};

// The prompt line of one network: its id (bright cyan), two spaces, its name
// (bright black) fitted to 16 columns (padded, or cut to 15 and "."), its
// subnet (bright magenta).
std::string network_item(const Network& network, bool colour);

// The user's networks from the web API and the choice among them.
[[nodiscard]] Result<std::vector<NetId>> select_network(const login::Settings& settings, std::string_view session_token,
                                                        login::Io& io);

}  // namespace tarnwick_cli::api
