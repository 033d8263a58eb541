// Placeholder bodies of the network, exit-node, capability, override and
// route-permission operations until their own files replace this one. Each
// answers TryLater (setup_nat: success, so that a login completes).
#include "tarnwick/daemon.hpp"

namespace tarnwick {

// The parameters are unnamed because nothing reads them. The co_return makes this body a
// coroutine, so the error reaches the caller through the awaited task.
runtime::Task<Result<std::shared_ptr<tarnwick_desktop::network::DesktopNetwork>>> State::create_network(
    NetId, std::vector<IpNetwork>, const DaemonOptions&) {
    co_return std::unexpected(DaemonError::try_later());
}

// The id is not looked up and the networks table stays as it is, so an id that was never connected
// gets TryLater as well.
runtime::Task<Result<void>> State::disconnect(NetId) {
    co_return std::unexpected(DaemonError::try_later());
}

runtime::Task<Result<void>> State::disconnect_all() {
    // Nothing to stop when nothing is connected.
    if (networks.empty())
        co_return Result<void>{};
    // State::stop carries this error through to its own result but still stops the App and takes
    // the policy rules away. A logout with one network in the table therefore ends the login and
    // then returns TryLater, while with an empty table this step adds no error.
    co_return std::unexpected(DaemonError::try_later());
}

runtime::Task<Result<void>> Daemon::connect(NetId) {
    co_return std::unexpected(DaemonError::try_later());
}

runtime::Task<Result<std::vector<IpNetwork>>> Daemon::prepare_config(NetId) {
    co_return std::unexpected(DaemonError::try_later());
}

runtime::Task<Result<void>> Daemon::do_connect(NetId, std::vector<IpNetwork>) {
    co_return std::unexpected(DaemonError::try_later());
}

runtime::Task<Result<void>> Daemon::disconnect(NetId) {
    co_return std::unexpected(DaemonError::try_later());
}

runtime::Task<Result<void>> Daemon::disconnect_all() {
    co_return std::unexpected(DaemonError::try_later());
}

runtime::Task<Result<void>> Daemon::set_exit_node(NetId, DeviceID) {
    co_return std::unexpected(DaemonError::try_later());
}

runtime::Task<Result<void>> Daemon::disable_exit_node() {
    co_return std::unexpected(DaemonError::try_later());
}

runtime::Task<Result<void>> Daemon::set_capabilities(std::optional<bool>, std::optional<daemon::SuperLayerMode>) {
    co_return std::unexpected(DaemonError::try_later());
}

runtime::Task<Result<void>> Daemon::set_super_layer_routes(std::vector<std::string>) {
    co_return std::unexpected(DaemonError::try_later());
}

// Neither argument is read and nothing on the host changes. This is a plain function, not a
// coroutine, so the empty Result is there as soon as the call returns.
Result<void> Daemon::setup_nat(bool, daemon::SuperLayerMode) {
    return {};
}

Result<void> Daemon::enable_ip_forwarding() {
    return std::unexpected(DaemonError::try_later());
}

runtime::Task<Result<void>> Daemon::set_auto_connect(bool) {
    co_return std::unexpected(DaemonError::try_later());
}

runtime::Task<Result<void>> Daemon::set_override_paths(NetId,
                                                       std::unordered_map<DeviceID, tarnwick_core::path::PathMeta>) {
    co_return std::unexpected(DaemonError::try_later());
}

// Both optionals go unread: a call for the default (no network id) gets the same answer as one
// that names a network.
runtime::Task<Result<void>> Daemon::set_route_permission(std::optional<NetId>, std::optional<bool>) {
    co_return std::unexpected(DaemonError::try_later());
}

}  // namespace tarnwick
