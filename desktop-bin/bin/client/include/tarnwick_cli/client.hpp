#pragma once
// TarnwickClient: the client's only way to the daemon, its local HTTP API at
// "http://127.0.0.1:7141". One operation per route the client uses; each sends
// one request, waits for its answer (the command is one sequential task, so the
// calls block) and gives the result or one Error.
//
// How answers are judged:
//   - changing requests (POST): a status of 400 or above fails with the
//     operation's context ("connect to 0a1b2c3d failed") around the status
//     error; otherwise the reply's envelope is read and a non-zero "code"
//     fails the same way with the daemon's message as the cause (code 0 is
//     success, also for "already login", "already connected", "try later");
//   - available_networks: status tested, body read whole as ListAvailableResponse;
//   - get_status: status not tested, body read whole as DaemonStatus;
//   - get_orb_status, get_p2p_status: status not tested, the envelope's "data"
//     read (absent or null gives an empty list or map).
// A request that cannot be sent fails with the transport's error and no
// context; its kind is Error::Kind::NotListening when nothing accepted the
// connection. Every call has a 5 s connect limit and a 30 s total limit, uses
// no proxy whatever the environment says, and follows no redirect.
//
// Once connected and before anything is sent, every call checks who listens on
// the port (check_listener): the daemon runs as root, and an ordinary account
// that took the port while the daemon was down must not receive a login token.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/sock_diag.hpp"
#include "tarnwick_cli/error.hpp"
#include "tarnwick_records/records.hpp"

#include <boost/asio/ip/address.hpp>

namespace tarnwick_cli {

using tarnwick_records::DeviceID;
using tarnwick_records::NetId;
using tarnwick_records::PathMeta;
using tarnwick_records::SuperLayerMode;

// Success when every TCP listener on `port` that can take a connection to
// `address` belongs to root or to `self`; otherwise (a stranger's listener,
// none at all, or no answer from the kernel) the error that the call fails with.
[[nodiscard]] Result<> check_listener(os::sock_diag::Lookup& lookup, const boost::asio::ip::address& address,
                                      std::uint16_t port, os::sock_diag::Uid self);

class TarnwickClient {
public:
    static constexpr const char* kBaseUrl = "http://127.0.0.1:7141";

    TarnwickClient();
    // Tests only: another base URL (a fake daemon on an ephemeral port) and limits.
    TarnwickClient(std::string base_url, long connect_timeout_ms, long total_timeout_ms);
    ~TarnwickClient();
    TarnwickClient(const TarnwickClient&) = delete;
    TarnwickClient& operator=(const TarnwickClient&) = delete;

    [[nodiscard]] Result<> login(const tarnwick_records::api::LoginRequest& request);
    [[nodiscard]] Result<> logout();
    [[nodiscard]] Result<std::vector<tarnwick_records::daemon::NetworkConfig>> available_networks();
    [[nodiscard]] Result<> connect_to(const NetId& network);
    [[nodiscard]] Result<> disconnect(const NetId& network);
    [[nodiscard]] Result<> disconnect_all();
    [[nodiscard]] Result<tarnwick_records::daemon::DaemonStatus> get_status();
    [[nodiscard]] Result<std::vector<tarnwick_records::OrbGroupStatus>> get_orb_status();
    [[nodiscard]] Result<std::map<DeviceID, tarnwick_records::P2PInfo>> get_p2p_status();
    [[nodiscard]] Result<> set_exit_node(const std::optional<NetId>& network, const std::optional<DeviceID>& exit_node);
    [[nodiscard]] Result<> set_override_path(const NetId& network, const std::map<DeviceID, PathMeta>& paths);
    [[nodiscard]] Result<> set_capabilities(std::optional<bool> exit_node, std::optional<SuperLayerMode> super_layer);
    [[nodiscard]] Result<> set_super_layer_routes(const std::vector<std::string>& routes);
    [[nodiscard]] Result<> set_route_permission(std::optional<bool> permission, const std::optional<NetId>& network_id);

private:
    struct Http;
    std::unique_ptr<Http> http_;
    std::string base_url_;

    Result<> post(const std::string& route, const std::optional<std::string>& body, const std::string& context);
};

}  // namespace tarnwick_cli
