// What the Daemon's source files share beyond the public header.
#pragma once

#include "tarnwick/daemon.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

// What healthz shows while the login state is busy: published by the writers
// of the State. The networks are held by handle, so their path tables are
// read live.
struct Daemon::StatusSnapshot {
    DeviceID client;
    std::vector<std::pair<NetId, std::shared_ptr<tarnwick_desktop::network::DesktopNetwork>>> networks;
    daemon::Settings settings;
    std::optional<DeviceID> exit_node;
    Uid owner = os::sock_diag::kRoot;
};

namespace daemon_detail {

// True for the failure of a login whose App could not bind the overlay's fixed
// port because another socket holds it.
bool is_port_held(const DaemonError& e);

// The local account whose login wrote `settings` (read from the data
// directory `data_dir`): the one the file names, else the login record's
// (root's without a record); none when a record is there but unreadable.
std::optional<Uid> settings_owner(const daemon::Settings& settings, const std::filesystem::path& data_dir);

// True when `settings` hold capability values other than a new device's
// (an exit-node offer, a super layer, advertised routes).
bool offers(const daemon::Settings& settings);

// The answer of an operation that did what it was asked (`done`: "logged
// out", "disconnected") but could not put the host back: Other "<done>, but
// the host was not put back: " with each failed step's text.
DaemonError host_not_put_back(std::string_view done, const std::vector<std::string>& stayed);

// The answer of a change of the host that the program's stop, a logout or a
// login superseded before it began (HostGate): nothing of it was done.
DaemonError host_change_superseded();

// The device of a login's State.
DeviceID device_of(const State& state);

// The per-network record of list and healthz.
daemon::NetworkStatus network_status(NetId id, const tarnwick_desktop::network::DesktopNetwork& network);

}  // namespace daemon_detail

}  // namespace tarnwick
