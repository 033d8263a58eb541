#include "tarnwick_cli/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <unistd.h>

#include <cstring>
#include <mutex>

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

struct Reply {
    long status = 0;
    std::string body;
};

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
    if (ok)
        out = data ? std::move(*data) : T{};
    return ok;
}

// Whether a listener bound to `bound` takes connections to `to`.
bool takes(const boost::asio::ip::address& bound, const boost::asio::ip::address& to) {
    auto plain = [](const boost::asio::ip::address& a) -> boost::asio::ip::address {
        if (a.is_v6() && a.to_v6().is_v4_mapped())
            return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
        return a;
    };
    return bound.is_unspecified() || plain(bound) == plain(to);
}

}  // namespace

Result<> check_listener(os::sock_diag::Lookup& lookup, const boost::asio::ip::address& address, std::uint16_t port,
                        os::sock_diag::Uid self) {
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    const std::string where = fmt::format("{}:{}", host, port);
    auto listeners = lookup.tcp_listeners(port);
    if (!listeners) {
        return std::unexpected(
            Error(fmt::format("cannot tell who listens on {}", where), {listeners.error().message()}));
    }
    bool found = false;
    for (const auto& l : *listeners) {
        if (!takes(l.local.address(), address))
            continue;
        found = true;
        if (l.uid != os::sock_diag::kRoot && l.uid != self)
            return std::unexpected(Error(
                fmt::format("refusing to talk to {}: it is served by local account {}, not by root or this account",
                            where, l.uid),
                {"another program may be posing as the daemon; nothing was sent to it"}));
    }
    if (!found)
        return std::unexpected(Error(fmt::format("cannot tell who listens on {}", where), {"no listener found"}));
    return {};
}

struct TarnwickClient::Http {
    CURL* curl = nullptr;
    long connect_timeout_ms;
    long total_timeout_ms;

    Http(long connect_ms, long total_ms) : connect_timeout_ms(connect_ms), total_timeout_ms(total_ms) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        curl = curl_easy_init();
    }
    ~Http() {
        if (curl)
            curl_easy_cleanup(curl);
    }

    // Why the listener check stopped the last request.
    std::optional<Error> refused;

    // Runs once connected, before the request goes out: the listener must be root's or ours.
    static int before_sending(void* user, char* primary_ip, char* /*local_ip*/, int primary_port, int /*local_port*/) {
        auto* self = static_cast<Http*>(user);
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(primary_ip, ec);
        Result<> checked =
            ec ? Result<>(std::unexpected(Error(fmt::format("cannot tell who listens on {}", primary_ip), {ec.message()})))
               : check_listener(os::sock_diag::kernel(), address, static_cast<std::uint16_t>(primary_port),
                                static_cast<os::sock_diag::Uid>(::geteuid()));
        if (checked)
            return CURL_PREREQFUNC_OK;
        self->refused = std::move(checked.error());
        return CURL_PREREQFUNC_ABORT;
    }

    // One request; an error only when it could not be sent or its answer not received.
    Result<Reply> send(const char* method, const std::string& url, const std::optional<std::string>& body) {
        if (!curl)
            return std::unexpected(Error(fmt::format("error sending request for url ({})", url),
                                         {"the HTTP client could not be created"}));
        curl_easy_reset(curl);
        Reply reply;
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_slist* headers = nullptr;
        // A body-less POST carries no content type at all.
        headers = curl_slist_append(headers, body ? "Content-Type: application/json" : "Content-Type:");
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");     // no proxy, whatever the environment says
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, total_timeout_ms);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        refused.reset();
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &Http::before_sending);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, this);
        if (std::strcmp(method, "POST") == 0) {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? body->size() : 0));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
        }
        const CURLcode rc = curl_easy_perform(curl);
        curl_slist_free_all(headers);
        if (refused)
            return std::unexpected(std::move(*refused));
        if (rc != CURLE_OK) {
            std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
            const auto kind = rc == CURLE_COULDNT_CONNECT ? Error::Kind::NotListening : Error::Kind::Other;
            return std::unexpected(
                Error(fmt::format("error sending request for url ({})", url), {std::move(cause)}, kind));
        }
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        return reply;
    }
};

TarnwickClient::TarnwickClient() : TarnwickClient(kBaseUrl, 5000, 30000) {}

TarnwickClient::TarnwickClient(std::string base_url, long connect_timeout_ms, long total_timeout_ms)
    : http_(std::make_unique<Http>(connect_timeout_ms, total_timeout_ms)), base_url_(std::move(base_url)) {}

TarnwickClient::~TarnwickClient() = default;

