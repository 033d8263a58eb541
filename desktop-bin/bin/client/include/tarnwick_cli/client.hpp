#pragma once
// TarnwickClient: the client's only way to the daemon, its local HTTP API at
// "http://127.0.0.1:7141". One operation per route the client uses; each sends
// one request, waits for its answer (the command is one sequential task, so the
// calls block) and gives the result or one Error.
//
// How answers are judged:
//   - changing requests (POST): a status of 400 or above fails with the
//     operation's context ("connect to 0a1b2c3d failed") around the status
//     error, with the daemon's refusal between them when the answer carries
//     one as plain text ("Forbidden: ..."); otherwise the reply's envelope is
//     read and a non-zero "code" fails the same way with the daemon's message
//     as the cause (code 0 is success, also for "already login", "already
//     connected", "try later");
//   - available_networks: status tested (as above), body read whole as ListAvailableResponse;
//   - get_status: status not tested, body read whole as DaemonStatus;
//   - get_orb_status, get_p2p_status: status not tested, the envelope's "data"
//     read (absent or null gives an empty list or map).
// A request that cannot be sent fails with the transport's error and no
// context; its kind is Error::Kind::NotListening when nothing accepted the
// connection. A changing request that went out and got no answer within its
// total limit carries a hint that the operation may still complete in the
// daemon (no_answer_hint): the daemon does not stop an operation because its
// caller left. Every call has a 5 s connect limit and a total limit of its
// kind (CallLimits), uses no proxy whatever the environment says, and follows
// no redirect.
//
// Once connected and before anything is sent, every call checks who took the
// connection (check_server): the daemon runs as root, and an ordinary account
// that took the port while the daemon was down must not receive a login token.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/sock_diag.hpp"
#include "tarnwick_cli/error.hpp"
#include "tarnwick_records/records.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace tarnwick_cli {

using tarnwick_records::DeviceID;
using tarnwick_records::NetId;
using tarnwick_records::PathMeta;
using tarnwick_records::SuperLayerMode;

// How long check_server waits for the server to accept the connection.
inline constexpr std::chrono::milliseconds kAcceptWait{2000};

// Success when the socket that took the connection from `client` to `server`
// (the server's end of that four-tuple, as the kernel names its account)
// belongs to root or to `self`. Only that socket counts: another listener on
// the port (an IPv6-only one, say) took nothing of ours. The server's end has
// an account only once the server accepted the connection, so while it waits
// in the listener's queue it is asked again, `pause` growing from 1 to 50 ms,
// for up to kAcceptWait. Otherwise (a stranger's socket, no answer from the
// kernel, no accept in time) the error that the call fails with.
[[nodiscard]] Result<> check_server(os::sock_diag::Lookup& lookup, const boost::asio::ip::tcp::endpoint& server,
                                    const boost::asio::ip::tcp::endpoint& client, os::sock_diag::Uid self,
                                    const std::function<void(std::chrono::milliseconds)>& pause);

// The time limits of the calls. Each total limit is at least what the daemon
// itself may take for the operation, so that a call the client gives up on
// is one the daemon gave up on too, not one it completes afterwards. Those
// bounds are not the daemon's guarantee (more operations may queue ahead),
// so a change given up on still says that it may complete. The
// daemon's bounds: a control-plane call has a 30 s deadline; operations that
// change the login's state wait for the one running before them (a network's
// bring-up, or a capability change reported to the control server).
struct CallLimits {
    std::chrono::milliseconds connect{5'000};
    // GET /healthz (it answers within about 2 s) and the debug views.
    std::chrono::milliseconds read{30'000};
    // GET /available-network: one control-plane call.
    std::chrono::milliseconds list{60'000};
    // Every POST but login. A connect: its configuration (one control-plane
    // call) and the bring-up (a 5 s pause, host programs), after at most one
    // operation ahead of it of about as long.
    std::chrono::milliseconds change{120'000};
    // POST /login: registration (two control-plane calls), the stop of the
    // login it replaces and the host set-up, and as much again for one login
    // ahead of it (the daemon runs logins one at a time).
    std::chrono::milliseconds login{240'000};
};

// The hint of a changing request given up after `limit`; `operation` names it
// ("the login", "the connect to 0a1b2c3d").
std::string no_answer_hint(std::string_view operation, std::chrono::milliseconds limit);

class TarnwickClient {
public:
    static constexpr const char* kBaseUrl = "http://127.0.0.1:7141";

    TarnwickClient();
    // Tests only: another base URL (a fake daemon on an ephemeral port) and
    // one total limit for every call.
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
    CallLimits limits_;

    TarnwickClient(std::string base_url, CallLimits limits);
    Result<> post(const std::string& route, const std::optional<std::string>& body, const std::string& context,
                  std::string_view operation, std::chrono::milliseconds limit);
};

}  // namespace tarnwick_cli
