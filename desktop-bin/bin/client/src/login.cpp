/*
 * Signs a user in through the OAuth device flow and then has the daemon log in and join networks.
 * `run` drives it: `start` asks the web API for a device code and shows it, `poll_token` waits for
 * an id token, and `choose_tenant` trades that for a session token. The daemon's login and the
 * network list use the session token, while the id token goes no further than `choose_tenant`.
 * Replies are decoded by the `value` overloads, one for each record type, which call each other
 * for nested records. Time, output and prompts all go through `Io`, so the flow itself never
 * touches the terminal or the clock directly, apart from the spinners in `run`.
 */
#include "tarnwick_cli/login.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "logger/logger.hpp"
#include "tarnwick_cli/terminal.hpp"
#include "tarnwick_identity/utf8.hpp"
#include "tarnwick_records/readers.hpp"
#include "web.hpp"

#ifndef TARNWICK_ACCOUNT_URL
#error "the build sets TARNWICK_ACCOUNT_URL"
#endif
#ifndef TARNWICK_OAUTH_CLIENT_ID
#error "the build sets TARNWICK_OAUTH_CLIENT_ID"
#endif

namespace tarnwick_cli::login {

namespace json = tarnwick_records::json;
namespace read = tarnwick_records::read;
using json::Field;
using json::Presence;
using json::Reader;

// Both macros come from the build, and the #error checks above stop a build that leaves one out.
Settings Settings::from_build() {
    return Settings{TARNWICK_ACCOUNT_URL, TARNWICK_OAUTH_CLIENT_ID, ""};
}

namespace {

// Diagnostic events of the login; the client installs no log output, so
// they reach only a sink a test (or a debugging build) adds.
constexpr logger::Target kLog{"tarnwick_cli::login"};

// Built on steady_clock, so a change of the system time neither shortens nor stretches the login
// deadline. `poll_token` takes both the time and its sleeps from `io.clock`, so another Clock can
// run the schedule without real waiting.
class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void sleep_until(TimePoint t) override { std::this_thread::sleep_until(t); }
};

// Seconds between polls when the server gives no interval, or gives zero.
constexpr std::chrono::seconds kDefaultInterval{5};

// Readers of the web API's records.

template <class T>
Field field(std::string_view name, Presence p, T& target) {
    // The closure holds a reference to `target`, so a Field must not outlive the record it fills.
    // This helper suits members that `read::value` can read; nested records use their own
    // closures, which call the `value` overloads here.
    return Field{name, p, [&target](Reader& r) {
                     return read::value(r, target);
                 }};
}

using json::record;

// `interval` is the one optional member: when it is absent, PollSchedule falls back to
// kDefaultInterval.
json::Result<void> value(Reader& r, DeviceCodeResponse& out) {
    return record(r, out, "struct DeviceCodeResponse", [](DeviceCodeResponse& s) {
        return std::vector<Field>{field("device_code", Presence::Required, s.device_code),
                                  field("user_code", Presence::Required, s.user_code),
                                  field("verification_uri", Presence::Required, s.verification_uri),
                                  field("expires_in", Presence::Required, s.expires_in),
                                  field("interval", Presence::Optional, s.interval)};
    });
}

json::Result<void> value(Reader& r, TokenResponse& out) {
    return record(r, out, "struct TokenResponse", [](TokenResponse& s) {
        return std::vector<Field>{field("access_token", Presence::Required, s.access_token),
                                  field("id_token", Presence::Required, s.id_token)};
    });
}

// `poll_token` decides by `error` alone, yet a reply without `error_description` still fails to
// decode and ends the login.
json::Result<void> value(Reader& r, ErrorResponse& out) {
    return record(r, out, "struct ErrorResponse", [](ErrorResponse& s) {
        return std::vector<Field>{field("error", Presence::Required, s.error),
                                  field("error_description", Presence::Required, s.error_description)};
    });
}

json::Result<void> value(Reader& r, Tenant& out) {
    return record(r, out, "struct Tenant", [](Tenant& s) {
        return std::vector<Field>{field("id", Presence::Required, s.id), field("name", Presence::Required, s.name)};
    });
}

json::Result<void> value(Reader& r, std::vector<Tenant>& out) {
    std::vector<Tenant> list;
    // Tenants are gathered in a local list and moved to `out` only after the whole array was read,
    // so a bad element in the middle leaves `out` as it was. The first element that fails ends the
    // reading with its error.
    auto ok = r.read_array("a sequence", [&](std::size_t) -> json::Result<void> {
        Tenant t;
        if (auto e = value(r, t); !e)
            return e;
        list.push_back(std::move(t));
        return {};
    });
    if (ok)
        out = std::move(list);
    return ok;
}

json::Result<void> value(Reader& r, TenantData& out) {
    return record(r, out, "struct TenantData", [](TenantData& s) {
        return std::vector<Field>{{"tenants", Presence::Required, [&s](Reader& rr) {
                                       return value(rr, s.tenants);
                                   }}};
    });
}

// Here `data` stands beside `code` and `message`, so this reply is read directly and not through
// `enveloped`. All three are required: a reply that reports a failure in `code` must still carry
// `data`, or it ends as a decode error before `code` is looked at.
json::Result<void> value(Reader& r, TenantResponse& out) {
    return record(r, out, "struct TenantResponse", [](TenantResponse& s) {
        return std::vector<Field>{field("code", Presence::Required, s.code),
                                  {"data", Presence::Required,
                                   [&s](Reader& rr) {
                                       return value(rr, s.data);
                                   }},
                                  field("message", Presence::Required, s.message)};
    });
}

// {"data": T}, the envelope of the device-code replies and the network list.
template <class T>
json::Result<T> enveloped(std::string_view body) {
    // `read_body` supplies the T and the closure fills it from the `data` member. Refusals arrive
    // in the same envelope, so `poll_token` reads ErrorResponse through here as well.
    return json::read_body<T>(body, [](Reader& r, T& out) {
        return json::read_record(r, "struct ApiResponse",
                                 std::vector<Field>{{"data", Presence::Required, [&out](Reader& rr) {
                                                         return value(rr, out);
                                                     }}});
    });
}

// A login whose instructions cannot be shown is abandoned, and says so (unlike
// a view cut short by its reader, which ends quietly).
Result<> print(Io& io, std::string_view text) {
    if (!io.out(text))
        return std::unexpected(Error("standard output closed"));
    return {};
}

Error login_timeout() {
    return Error("Login timeout", {"deadline has elapsed"});
}

// The token polls until the id token, a refusal or the deadline.
Result<std::string> poll_token(web::Client& http, const Settings& settings, const DeviceCodeResponse& code, Io& io) {
    // The code's lifetime is counted from this moment, after the instructions were printed, and
    // not from when the server sent the code.
    PollSchedule schedule(io.clock.now(), code.interval, code.expires_in);
    const std::string url = settings.base_url + "/auth0/device/token";
    const std::string body = web::form({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                        {"device_code", code.device_code},
                                        {"client_id", settings.client_id}});
    // Shared ending for each refusal by the server. If the message cannot be printed, the closed
    // output is reported in place of the failed login.
    auto refused = [&]() -> Result<std::string> {
        if (auto p = print(io, "Login failed, please retry\n"); !p)
            return std::unexpected(std::move(p.error()));
        return std::unexpected(Error("login failed"));
    };
    while (true) {
        const TimePoint tick = schedule.next_tick();
        // A poll due at or after the deadline could not succeed, so the rest of the time is slept
        // away and the login times out. With a deadline at 12 s and the next tick at 15 s, it
        // sleeps until 12 s and sends nothing.
        if (tick >= schedule.deadline()) {
            io.clock.sleep_until(schedule.deadline());
            return std::unexpected(login_timeout());
        }
        io.clock.sleep_until(tick);
        // The sleep may wake late, so the clock is read again before a request is sent.
        TimePoint now = io.clock.now();
        if (now >= schedule.deadline())
            return std::unexpected(login_timeout());
        // An answer that comes after the deadline is not waited for.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(schedule.deadline() - now);
        auto reply = http.send(web::Request{"POST",
                                            url,
                                            {},
                                            body,
                                            "application/x-www-form-urlencoded",
                                            std::max<long>(1, static_cast<long>(left.count()))});
        // Read again because the request itself takes time. A reply that arrives past the deadline
        // is dropped, even if it holds a token.
        now = io.clock.now();
        if (now >= schedule.deadline())
            return std::unexpected(login_timeout());
        if (!reply) {
            schedule.answered(now);  // a lost request: try again at the next tick
            continue;
        }
        if (reply->status == 200) {
            auto token = enveloped<TokenResponse>(reply->body);
            if (!token)
                return std::unexpected(web::decode_error(token.error()));
            return std::move(token->id_token);
        }
        // The polling answers "not yet" come with status 400 or 403 and need their body read. A
        // different status, such as 500, ends the login at once, unlike a lost request, which is
        // tried again.
        if (reply->status != 400 && reply->status != 403)
            return refused();
        auto err = enveloped<ErrorResponse>(reply->body);
        if (!err)
            return std::unexpected(web::decode_error(err.error()));
        // `slow_down` and `authorization_pending` are the two errors that keep the loop going;
        // others, such as `expired_token` or `access_denied`, end the login. `slow_down` is
        // reported before `answered` works out the next tick, so a change to the interval already
        // counts for the next poll.
        if (err->error == "slow_down")
            schedule.slow_down();
        else if (err->error != "authorization_pending")
            return refused();
        schedule.answered(now);
    }
}

// The tenant list, the choice and the session token the choice gives.
Result<std::string> choose_tenant(web::Client& http, const Settings& settings, const std::string& id_token, Io& io) {
    // The header is built once, before anything is sent, and serves both requests below. A token
    // that cannot be made into a header ends the login here.
    auto auth = web::bearer(id_token);
    if (!auth)
        return std::unexpected(std::move(auth.error()));
    const std::string url = settings.base_url + "/api/auth/choose_tenant";
    kLog.info("fetching tenant");
    // The same URL serves two purposes: GET lists the tenants and POST picks one.
    auto list = http.send(web::Request{"GET", url, {*auth}, std::nullopt, "", 0});
    if (!list)
        return std::unexpected(std::move(list.error()).context("fetching tenant list failed"));
    if (!web::success(list->status))
        return std::unexpected(web::status_error(list->status, url).context("fetching tenant list failed"));
    auto tenants =
        json::read_body<TenantResponse>(list->body, [](Reader& r, TenantResponse& out) { return value(r, out); });
    if (!tenants)
        return std::unexpected(web::decode_error(tenants.error()));
    // The API can report a failure inside a successful HTTP reply: a `code` other than 0 means the
    // list is not usable, and `message` says why.
    if (tenants->code != 0) {
        kLog.error("fetch tenant failed", logger::field("error", tenants->message));
        return std::unexpected(Error("fetch tenant failed: " + tenants->message));
    }
    // Checked before the choice, because `select_tenant` would otherwise prompt with an empty
    // list.
    if (tenants->data.tenants.empty())
        return std::unexpected(Error("no tenant found"));
    auto chosen = select_tenant(tenants->data.tenants, io);
    if (!chosen)
        return std::unexpected(Error("no tenant selected"));
    kLog.infof("setting up {} tenant", chosen->name);
    // The doubled braces are fmt's escape for literal ones, so an id of 7 gives the body
    // {"tenant_id":7}. The id is written without quotes.
    auto setup = http.send(
        web::Request{"POST", url, {*auth}, fmt::format(R"({{"tenant_id":{}}})", chosen->id), "application/json", 0});
    if (!setup)
        return std::unexpected(std::move(setup.error()).context("setup tenant failed"));
    if (!web::success(setup->status))
        return std::unexpected(web::status_error(setup->status, url).context("setup tenant failed"));
    // The session token comes in a response header; the body of this reply is not read.
    auto session = setup->header("x-session-id");
    if (!session)
        return std::unexpected(Error("setup tenant failed: no token"));
    // Accepts tab and the printable ASCII range 0x20 to 0x7e. A byte such as 0x7f or 0xc3 fails
    // the login here, before the token is passed to the daemon or put into a header again by
    // `select_network`.
    for (unsigned char c : *session) {
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return std::unexpected(Error("failed to convert header to a str"));
    }
    return std::move(*session);
}

}  // namespace