Result<> TarnwickClient::post(const std::string& route, const std::optional<std::string>& body,
                              const std::string& context) {
    const std::string url = base_url_ + "/" + route;
    auto reply = http_->send("POST", url, body);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    if (reply->status >= 400)
        return std::unexpected(web::status_error(reply->status, url).context(context));
    // The daemon answers its refusals with 200 and the refusal in the envelope.
    auto envelope = json::read_body<Envelope>(reply->body, read_envelope);
    if (!envelope)
        return std::unexpected(web::decode_error(envelope.error()).context(context));
    if (envelope->code != 0) {
        return std::unexpected(
            Error(envelope->message.value_or(fmt::format("the daemon refused with code {}", envelope->code)))
                .context(context));
    }
    return {};
}

Result<> TarnwickClient::login(const tarnwick_records::api::LoginRequest& request) {
    return post("login", write::json(request), "login failed");
}

Result<> TarnwickClient::logout() {
    return post("logout", std::nullopt, "logout failed");
}

Result<std::vector<tarnwick_records::daemon::NetworkConfig>> TarnwickClient::available_networks() {
    const std::string url = base_url_ + "/available-network";
    auto reply = http_->send("GET", url, std::nullopt);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    if (reply->status >= 400)
        return std::unexpected(web::status_error(reply->status, url).context("get available networks failed"));
    auto list = read::body<tarnwick_records::api::ListAvailableResponse>(reply->body);
    if (!list)
        return std::unexpected(web::decode_error(list.error()));
    return std::move(list->networks);
}

Result<> TarnwickClient::connect_to(const NetId& network) {
    return post("connect", write::json(tarnwick_records::api::ConnectRequest{network}),
                fmt::format("connect to {} failed", network.to_string()));
}

Result<> TarnwickClient::disconnect(const NetId& network) {
    return post("disconnect", write::json(tarnwick_records::api::ConnectRequest{network}),
                fmt::format("disconnect from {} failed", network.to_string()));
}

Result<> TarnwickClient::disconnect_all() {
    return post("disconnect-all", std::nullopt, "disconnect failed");
}

Result<tarnwick_records::daemon::DaemonStatus> TarnwickClient::get_status() {
    auto reply = http_->send("GET", base_url_ + "/healthz", std::nullopt);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    auto status = read::body<tarnwick_records::daemon::DaemonStatus>(reply->body);
    if (!status)
        return std::unexpected(web::decode_error(status.error()));
    return std::move(*status);
}

Result<std::vector<OrbGroupStatus>> TarnwickClient::get_orb_status() {
    auto reply = http_->send("GET", base_url_ + "/debug/orb", std::nullopt);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    auto data = json::read_body<std::vector<OrbGroupStatus>>(reply->body, read_data<std::vector<OrbGroupStatus>>);
    if (!data)
        return std::unexpected(web::decode_error(data.error()));
    return std::move(*data);
}

Result<std::map<DeviceID, P2PInfo>> TarnwickClient::get_p2p_status() {
    auto reply = http_->send("GET", base_url_ + "/debug/p2p", std::nullopt);
    if (!reply)
        return std::unexpected(std::move(reply.error()));
    auto data = json::read_body<std::map<DeviceID, P2PInfo>>(reply->body, read_data<std::map<DeviceID, P2PInfo>>);
    if (!data)
        return std::unexpected(web::decode_error(data.error()));
    return std::move(*data);
}

Result<> TarnwickClient::set_exit_node(const std::optional<NetId>& network, const std::optional<DeviceID>& exit_node) {
    return post("set-exit-node", write::json(tarnwick_records::api::SetExitNode{network, exit_node}),
                "set exit node failed");
}

Result<> TarnwickClient::set_override_path(const NetId& network, const std::map<DeviceID, PathMeta>& paths) {
    return post("set-override-paths", write::json(tarnwick_records::api::SetOverridePaths{network, paths}),
                "set override paths failed");
}

Result<> TarnwickClient::set_capabilities(std::optional<bool> exit_node, std::optional<SuperLayerMode> super_layer) {
    return post("setting/capabilities", write::json(tarnwick_records::api::SetCapabilities{exit_node, super_layer}),
                "set capabilities failed");
}

Result<> TarnwickClient::set_super_layer_routes(const std::vector<std::string>& routes) {
    return post("super-layer/routes", write::json(tarnwick_records::api::SetSuperLayerRoutes{routes}),
                "set super layer routes failed");
}

Result<> TarnwickClient::set_route_permission(std::optional<bool> permission, const std::optional<NetId>& network_id) {
    return post("set-route-permission", write::json(tarnwick_records::api::SetRoutePermission{permission, network_id}),
                "set route permission failed");
}

}  // namespace tarnwick_cli
