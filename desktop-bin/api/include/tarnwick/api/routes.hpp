// The routes of the local API over the shared Daemon.
//
// Operation routes answer the envelope of the empty payload (HTTP 200 also
// for a failed operation, its code and message in the envelope) and log their
// outcome; /healthz, /list-network and /available-network answer their
// records without the envelope; the debug and device-status routes answer the
// envelope with their data; /metrics answers the registry's text with the
// label "client" (the device id, or empty) after every sample's own labels.
#pragma once

#include "tarnwick/api/http.hpp"
#include "tarnwick/api/login_line.hpp"
#include "tarnwick/daemon.hpp"
#include "tarnwick_records/records.hpp"

#include <memory>

namespace tarnwick::api {

using DaemonRef = std::shared_ptr<Daemon>;
namespace records = tarnwick_records::api;

// Status, debug and metrics routes.
runtime::Task<Response> metrics(DaemonRef daemon);
runtime::Task<Response> healthz(DaemonRef daemon);
runtime::Task<Response> p2p_status(DaemonRef daemon);
runtime::Task<Response> self_orb_status(DaemonRef daemon);
runtime::Task<Response> device_status(DaemonRef daemon, records::DeviceStatusRequest request);
runtime::Task<Response> get_list(DaemonRef daemon);
runtime::Task<Response> get_available_list(DaemonRef daemon);
runtime::Task<Response> debug_restart_p2p(DaemonRef daemon, records::DebugRestartP2P request,
                                          std::optional<Uid> caller = os::sock_diag::kRoot);

// Operation routes.
// The login waits for its turn in `line` (login_line.hpp: 429 kLoginWaitsText
// when a login of the caller's account waits already; dropped with
// kLoginLeftText when `client_gone` happens first); when its turn comes, a
// logout of root or of its account made while it waited ends it ("login
// ended by a logout"), else it is judged by the accounts' rule again (403);
// it is made for the connection's account (root when called directly).
runtime::Task<Response> login(DaemonRef daemon, std::shared_ptr<LoginLine> line, records::LoginRequest request,
                              std::optional<Uid> caller = os::sock_diag::kRoot, ClientGone client_gone = {});
// The other changes run for the connection's account `caller` (root when
// called directly; an unnamed one gets 403 kForbiddenText); one the
// operation refuses when it acts (another account's login stands by then)
// gets the gate's 403 with the same text, unlogged.
runtime::Task<Response> logout(DaemonRef daemon, std::optional<Uid> caller = os::sock_diag::kRoot);
runtime::Task<Response> connect(DaemonRef daemon, records::ConnectRequest request,
                                std::optional<Uid> caller = os::sock_diag::kRoot);
runtime::Task<Response> disconnect(DaemonRef daemon, records::ConnectRequest request,
                                   std::optional<Uid> caller = os::sock_diag::kRoot);
runtime::Task<Response> disconnect_all(DaemonRef daemon, std::optional<Uid> caller = os::sock_diag::kRoot);
runtime::Task<Response> set_exit_node(DaemonRef daemon, records::SetExitNode request,
                                      std::optional<Uid> caller = os::sock_diag::kRoot);
runtime::Task<Response> set_override_paths(DaemonRef daemon, records::SetOverridePaths request,
                                           std::optional<Uid> caller = os::sock_diag::kRoot);
runtime::Task<Response> set_capabilities(DaemonRef daemon, records::SetCapabilities request,
                                         std::optional<Uid> caller = os::sock_diag::kRoot);
runtime::Task<Response> set_auto_connect(DaemonRef daemon, records::SetAutoConnect request,
                                         std::optional<Uid> caller = os::sock_diag::kRoot);
runtime::Task<Response> set_super_layer_routes(DaemonRef daemon, records::SetSuperLayerRoutes request,
                                               std::optional<Uid> caller = os::sock_diag::kRoot);
runtime::Task<Response> set_route_permission(DaemonRef daemon, records::SetRoutePermission request,
                                             std::optional<Uid> caller = os::sock_diag::kRoot);

// The 19 routes, in their registration order, sharing `daemon`.
std::shared_ptr<Router> router(DaemonRef daemon);

}  // namespace tarnwick::api