// The instance is made on the first call and lives until the program ends, so callers may keep the
// reference.
Clock& steady_clock() {
    static SteadyClock clock;
    return clock;
}

// A missing interval and an interval of 0 both become kDefaultInterval; `*interval_s` is evaluated
// only when a value is there. `interval_` must not be zero, because `answered` divides by it.
PollSchedule::PollSchedule(TimePoint start, std::optional<std::uint32_t> interval_s, std::uint32_t expires_in_s)
    : next_(start),
      deadline_(start + std::chrono::seconds(expires_in_s)),
      interval_(interval_s.value_or(0) == 0 ? kDefaultInterval : std::chrono::seconds(*interval_s)) {}

void PollSchedule::answered(TimePoint now) {
    // The next tick counts from the previous tick and not from `now`, so slow replies do not make
    // the schedule drift.
    TimePoint next = next_ + interval_;
    if (next < now) {
        // Skip the ticks that passed meanwhile; stay on the schedule's grid.
        const auto behind = now - next;
        // Division rounded up, so that `next` lands at or after `now`. With an interval of 5 s, a
        // last tick at 10 s and an answer at 22 s, `next` is 15 s and `behind` 7 s; two steps
        // bring it to 25 s. An answer at exactly 20 s gives one step, and the tick at 20 s is
        // kept.
        const auto steps = (behind + interval_ - TimePoint::duration(1)) / interval_;
        next += steps * interval_;
    }
    next_ = next;
}

