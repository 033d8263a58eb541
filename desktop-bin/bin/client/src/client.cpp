/*
 * Sends the client's requests to the daemon over plain HTTP with libcurl and turns the answers
 * into Result values. Changing requests go through post, which also reads the envelope's code;
 * reading requests call Http::send themselves and decode the body they expect. Before any request
 * leaves, a libcurl callback runs check_server to learn which account owns the socket at the other
 * end. One curl handle and the flags refused, sent and gave_up serve successive requests without a
 * lock, so calls on one client must not overlap, and the flags must be read before the next send.
 */
#include "tarnwick_cli/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <thread>

#include "tarnwick_records/readers.hpp"
#include "tarnwick_records/writers.hpp"
#include "web.hpp"

namespace tarnwick_cli {

namespace read = tarnwick_records::read;
namespace write = tarnwick_records::write;
namespace json = tarnwick_records::json;
using tarnwick_records::OrbGroupStatus;
using tarnwick_records::P2PInfo;

namespace {

// One complete answer as send returns it, 4xx and 5xx included; judging the status is left to the
// caller.
struct Reply {
    long status = 0;
    std::string body;
    std::string content_type;  // empty when the answer has none
};

// The daemon's own text in an answer of 400 and above (a refusal such as
// "Forbidden: ..." comes as plain text), when it carries one; cut at 1 KiB.
std::optional<std::string> refusal_text(const Reply& reply) {
    // Without a ';' find gives npos and the whole value is kept; "Text/Plain; charset=utf-8"
    // becomes "Text/Plain" here and "text/plain" after the next step.
    std::string type = reply.content_type.substr(0, reply.content_type.find(';'));
    // The unsigned char parameter matters: tolower is undefined for negative char values.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    if (type != "text/plain")
        return std::nullopt;
    constexpr std::size_t kLimit = 1024;
    // Counted in bytes and cut before trimming, so the result can be shorter than the limit.
    std::string text = reply.body.substr(0, kLimit);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    // A blank body counts as no text, so status_failure adds no empty layer to the error.
    if (text.empty())
        return std::nullopt;
    return text;
}

// The failure of an answer of 400 and above: the operation's context, the
// daemon's refusal text when there is one, then the status error.
Error status_failure(const Reply& reply, const std::string& url, std::string context) {
    // Built from the inside out: each context wraps what is already there, so the operation's own
    // context has to be added last.
    Error e = web::status_error(reply.status, url);
    if (auto text = refusal_text(reply))
        e = std::move(e).context(std::move(*text));
    return std::move(e).context(std::move(context));
}

// libcurl's write callback. It may run several times for one body, so it appends; returning any
// count other than the bytes given would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// The envelope of a changing request's reply: only "code" and "message" count.
struct Envelope {
    std::uint32_t code = 0;
    std::optional<std::string> message;
};

json::Result<void> read_envelope(json::Reader& r, Envelope& out) {
    using json::Field;
    using json::Presence;
    // The field readers fill this local by reference, and `out` is assigned only after the whole
    // record was read, so a failed read leaves `out` as it was.
    Envelope tmp;
    const Field fields[] = {
        {"code", Presence::Required, [&](json::Reader& rr) { return read::value(rr, tmp.code); }},
        {"message", Presence::Optional, [&](json::Reader& rr) { return read::value(rr, tmp.message); }},
        {"data", Presence::Defaulted, [](json::Reader& rr) { return rr.skip(); }},
    };
    auto ok = json::read_record(r, "struct ApiResult", fields);
    if (ok)
        out = std::move(tmp);
    return ok;
}

// The debug routes' envelope: only "data" is read.
template <class T>
json::Result<void> read_data(json::Reader& r, T& out) {
    using json::Field;
    using json::Presence;
    std::optional<T> data;
    const Field fields[] = {{"data", Presence::Optional, [&](json::Reader& rr) { return read::value(rr, data); }}};
    auto ok = json::read_record(r, "struct ApiResponse", fields);
    // When no data was read the result is an empty T, so get_orb_status gives an empty list and
    // get_p2p_status an empty map rather than an error.
    if (ok)
        out = data ? std::move(*data) : T{};
    return ok;
}

}  // namespace

std::string no_answer_hint(std::string_view operation, std::chrono::milliseconds limit) {
    // Whole seconds are shown as seconds: 60000 ms gives "60 s", while 1500 ms stays "1500 ms".
    const std::string within =
        limit.count() % 1000 == 0 ? fmt::format("{} s", limit.count() / 1000) : fmt::format("{} ms", limit.count());
    return fmt::format(
        "hint: the daemon did not answer within {}; {} may still complete: check with tarnwick-cli status", within,
        operation);
}

// Asks `lookup` which account owns the server's end of this very connection, and succeeds only for
// root or `self`. The lookup and the pause are parameters, so the waiting can be driven without
// the kernel or real sleeping.
Result<> check_server(os::sock_diag::Lookup& lookup, const boost::asio::ip::tcp::endpoint& server,
                      const boost::asio::ip::tcp::endpoint& client, os::sock_diag::Uid self,
                      const std::function<void(std::chrono::milliseconds)>& pause) {
    const auto& address = server.address();
    // An IPv6 address needs brackets to keep its colons apart from the port's: ::1 with port 80
    // reads "[::1]:80".
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    const std::string where = fmt::format("{}:{}", host, server.port());
    std::chrono::milliseconds waited{0};
    std::chrono::milliseconds step{1};
    for (;;) {
        auto owner = lookup.tcp_owner(server, client);
        if (owner) {
            if (*owner == os::sock_diag::kRoot || *owner == self)
                return {};
            return std::unexpected(Error(
                fmt::format("refusing to talk to {}: it is served by local account {}, not by root or this account",
                            where, *owner),
                {"another program may be posing as the daemon; nothing was sent to it"}));
        }
        // Only this error means that the owner may still appear; any other failure ends the check
        // at once, since waiting would not settle it.
        if (owner.error() != std::errc::no_such_file_or_directory)
            return std::unexpected(
                Error(fmt::format("cannot tell who listens on {}", where), {owner.error().message()}));
        // Not taken from the listener's queue yet: until it is, the kernel names no account for it.
        if (waited >= kAcceptWait) {
            return std::unexpected(
                Error(fmt::format("cannot tell who listens on {}", where),
                      {fmt::format("the connection was not accepted within {} ms", kAcceptWait.count())}));
        }
        // The pauses are 1, 2, 4, 8, 16 and 32 ms, then 50 ms each, so 63 ms have been waited
        // after six of them. Only the pauses asked for are counted, not the lookups' time, and the
        // sum can pass kAcceptWait by less than 50 ms. One more lookup follows the last pause.
        pause(step);
        waited += step;
        step = std::min(step * 2, std::chrono::milliseconds(50));
    }
}

// Owns the curl handle for the client's lifetime, which lets libcurl reuse an open connection
// between requests. The listener check runs for a reused connection too, as libcurl calls the
// callback before each request.
struct TarnwickClient::Http {
    CURL* curl = nullptr;
    long connect_timeout_ms;

