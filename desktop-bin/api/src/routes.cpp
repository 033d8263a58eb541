#include "tarnwick/api/routes.hpp"

#include "api_log.hpp"
#include "tarnwick/api/access.hpp"
#include "tarnwick/api/login_line.hpp"
#include "tarnwick/api/result.hpp"

#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "tarnwick_records/writers.hpp"

namespace tarnwick::api {
namespace {

Response ok() {
    return Response::json(ApiResult<>::ok({}).to_json());
}

// A refusal of the caller, judged again where the operation acted, gets the
// gate's own answer (403, the same text); any other failure the envelope.
Response failed(const DaemonError& e) {
    if (auto refused = daemon::forbidden_text(e))
        return Response::text(403, std::move(*refused));
    return Response::json(ApiResult<>::from(e).to_json());
}

// The answer to a change asked for by an account the kernel could not name:
// the gate lets none this far, so only a direct call meets it.
Response unnamed() {
    return Response::text(403, std::string(kForbiddenText));
}

// The failure log of an operation route: the error's debug form or its text.
// A refusal of the caller is not logged, as the gate logs none.
enum class Form : std::uint8_t { Debug, Display };

void log_failure(std::string_view message, const DaemonError& e, Form form) {
    if (daemon::forbidden_text(e))
        return;
    const std::string text = form == Form::Debug ? e.debug() : e.to_string();
    kLog.error(message, logger::field("error", text));
}

// The envelope of an operation without a success log.
Response answer(const Result<void>& r, std::string_view failure, Form form) {
    if (r)
        return ok();
    log_failure(failure, r.error(), form);
    return failed(r.error());
}

template <class T, class W>
Response envelope(const Result<T>& r, W&& write) {
    if (!r)
        return Response::json(ApiResult<T>::from(r.error()).to_json(write));
    return Response::json(ApiResult<T>::ok(*r).to_json(write));
}

}  // namespace

runtime::Task<Response> metrics(DaemonRef daemon) {
    const auto id = co_await daemon->device_id();
    const std::string client = id ? id->to_string() : std::string();
    // The label goes on the gathered text only; the registry is not changed.
    co_return Response::text(200, metrics::Registry::global().render_text({{"client", client}}));
}

runtime::Task<Response> healthz(DaemonRef daemon) {
    const auto status = co_await daemon->healthz();
    co_return Response::json(tarnwick_records::write::json(status));
}

runtime::Task<Response> get_list(DaemonRef daemon) {
    auto list = co_await daemon->list();
    daemon::ListResponse out;
    if (list)
        out.networks = std::move(*list);
    co_return Response::json(tarnwick_records::write::json(out));
}

runtime::Task<Response> get_available_list(DaemonRef daemon) {
    auto networks = co_await daemon->get_available_networks();
    if (!networks)
        co_return ApiError::from(networks.error()).into_response();
    daemon::ListAvailableResponse out;
    for (const auto& id : *networks)
        out.networks.push_back(daemon::NetworkConfig{id});
    co_return Response::json(tarnwick_records::write::json(out));
}

runtime::Task<Response> p2p_status(DaemonRef daemon) {
    auto status = co_await daemon->get_p2p_status();
    co_return envelope(status, [](const daemon::P2PStatusMap& m) { return daemon::to_value(m); });
}

runtime::Task<Response> self_orb_status(DaemonRef daemon) {
    auto status = co_await daemon->get_own_orb_status();
    co_return envelope(status, [](const std::vector<daemon::OrbGroupStatus>& v) { return daemon::to_value(v); });
}

runtime::Task<Response> device_status(DaemonRef daemon, records::DeviceStatusRequest request) {
    auto status = co_await daemon->get_peer_status(request.id);
    co_return envelope(status, [](const daemon::DeviceStatus& s) { return daemon::to_value(s); });
}

runtime::Task<Response> debug_restart_p2p(DaemonRef daemon, records::DebugRestartP2P request,
                                          std::optional<Uid> caller) {
    if (!caller)
        co_return unnamed();
    auto r = co_await daemon->debug_restart_p2p(request.id, *caller);
    co_return answer(r, "restart p2p failed", Form::Display);
}

runtime::Task<Response> login(DaemonRef daemon, std::shared_ptr<LoginLine> line, records::LoginRequest request,
                              std::optional<Uid> caller, ClientGone client_gone) {
    // The gate lets no unnamed account this far; a direct call must name one.
    if (!caller)
        co_return unnamed();
    // A logout that acts while this login waits for its turn ends it too.
    const std::uint64_t logouts_seen = daemon->logouts_so_far();
    auto entered = co_await line->enter(*caller, std::move(client_gone));
    if (!entered) {
        if (entered.error() == LineRefusal::AccountWaits)
            co_return Response::text(429, std::string(kLoginWaitsText));
        // No one is left to read it; a client that only shut its sending side does.
        co_return Response::text(400, std::string(kLoginLeftText));
    }
    // Ended while it waited: a logout of root or of its account acted.
    if (auto ended = daemon->login_ended(logouts_seen, *caller)) {
        log_failure("login failed", *ended, Form::Debug);
        entered->release();
        co_return failed(*ended);
    }
    // Judged again now that its turn has come: a login may have come to stand
    // (or changed hands) while this one waited.
    const std::optional<Uid> holder = daemon->device_owner();
    if (!may_call(caller, holder, "POST", "/login")) {
        if (holder && !daemon->login_owner())
            co_return Response::text(403, saved_login_text(*holder));
        co_return Response::text(403, std::string(kForbiddenText));
    }
    // Built apart from the co_await: GCC 12 destroys temporaries of an
    // awaited call's arguments twice.
    daemon::Token token{daemon::Token::User{std::move(request.token)}};
    auto task = daemon->login(std::move(token), std::move(request.url), request.force, *caller, logouts_seen);
    const Result<void> r = co_await std::move(task);
    if (r)
        kLog.info("login success");
    else
        log_failure("login failed", r.error(), Form::Debug);
    entered->release();  // the next login's turn comes before this answer goes out
    co_return r ? ok() : failed(r.error());
}

runtime::Task<Response> logout(DaemonRef daemon, std::optional<Uid> caller) {
    if (!caller)
        co_return unnamed();
    auto r = co_await daemon->logout(*caller);
    if (!r) {
        log_failure("logout failed", r.error(), Form::Debug);
        co_return failed(r.error());
    }
    kLog.info("logout success");
    co_return ok();
}

runtime::Task<Response> connect(DaemonRef daemon, records::ConnectRequest request, std::optional<Uid> caller) {
    if (!caller)
        co_return unnamed();
    auto r = co_await daemon->connect(request.network, *caller);
    if (!r) {
        log_failure("connect failed", r.error(), Form::Debug);
        co_return failed(r.error());
    }
    kLog.infof("connect to {} success", request.network.to_string());
    co_return ok();
}

runtime::Task<Response> disconnect(DaemonRef daemon, records::ConnectRequest request, std::optional<Uid> caller) {
    if (!caller)
        co_return unnamed();
    auto r = co_await daemon->disconnect(request.network, *caller);
    if (!r) {
        log_failure("disconnect failed", r.error(), Form::Debug);
        co_return failed(r.error());
    }
    kLog.infof("disconnect to {} success", request.network.to_string());
    co_return ok();
}

runtime::Task<Response> disconnect_all(DaemonRef daemon, std::optional<Uid> caller) {
    if (!caller)
        co_return unnamed();
    auto r = co_await daemon->disconnect_all(*caller);
    if (!r) {
        log_failure("disconnect failed", r.error(), Form::Debug);
        co_return failed(r.error());
    }
    kLog.info("disconnect all success");
    co_return ok();
}

runtime::Task<Response> set_exit_node(DaemonRef daemon, records::SetExitNode request, std::optional<Uid> caller) {
    if (!caller)
        co_return unnamed();
    if (request.network && request.exit_node) {
        auto r = co_await daemon->set_exit_node(*request.network, *request.exit_node, *caller);
        co_return answer(r, "set exit failed", Form::Debug);
    }
    auto r = co_await daemon->disable_exit_node(*caller);
    co_return answer(r, "disable exit node failed", Form::Debug);
}

runtime::Task<Response> set_capabilities(DaemonRef daemon, records::SetCapabilities request,
                                         std::optional<Uid> caller) {
    if (!caller)
        co_return unnamed();
    std::optional<daemon::SuperLayerMode> mode;
    if (request.super_layer)
        mode = static_cast<daemon::SuperLayerMode>(static_cast<std::uint8_t>(*request.super_layer));
    auto r = co_await daemon->set_capabilities(request.exit_node, mode, *caller);
    co_return answer(r, "set capabilities failed", Form::Display);
}

runtime::Task<Response> set_super_layer_routes(DaemonRef daemon, records::SetSuperLayerRoutes request,
                                               std::optional<Uid> caller) {
    if (!caller)
        co_return unnamed();
    auto task = daemon->set_super_layer_routes(std::move(request.routes), *caller);
    auto r = co_await std::move(task);
    co_return answer(r, "set super layer routes failed", Form::Display);
}

runtime::Task<Response> set_auto_connect(DaemonRef daemon, records::SetAutoConnect request,
                                         std::optional<Uid> caller) {
    if (!caller)
        co_return unnamed();
    auto r = co_await daemon->set_auto_connect(request.auto_connect, *caller);
    co_return answer(r, "set auto connect failed", Form::Display);
}

runtime::Task<Response> set_override_paths(DaemonRef daemon, records::SetOverridePaths request,
                                           std::optional<Uid> caller) {
    if (!caller)
        co_return unnamed();
    std::unordered_map<DeviceID, tarnwick_core::path::PathMeta> paths;
    for (const auto& [id, meta] : request.paths)
        paths.insert_or_assign(id, daemon::core(meta));
    auto task = daemon->set_override_paths(request.network, std::move(paths), *caller);
    auto r = co_await std::move(task);
    co_return answer(r, "set override paths failed", Form::Display);
}

runtime::Task<Response> set_route_permission(DaemonRef daemon, records::SetRoutePermission request,
                                             std::optional<Uid> caller) {
    if (!caller)
        co_return unnamed();
    auto r = co_await daemon->set_route_permission(request.network_id, request.permission, *caller);
    co_return answer(r, "set route permission failed", Form::Display);
}

std::shared_ptr<Router> router(DaemonRef daemon) {
    auto r = std::make_shared<Router>();
    using B = Router::Body;
    // Each handler gets its own copy of the Daemon reference. The lambdas are
    // not coroutines: they hand the reference to the handler's task.
    // The metrics answer from a snapshot at once, so HTTP/2 serves them without
    // a task per stream. /healthz gets a task of its own like the other routes:
    // while the login state is busy it waits up to 1.5 s, and the connection's
    // other streams must not wait with it.
    r->route("GET", "/metrics", B::None, [daemon](Request, PathParams) { return metrics(daemon); },
             Router::Runs::InConnection);
    r->route("GET", "/healthz", B::None, [daemon](Request, PathParams) { return healthz(daemon); });
    r->route("GET", "/debug/p2p", B::None, [daemon](Request, PathParams) { return p2p_status(daemon); });
    r->route("GET", "/debug/orb", B::None, [daemon](Request, PathParams) { return self_orb_status(daemon); });
    r->path<records::DeviceStatusRequest>(
        "GET", "/status/{id}", [daemon](records::DeviceStatusRequest q) { return device_status(daemon, q); });
    auto line = std::make_shared<LoginLine>();
    r->json<records::LoginRequest>("POST", "/login", [daemon, line](records::LoginRequest q, Request request) {
        return login(daemon, line, std::move(q), request.caller, std::move(request.client_gone));
    });
    // Every change goes to the Daemon with the connection's account, which the
    // operation judges again when it acts.
    using Caller = std::optional<Uid>;
    r->route("POST", "/logout", B::None, [daemon](Request q, PathParams) { return logout(daemon, q.caller); });
    r->json<records::ConnectRequest>(
        "POST", "/connect", [daemon](records::ConnectRequest q, Caller caller) { return connect(daemon, q, caller); });
    r->json<records::ConnectRequest>("POST", "/disconnect", [daemon](records::ConnectRequest q, Caller caller) {
        return disconnect(daemon, q, caller);
    });
    r->route("POST", "/disconnect-all", B::None,
             [daemon](Request q, PathParams) { return disconnect_all(daemon, q.caller); });
    r->route("GET", "/list-network", B::None, [daemon](Request, PathParams) { return get_list(daemon); });
    r->route("GET", "/available-network", B::None,
             [daemon](Request, PathParams) { return get_available_list(daemon); });
    r->json<records::SetExitNode>("POST", "/set-exit-node", [daemon](records::SetExitNode q, Caller caller) {
        return set_exit_node(daemon, q, caller);
    });
    r->json<records::SetOverridePaths>("POST", "/set-override-paths",
                                       [daemon](records::SetOverridePaths q, Caller caller) {
                                           return set_override_paths(daemon, std::move(q), caller);
                                       });
    r->json<records::SetCapabilities>("POST", "/setting/capabilities",
                                      [daemon](records::SetCapabilities q, Caller caller) {
                                          return set_capabilities(daemon, q, caller);
                                      });
    r->json<records::SetAutoConnect>("POST", "/setting/auto-connect",
                                     [daemon](records::SetAutoConnect q, Caller caller) {
                                         return set_auto_connect(daemon, q, caller);
                                     });
    r->json<records::SetSuperLayerRoutes>("POST", "/super-layer/routes",
                                          [daemon](records::SetSuperLayerRoutes q, Caller caller) {
                                              return set_super_layer_routes(daemon, std::move(q), caller);
                                          });
    r->json<records::SetRoutePermission>("POST", "/set-route-permission",
                                         [daemon](records::SetRoutePermission q, Caller caller) {
                                             return set_route_permission(daemon, q, caller);
                                         });
    r->path<records::DebugRestartP2P>("PATCH", "/debug/p2p/{id}",
                                      [daemon](records::DebugRestartP2P q, Caller caller) {
                                          return debug_restart_p2p(daemon, q, caller);
                                      });
    return r;
}

}  // namespace tarnwick::api