// The URL and code come from the server, so control characters are escaped before they reach the
// terminal. Minutes are rounded down: 900 seconds show as 15, 899 as 14, and less than 60 as 0.
std::string instructions(const DeviceCodeResponse& code) {
    return fmt::format(
        "\nPlease follow these steps to log in:\n\n1. Open a web browser and go to the following URL:\n   {}\n\n"
        "2. Enter the following code when prompted:\n   {}\n\n"
        "Note: This code will expire in {} minutes, so please use it promptly.\n\nWaiting...\n",
        escape_control(code.verification_uri), escape_control(code.user_code), code.expires_in / 60);
}

Io Io::terminal() {
    return Io{
        steady_clock(), [](std::string_view text) { return write_stdout(text); },
        [](std::string_view prompt, const std::vector<std::string>& items) -> std::optional<std::size_t> {
            // The reason why nothing was picked is dropped here, and the caller sees an empty
            // optional. The multiple choice below returns its error instead, because `run` tells a
            // missing terminal apart from other failures.
            auto picked = select_one(prompt, items);
            if (!picked)
                return std::nullopt;
            return *picked;
        },
        [](std::string_view prompt, const std::vector<std::string>& items, const std::vector<std::size_t>& checked) {
            return multi_select_with(prompt, items, PickerOptions{true, checked, false});
        },
        stdout_colours()};
}