    explicit Http(long connect_ms) : connect_timeout_ms(connect_ms) {
        static std::once_flag once;
        // Global initialisation must come before the first handle and is not thread-safe in every
        // libcurl build, hence once per process.
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        // Null on failure; the constructor does not report it, send does.
        curl = curl_easy_init();
    }
    ~Http() {
        if (curl)
            curl_easy_cleanup(curl);
    }

    // Why the listener check stopped the last request.
    std::optional<Error> refused;
    // The last request passed the listener check and went out.
    bool sent = false;
    // The last request went out and its answer did not come within its limit.
    bool gave_up = false;

    // Runs once connected, before the request goes out: the socket that took
    // the connection must be root's or ours.
    static int before_sending(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port) {
        // libcurl takes a plain C function, so the object comes back through the pointer set as
        // CURLOPT_PREREQDATA.
        auto* self = static_cast<Http*>(user);
        boost::system::error_code server_ec;
        boost::system::error_code client_ec;
        // The error_code overloads turn an unreadable address into an error value instead of an
        // exception thrown through libcurl's C frames; check_server is then not called.
        const auto server = boost::asio::ip::make_address(primary_ip, server_ec);
        const auto client = boost::asio::ip::make_address(local_ip, client_ec);
        Result<> checked =
            server_ec || client_ec
                ? Result<>(std::unexpected(Error(fmt::format("cannot tell who listens on {}", primary_ip),
                                                 {(server_ec ? server_ec : client_ec).message()})))
                : check_server(os::sock_diag::kernel(),
                               boost::asio::ip::tcp::endpoint(server, static_cast<std::uint16_t>(primary_port)),
                               boost::asio::ip::tcp::endpoint(client, static_cast<std::uint16_t>(local_port)),
                               static_cast<os::sock_diag::Uid>(::geteuid()),
                               [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
        if (checked) {
            // From here on the daemon may receive the request, so a later timeout no longer proves
            // that nothing happened.
            self->sent = true;
            return CURL_PREREQFUNC_OK;
        }
        // The callback can return only a code, so the reason is left here for send to pick up.
        self->refused = std::move(checked.error());
        return CURL_PREREQFUNC_ABORT;
    }

    // One request; an error only when it could not be sent or its answer not received.
    Result<Reply> send(const char* method, const std::string& url, const std::optional<std::string>& body,
                       std::chrono::milliseconds limit) {
        if (!curl)
            return std::unexpected(Error(fmt::format("error sending request for url ({})", url),
                                         {"the HTTP client could not be created"}));
        // Drops every option of the previous request, so a GET after a POST is a GET again, but
        // keeps open connections. All options must therefore be set again below.
        curl_easy_reset(curl);
        Reply reply;
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_slist* headers = nullptr;
        // A body-less POST carries no content type at all.
        headers = curl_slist_append(headers, body ? "Content-Type: application/json" : "Content-Type:");
        // An empty value removes the header; otherwise libcurl may announce a larger body with
        // "Expect: 100-continue" and wait for an answer before sending it.
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        // Keeps libcurl from using signals for its timeouts, which would not suit a program with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
        // A 3xx answer comes back as an ordinary Reply, and no request goes to an address the
        // daemon names.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");     // no proxy, whatever the environment says
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
        // Covers the whole request, connecting and the listener check included. libcurl reads 0 as
        // no limit at all, so `limit` should be at least 1 ms.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // Cleared before the transfer, because the callback sets them during it and post reads
        // them afterwards.
        refused.reset();
        sent = false;
        gave_up = false;
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &Http::before_sending);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, this);
        if (std::strcmp(method, "POST") == 0) {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            // The explicit size keeps libcurl from measuring the body with strlen. The body itself
            // is not copied, so it must outlive curl_easy_perform; with no body an empty string is
            // passed, as a null pointer would make libcurl ask its read callback for data.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? body->size() : 0));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
        }
        const CURLcode rc = curl_easy_perform(curl);
        // libcurl uses the list without copying it, so it can be freed only once the transfer is
        // over.
        curl_slist_free_all(headers);
        // Looked at before `rc`, which would report only that a callback aborted the transfer.
        if (refused)
            return std::unexpected(std::move(*refused));
        if (rc != CURLE_OK) {
            // A timeout while still connecting has the same curl code but leaves `sent` false: the
            // request never went out, so nothing can still be running in the daemon.
            gave_up = sent && rc == CURLE_OPERATION_TIMEDOUT;
            // The buffer starts zeroed, so an empty one means libcurl gave no detail and its
            // general text for the code is used.
            std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
            // A refused connection lands here, but a connect that times out has another code and
            // stays Kind::Other.
            const auto kind = rc == CURLE_COULDNT_CONNECT ? Error::Kind::NotListening : Error::Kind::Other;
            return std::unexpected(
                Error(fmt::format("error sending request for url ({})", url), {std::move(cause)}, kind));
        }
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        // The pointer belongs to the handle and is null without the header, so the text is copied
        // into the reply.
        const char* type = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
            reply.content_type = type;
        return reply;
    }
};

TarnwickClient::TarnwickClient() : TarnwickClient(kBaseUrl, CallLimits{}) {}

TarnwickClient::TarnwickClient(std::string base_url, long connect_timeout_ms, long total_timeout_ms)
    : TarnwickClient(std::move(base_url), [&] {
          // One total serves as the limit of every kind of call; the braces below rely on the
          // connect limit being the first member of CallLimits.
          const std::chrono::milliseconds total(total_timeout_ms);
          return CallLimits{std::chrono::milliseconds(connect_timeout_ms), total, total, total, total};
      }()) {}

// Only the connect limit is fixed in Http; the others are passed with each call. `base_url` must
// not end in a slash, since one is put before every route.
TarnwickClient::TarnwickClient(std::string base_url, CallLimits limits)
    : http_(std::make_unique<Http>(static_cast<long>(limits.connect.count()))),
      base_url_(std::move(base_url)),
      limits_(limits) {}

// Defined here because the unique_ptr's deleter needs the complete Http type.
TarnwickClient::~TarnwickClient() = default;

// Success needs three things: an answer, a status below 400, and an envelope whose code is 0.
// `context` heads the errors of answers that arrived, while `operation` appears only in the hint
// after a timeout.
Result<> TarnwickClient::post(const std::string& route, const std::optional<std::string>& body,
                              const std::string& context, std::string_view operation, std::chrono::milliseconds limit) {
    const std::string url = base_url_ + "/" + route;
    auto reply = http_->send("POST", url, body, limit);
    // The daemon goes on with an operation whose caller left.
    if (!reply && http_->gave_up)
        return std::unexpected(std::move(reply.error()).with_hint(no_answer_hint(operation, limit)));
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    if (reply->status >= 400)
        return std::unexpected(status_failure(*reply, url, context));
    // The daemon answers its refusals with 200 and the refusal in the envelope.
    auto envelope = json::read_body<Envelope>(reply->body, read_envelope);
    if (!envelope)
        return std::unexpected(web::decode_error(envelope.error()).context(context));
    // A refusal with code 7 and no message reads "the daemon refused with code 7".
    if (envelope->code != 0)
        return std::unexpected(
            Error(envelope->message.value_or(fmt::format("the daemon refused with code {}", envelope->code)))
                .context(context));
    return {};
}

Result<> TarnwickClient::login(const tarnwick_records::api::LoginRequest& request) {
    return post("login", write::json(request), "login failed", "the login", limits_.login);
}

Result<> TarnwickClient::logout() {
    return post("logout", std::nullopt, "logout failed", "the logout", limits_.change);
}

Result<std::vector<tarnwick_records::daemon::NetworkConfig>> TarnwickClient::available_networks() {
    const std::string url = base_url_ + "/available-network";
    auto reply = http_->send("GET", url, std::nullopt, limits_.list);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    // Checked before decoding, since a refusal may be plain text that the JSON reader would report
    // as a decoding error.
    if (reply->status >= 400)
        return std::unexpected(status_failure(*reply, url, "get available networks failed"));
    // The body is the record itself, with no envelope around it.
    auto list = read::body<tarnwick_records::api::ListAvailableResponse>(reply->body);
    if (!list)
        return std::unexpected(web::decode_error(list.error()));
    return std::move(list->networks);
}

Result<> TarnwickClient::connect_to(const NetId& network) {
    // The two phrases differ in use: the first becomes the error's context, the second completes
    // the hint's "... may still complete".
    return post("connect", write::json(tarnwick_records::api::ConnectRequest{network}),
                fmt::format("connect to {} failed", network.to_string()),
                fmt::format("the connect to {}", network.to_string()), limits_.change);
}

Result<> TarnwickClient::disconnect(const NetId& network) {
    return post("disconnect", write::json(tarnwick_records::api::ConnectRequest{network}),
                fmt::format("disconnect from {} failed", network.to_string()),
                fmt::format("the disconnect from {}", network.to_string()), limits_.change);
}

Result<> TarnwickClient::disconnect_all() {
    return post("disconnect-all", std::nullopt, "disconnect failed", "the disconnect", limits_.change);
}

Result<tarnwick_records::daemon::DaemonStatus> TarnwickClient::get_status() {
    auto reply = http_->send("GET", base_url_ + "/healthz", std::nullopt, limits_.read);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    // The status record is the whole body here, unlike the debug routes, which wrap theirs in
    // "data".
    auto status = read::body<tarnwick_records::daemon::DaemonStatus>(reply->body);
    if (!status)
        return std::unexpected(web::decode_error(status.error()));
    return std::move(*status);
}

Result<std::vector<OrbGroupStatus>> TarnwickClient::get_orb_status() {
    auto reply = http_->send("GET", base_url_ + "/debug/orb", std::nullopt, limits_.read);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    auto data = json::read_body<std::vector<OrbGroupStatus>>(reply->body, read_data<std::vector<OrbGroupStatus>>);
    if (!data)
        return std::unexpected(web::decode_error(data.error()));
    return std::move(*data);
}

Result<std::map<DeviceID, P2PInfo>> TarnwickClient::get_p2p_status() {
    auto reply = http_->send("GET", base_url_ + "/debug/p2p", std::nullopt, limits_.read);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    // The map is keyed by device id, so callers walk the peers in id order whatever the order in
    // the body.
    auto data = json::read_body<std::map<DeviceID, P2PInfo>>(reply->body, read_data<std::map<DeviceID, P2PInfo>>);
    if (!data)
        return std::unexpected(web::decode_error(data.error()));
    return std::move(*data);
}

Result<> TarnwickClient::set_exit_node(const std::optional<NetId>& network, const std::optional<DeviceID>& exit_node) {
    // Both optionals go to the writer as given; an empty one is neither filled in nor refused
    // here.
    return post("set-exit-node", write::json(tarnwick_records::api::SetExitNode{network, exit_node}),
                "set exit node failed", "the exit node's change", limits_.change);
}

Result<> TarnwickClient::set_override_path(const NetId& network, const std::map<DeviceID, PathMeta>& paths) {
    return post("set-override-paths", write::json(tarnwick_records::api::SetOverridePaths{network, paths}),
                "set override paths failed", "the paths' change", limits_.change);
}

Result<> TarnwickClient::set_capabilities(std::optional<bool> exit_node, std::optional<SuperLayerMode> super_layer) {
    return post("setting/capabilities", write::json(tarnwick_records::api::SetCapabilities{exit_node, super_layer}),
                "set capabilities failed", "the capabilities' change", limits_.change);
}

Result<> TarnwickClient::set_super_layer_routes(const std::vector<std::string>& routes) {
    // The routes are sent as typed: no syntax check is made here, so a bad one shows up only if
    // the daemon refuses it.
    return post("super-layer/routes", write::json(tarnwick_records::api::SetSuperLayerRoutes{routes}),
                "set super layer routes failed", "the super layer routes' change", limits_.change);
}

Result<> TarnwickClient::set_route_permission(std::optional<bool> permission, const std::optional<NetId>& network_id) {
    return post("set-route-permission", write::json(tarnwick_records::api::SetRoutePermission{permission, network_id}),
                "set route permission failed", "the route permission's change", limits_.change);
}

}  // namespace tarnwick_cli