// Runs the whole web part and returns the session token. One HTTP client serves the device code,
// the polling and the tenant requests.
Result<std::string> start(const Settings& settings, Io& io) {
    web::Client http(settings.ca_file);
    const std::string url = settings.base_url + "/auth0/device/code";
    auto reply =
        http.send(web::Request{"POST",
                               url,
                               {},
                               web::form({{"client_id", settings.client_id}, {"scope", "email openid profile"}}),
                               "application/x-www-form-urlencoded",
                               0});
    if (!reply)
        return std::unexpected(std::move(reply.error()).context("request auth code failed"));
    if (!web::success(reply->status))
        return std::unexpected(web::status_error(reply->status, url).context("request auth code failed"));
    auto code = enveloped<DeviceCodeResponse>(reply->body);
    if (!code)
        return std::unexpected(web::decode_error(code.error()).context("invalid auth code response"));
    // The user must see the code before polling starts, since `poll_token` blocks until the login
    // is approved, refused or out of time.
    if (auto p = print(io, instructions(*code)); !p)
        return std::unexpected(std::move(p.error()));
    auto id_token = poll_token(http, settings, *code, io);
    if (!id_token)
        return std::unexpected(std::move(id_token.error()));
    kLog.info("login successful");
    return choose_tenant(http, settings, *id_token, io);
}

// A token given in the arguments goes straight to the daemon and skips both the health check and
// the web login. Once the daemon has accepted the login, later errors do not undo it.
Result<> run(TarnwickClient& client, const command::Login& args, const Settings& settings, Io& io) {
    std::string token;
    if (args.token) {
        token = *args.token;
    } else {
        // A daemon that does not answer is found before the user logs in on the web.
        if (auto health = client.get_status(); !health)
            return std::unexpected(std::move(health.error()).context("the daemon does not answer"));
        auto started = start(settings, io);
        if (!started)
            return std::unexpected(std::move(started.error()));
        token = std::move(*started);
    }
    {
        // The block ends this spinner's life before the code below prints again or opens the
        // network picker.
        Spinner spinner;
        spinner.println("login");
        if (auto r = client.login(tarnwick_records::api::LoginRequest{args.url, token, args.force}); !r)
            return r;
        spinner.finish_with_message("> login success");
    }
    if (args.skip_connect)
        return {};
    if (auto p = print(io, "  > fetch networks\n"); !p)
        return p;
    std::vector<NetId> chosen;
    // Confirming with nothing checked is not an error: the list is fetched again and the question
    // repeated until at least one network is chosen. An account with a single network passes on
    // the first round without a question.
    while (chosen.empty()) {
        auto picked = api::select_network(settings, token, io);
        // The daemon is already logged in at this point, so the message says that the login stands
        // and how to go on without a picker.
        if (!picked && picked.error().kind() == Error::Kind::NoTerminal)
            return std::unexpected(std::move(picked.error())
                                       .context("no terminal to choose networks on; the login stands, connect with: "
                                                "tarnwick-cli connect <NETWORK_ID>..."));
        if (!picked)
            return std::unexpected(std::move(picked.error()));
        chosen = std::move(*picked);
    }
    Spinner spinner;
    return connect_networks(client, chosen, spinner);
}

}  // namespace tarnwick_cli::login

namespace tarnwick_cli {

// Connects in the order given and stops at the first failure. With three ids where the second
// fails, the first stays connected and the third is not tried. An empty list goes straight to the
// final message.
Result<> connect_networks(TarnwickClient& client, const std::vector<NetId>& ids, Spinner& spinner) {
    for (const auto& id : ids) {
        spinner.println("connect to " + id.to_string());
        if (auto r = client.connect_to(id); !r)
            return r;
        spinner.println(id.to_string() + " connected");
    }
    spinner.finish_with_message("connected");
    return {};
}

// A single tenant is taken without asking. Otherwise the answer is an index into `tenants`, so
// `names` must keep the same order; no answer, or an index past the end, counts as no choice.
std::optional<login::Tenant> select_tenant(const std::vector<login::Tenant>& tenants, login::Io& io) {
    if (tenants.size() == 1)
        return tenants.front();
    std::vector<std::string> names;
    for (const auto& t : tenants)
        names.push_back(t.name);
    auto picked = io.choose_one("Choose tenant", names);
    if (!picked || *picked >= tenants.size())
        return std::nullopt;
    return tenants[*picked];
}

}  // namespace tarnwick_cli

namespace tarnwick_cli::api {

namespace json = tarnwick_records::json;
namespace read = tarnwick_records::read;
using json::Field;
using json::Presence;
using json::Reader;

namespace {

// Width of the name column in terminal columns, not bytes, so that the subnets line up.
constexpr std::size_t kNameColumns = 16;

using json::record;

json::Result<void> value(Reader& r, IPv4& out) {
    return record(r, out, "struct IPv4", [](IPv4& s) {
        return std::vector<Field>{{"subnet", Presence::Required, [&s](Reader& rr) {
                                       return read::value(rr, s.subnet);
                                   }}};
    });
}

// The readers follow the nesting of the reply, one overload for each level: a network holds `ip`,
// that holds `ipv4`, and that holds `subnet`. A level that is missing fails the whole list.
json::Result<void> value(Reader& r, IP& out) {
    return record(r, out, "struct IP", [](IP& s) {
        return std::vector<Field>{{"ipv4", Presence::Required, [&s](Reader& rr) {
                                       return value(rr, s.ipv4);
                                   }}};
    });
}

json::Result<void> value(Reader& r, Network& out) {
    return record(r, out, "struct Network", [](Network& s) {
        return std::vector<Field>{{"id", Presence::Required,
                                   [&s](Reader& rr) {
                                       return read::value(rr, s.id);
                                   }},
                                  {"name", Presence::Required,
                                   [&s](Reader& rr) {
                                       return read::value(rr, s.name);
                                   }},
                                  {"ip", Presence::Required, [&s](Reader& rr) {
                                       return value(rr, s.ip);
                                   }}};
    });
}

json::Result<void> value(Reader& r, NetworkResponse& out) {
    return record(r, out, "struct NetworkResponse", [](NetworkResponse& s) {
        return std::vector<Field>{{"networks", Presence::Required, [&s](Reader& rr) -> json::Result<void> {
                                       // As with the tenants, the list replaces `s.networks` only
                                       // once each element was read.
                                       std::vector<Network> list;
                                       auto ok = rr.read_array("a sequence", [&](std::size_t) -> json::Result<void> {
                                           Network n;
                                           if (auto e = value(rr, n); !e)
                                               return e;
                                           list.push_back(std::move(n));
                                           return {};
                                       });
                                       if (ok)
                                           s.networks = std::move(list);
                                       return ok;
                                   }}};
    });
}

// `name` fitted to `columns`: padded, unchanged, or cut to columns - 1 and ".".
std::string fit(const std::string& name, std::size_t columns, bool colour) {
    // Widths are terminal columns, in which a wide character counts as two. `columns` must be at
    // least 1, because `columns - 1` below is unsigned.
    const std::size_t width = display_width(name);
    // The padding is added outside the coloured part, so escape codes do not count towards it: a
    // name of 5 columns in 16 gets 11 spaces.
    if (width <= columns)
        return paint(colour, {"90"}, name) + std::string(columns - width, ' ');
    std::string cut;
    std::size_t used = 0;
    std::string_view rest = name;
    while (!rest.empty()) {
        // At least one byte is taken each round, so the loop ends even if the text is not valid
        // UTF-8.
        const std::size_t n = std::max<std::size_t>(1, tarnwick_identity::utf8::sequence_length(rest));
        const std::size_t w = display_width(rest.substr(0, n));
        // The last column is kept for the dot. With 16 columns, 14 used and a character of width 2
        // next, 16 exceeds 15 and the loop stops; one space and the dot then fill the line to 16.
        if (used + w > columns - 1)
            break;
        cut.append(rest.substr(0, n));
        used += w;
        rest.remove_prefix(n);
    }
    // A wide character that would straddle the edge leaves a space in its place.
    cut.append(columns - 1 - used, ' ');
    return paint(colour, {"90"}, cut + ".");
}

}  // namespace

// The name is escaped before it is fitted, so the width is measured on the text that is really
// shown.
std::string network_item(const Network& network, bool colour) {
    return paint(colour, {"96"}, network.id.to_string()) + "  " +
           fit(escape_control(network.name), kNameColumns, colour) +
           paint(colour, {"95"}, escape_control(network.ip.ipv4.subnet));
}

// Needs the session token from `choose_tenant` or the command line. The result may be empty when
// the user checks nothing, which `run` answers by asking again.
Result<std::vector<NetId>> select_network(const login::Settings& settings, std::string_view session_token,
                                          login::Io& io) {
    auto auth = web::bearer(session_token);
    if (!auth)
        return std::unexpected(std::move(auth.error()));
    web::Client http(settings.ca_file);
    const std::string url = settings.base_url + "/api/network";
    auto reply = http.send(web::Request{"GET", url, {*auth}, std::nullopt, "", 0});
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    if (!web::success(reply->status))
        return std::unexpected(web::status_error(reply->status, url));
    auto list = json::read_body<NetworkResponse>(reply->body, [](Reader& r, NetworkResponse& out) {
        return json::read_record(r, "struct ApiResponse",
                                 std::vector<Field>{{"data", Presence::Required, [&out](Reader& rr) {
                                                         return value(rr, out);
                                                     }}});
    });
    if (!list)
        return std::unexpected(web::decode_error(list.error()));
    const auto& networks = list->networks;
    if (networks.size() == 1)
        return std::vector<NetId>{networks.front().id};
    std::vector<std::string> items;
    for (const auto& n : networks)
        items.push_back(network_item(n, io.colour));
    // The first item starts out checked, so pressing enter alone connects to the first network.
    // The result holds indices into `items`, which has the same order as `networks`.
    auto picked = io.choose_many("Select networks to connect(press [space] to select, [enter] to connect)", items, {0});
    if (!picked)
        return std::unexpected(std::move(picked.error()));
    std::vector<NetId> ids;
    for (std::size_t i : *picked) {
        // An index past the end is skipped and does not fail the choice.
        if (i < networks.size())
            ids.push_back(networks[i].id);
    }
    return ids;
}

}  // namespace tarnwick_cli::api
